#include "torvane/cipher/SecretsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "torvane/cipher/SecureWipe.h"
#include "vksystem/vkLogObject.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : mFd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (mFd >= 0) ::close(mFd);
  }
  int get() const { return mFd; }

 private:
  int mFd;
};

// The file's text; wiped when it goes.
using SecretText = WipedBuffer<std::vector<char>>;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void Trim(const char*& begin, const char*& end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
}

// Reads the whole file into text; false when it is missing or refused.
bool ReadProtectedFile(const std::string& path, SecretText& text) {
  // Non-blocking, so that a FIFO planted at the path cannot hang the caller before
  // the checks below refuse it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      vk::vkCritical() << "Cannot read secrets file " << path << " : " << std::strerror(error);
    }
    return false;
  }
  // Checked on the opened file itself, so the path cannot be swapped in between.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    vk::vkCritical() << "Secrets file " << path << " refused: it must be a regular file owned by user "
                     << ::geteuid() << " that group and others can neither read nor write";
    return false;
  }
  text.value.resize(static_cast<std::size_t>(status.st_size));
  std::size_t size = 0;
  while (size < text.value.size()) {
    const ssize_t got = ::read(fd.get(), text.value.data() + size, text.value.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      vk::vkCritical() << "Cannot read secrets file " << path << " : " << std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  text.value.resize(size);
  return true;
}

}  // namespace

bool ReadSecretsFile(const std::string& path, const std::string& name, std::string& value) {
  SecureWipe(value);
  value.clear();

  SecretText text;
  if (!ReadProtectedFile(path, text)) return false;

  // Find the last line for the name first, so that value is written once: an
  // earlier value would otherwise be left behind in a released buffer.
  const char* found = nullptr;
  const char* foundEnd = nullptr;
  const char* const textEnd = text.value.data() + text.value.size();
  for (const char* line = text.value.data(); line < textEnd;) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(textEnd - line)));
    if (lineEnd == nullptr) lineEnd = textEnd;
    const char* next = lineEnd < textEnd ? lineEnd + 1 : textEnd;
    if (lineEnd > line && lineEnd[-1] == '\r') --lineEnd;

    const char* nameBegin = line;
    const char* const equals =
        static_cast<const char*>(std::memchr(line, '=', static_cast<std::size_t>(lineEnd - line)));
    Trim(nameBegin, lineEnd);
    if (equals != nullptr && nameBegin < lineEnd && *nameBegin != '#') {
      const char* nameEnd = equals;
      const char* valueBegin = equals + 1;
      const char* valueEnd = lineEnd;
      Trim(nameBegin, nameEnd);
      Trim(valueBegin, valueEnd);
      if (name.size() == static_cast<std::size_t>(nameEnd - nameBegin) &&
          std::memcmp(name.data(), nameBegin, name.size()) == 0) {
        found = valueBegin;
        foundEnd = valueEnd;
      }
    }
    line = next;
  }
  if (found == nullptr) return false;
  value.assign(found, foundEnd);
  return true;
}

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
