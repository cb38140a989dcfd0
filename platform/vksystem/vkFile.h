#pragma once

#include <string>

namespace vk {

// The whole content of the file at `path` (bytes as stored, the path's bytes passed
// to the system unchanged), read in binary mode. False, with `content` empty, when
// the file cannot be opened or read (a directory opens but does not read), so that
// an empty text never stands in for a file that was not read.
bool ReadWholeFile(const std::string& path, std::string& content);

}  // namespace vk
