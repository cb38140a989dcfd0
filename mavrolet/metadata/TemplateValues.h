#pragma once

#include <string>

namespace zq {
namespace deployment {

// Marker values for the JSON templates of the resource bundle. A value goes in
// escaped, so that no text (a password holding `"`, a role holding "\") can end
// its string early and change the document around it.

// The text escaped for use between the quotes of a JSON string: `"`, `\` and the
// control characters escaped; every other byte kept as it is (text that is not
// UTF-8 is left for the server to refuse). Thread safe.
std::string JsonStringContent(const std::string& text);
// The same, in double quotes: a complete JSON string, for markers that stand bare.
std::string JsonString(const std::string& text);

}  // namespace deployment
}  // namespace zq
