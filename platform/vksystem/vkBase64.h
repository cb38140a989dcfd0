#pragma once

#include <string>

namespace vk {

// Standard base64 (RFC 4648 alphabet, '=' padding).
std::string base64Encode(const std::string& bytes);

// Decodes standard base64. Malformed input (a character outside the alphabet, a
// length that is not a multiple of four, misplaced padding) gives false and an
// empty `out`: a half-decoded text is never handed on as if it were the data.
bool base64Decode(const std::string& text, std::string& out);
// The same, with an empty result for malformed input.
std::string base64Decode(const std::string& text);

}  // namespace vk
