#pragma once

#include <string>
#include <vector>

// libKestrune's copy of the cipher toolkit, reached from a source file compiled
// for it (KestruneSide.cpp), so that one test program can use both copies.
namespace kestruneside {

std::string SecretsFilePath();
// createCipherer(ivText), then encrypt with checksum / decrypt; false when either fails.
bool Encipher(const std::string& ivText, const std::vector<char>& data, std::vector<char>& out);
bool Decipher(const std::string& ivText, const std::vector<char>& in, std::vector<char>& out);

}  // namespace kestruneside
