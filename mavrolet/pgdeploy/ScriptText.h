#pragma once

#include <string>

namespace zq {
namespace deployment {

// Reads the whole text of a script: ":/..." from the library's resource bundle, any
// other path (UTF-8) from the file system. False, with `text` empty, when it cannot
// be opened or read.
bool ReadScriptText(const std::string& path, std::string& text);

}  // namespace deployment
}  // namespace zq
