#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Small helpers shared by the cipher tests: hexadecimal fixtures, throw-away
// secrets files and environment variables set for one test.
namespace ciphertest {

std::vector<char> FromHex(const std::string& hex);
std::string ToHex(const std::vector<char>& bytes);
std::vector<char> Bytes(const std::string& text);

// A private temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return mPath; }
  // Writes a file in the folder with the given mode (and owner, when not -1) and
  // returns its path.
  std::string write(const std::string& name, const std::string& content, mode_t mode, uid_t owner = uid_t(-1)) const;

 private:
  std::string mPath;
};

// Sets (or, with a null value, unsets) an environment variable until the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string mName;
  bool mHad;
  std::string mOld;
};

}  // namespace ciphertest
