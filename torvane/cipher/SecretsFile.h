#pragma once

#include <string>

#include "torvane/cipher/CipherNamespace.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

// Reads one value from a deployment secrets file: a text file of "name=value"
// lines. Blanks around the name and around the value are dropped (so a value can
// neither begin nor end with one), a line end may be "\r\n", empty lines and lines
// whose first non-blank character is '#' are comments, a line without '=' is
// ignored, and when a name occurs more than once its last line counts.
//
// The file holds keys, so it is read only when it is a regular file that belongs
// to the process's effective user and that neither its group nor others may read
// or write; otherwise it is refused with one critical log line naming the path. A
// missing file is no error: it simply holds nothing. No value is ever logged, and
// every buffer that held the file's text is wiped before it is released.
//
// Returns true when the file was read and holds the name; value then holds its
// value (possibly empty). Otherwise value is empty. value's previous content is
// wiped first. Reads the file afresh at every call; keeps nothing; any thread.
bool ReadSecretsFile(const std::string& path, const std::string& name, std::string& value);

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
