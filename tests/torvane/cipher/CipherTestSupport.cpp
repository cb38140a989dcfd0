/*
 * Implements the fixtures of the cipher tests: conversions between text, bytes and hexadecimal, a
 * private folder for secrets files, and a guard for environment variables. The folder and the
 * guard undo their work in their destructors, so a test that stops early still cleans up. Guards
 * on the same variable must end in the reverse order of their creation, because each restores the
 * value it found.
 */
#include "CipherTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/TestEnv.h"
#include "vksystem/vkHex.h"

namespace ciphertest {

// Reads two digits at a time; a last odd digit is dropped, and a pair such as "zz" makes stoi
// throw.
std::vector<char> FromHex(const std::string& hex) {
  std::vector<char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const std::vector<char>& bytes) { return vk::ToHexString(bytes.data(), bytes.size()); }

std::vector<char> Bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (zqtest::UniqueName("cipher") + "_XXXXXX")).string();
  // mkdtemp replaces the X's in the buffer itself, so the pattern must be writable and holds the
  // real path afterwards.
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  mPath = pattern;
}

TempDir::~TempDir() {
  // Passing an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content, mode_t mode, uid_t owner) const {
  const std::string path = mPath + "/" + name;
  {
    // The inner scope closes the stream, so the content is written out before the mode or owner
    // changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Set explicitly because the mode of a newly created file depends on the umask.
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
  if (owner != uid_t(-1) && ::chown(path.c_str(), owner, gid_t(-1)) != 0) throw std::runtime_error("chown failed");
  return path;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : mName(name), mHad(false) {
  // Copies the old value, as setenv may invalidate the pointer, and keeps a set but empty variable
  // apart from an unset one.
  if (const char* old = std::getenv(name)) {
    mHad = true;
    mOld = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (mHad) {
    ::setenv(mName.c_str(), mOld.c_str(), 1);
  } else {
    ::unsetenv(mName.c_str());
  }
}

}  // namespace ciphertest
