#include "vkpg/vkPostgreDump.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vkpg/vkPostgreClientProgramRun.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkLogObject.h"

namespace vkPgDb {

namespace {

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A new file beside `path` that takes its name only once it is whole and on disk, so
// a dump that fails, or a crash while it runs, leaves the file at `path` as it was.
// Left unfinished, the new file is removed with the object.
class ReplacingFile {
 public:
  explicit ReplacingFile(std::string path) : mPath(std::move(path)) {}
  ~ReplacingFile() {
    if (mFd >= 0) ::close(mFd);
    if (!mTemporary.empty()) ::unlink(mTemporary.c_str());
  }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Made exclusively under a name of its own: whatever already stands at a name,
  // a planted link above all, is never opened. Mode 0666 less the umask, as a file
  // the program would have made itself.
  bool create(std::string& error) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[6];
      if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
        error = SystemError("cannot name a temporary file");
        return false;
      }
      std::string name = mPath + ".";
      for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
      mFd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (mFd >= 0) {
        mTemporary = name;
        return true;
      }
      if (errno != EEXIST) break;
    }
    error = SystemError("cannot create a temporary file beside " + mPath);
    return false;
  }
  int descriptor() const { return mFd; }

  // The file flushed to disk, renamed over `path`, then its folder flushed so that
  // the new name lasts. True once the rename is done; a folder that cannot be
  // flushed then only gives `warning`.
  bool commit(std::string& error, std::string& warning) {
    const bool flushed = ::fsync(mFd) == 0;
    if (!flushed) error = SystemError("cannot flush " + mTemporary);
    const bool closed = ::close(mFd) == 0;
    mFd = -1;
    if (!flushed) return false;
    if (!closed) {
      error = SystemError("cannot close " + mTemporary);
      return false;
    }
    if (::rename(mTemporary.c_str(), mPath.c_str()) != 0) {
      error = SystemError("cannot rename " + mTemporary + " to " + mPath);
      return false;
    }
    mTemporary.clear();
    const size_t slash = mPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : mPath.substr(0, slash);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0 || ::fsync(folderFd) != 0) warning = SystemError("cannot flush the folder " + folder);
    if (folderFd >= 0) ::close(folderFd);
    return true;
  }

 private:
  std::string mPath;
  std::string mTemporary;
  int mFd = -1;
};

}  // namespace

bool vkPostgreDump::dump(const std::vector<std::string>& schemas, const vkPostgreConnectionParameters& parameters,
                         vk::vkIoDeviceDelegable::DelegableType deviceType, int compressionLevel,
                         const std::string& path, bool withData, bool withDropStatements) {
  mLastError.clear();
  if (deviceType != vk::vkIoDeviceDelegable::DelegableFile) {
    mLastError = "only a file can receive a dump";
  } else if (compressionLevel < 0 || compressionLevel > 9) {
    mLastError = "compression level " + std::to_string(compressionLevel) + " is not 0 to 9";
  } else if (schemas.empty()) {
    mLastError = "no schema to dump";
  } else if (path.empty() || path.find('\0') != std::string::npos) {
    mLastError = "invalid dump path";
  }
  for (const std::string& schema : schemas) {
    if (mLastError.empty() && schema.find('\0') != std::string::npos) mLastError = "a schema name holds a NUL";
  }
  ReplacingFile file(path);
  if (mLastError.empty() && file.create(mLastError)) {
    // The archive goes to the program's standard output, the file made here: the
    // program never opens a path of its own.
    std::vector<std::string> arguments = {"--format=custom", "--compress=" + std::to_string(compressionLevel),
                                          // Every schema named must exist.
                                          "--strict-names"};
    // pg_dump reads a schema argument as a pattern that folds letter case; a quoted
    // identifier is matched exactly, its "*" and "?" included.
    for (const std::string& schema : schemas) arguments.push_back("--schema=" + QuotedIdentifier(schema));
    if (!withData) arguments.push_back("--schema-only");
    if (withDropStatements) {
      arguments.push_back("--clean");
      arguments.push_back("--if-exists");
    }
    std::string warning;
    if (RunClientProgram("pg_dump", parameters, arguments, mLastError, file.descriptor()) &&
        file.commit(mLastError, warning)) {
      if (!warning.empty()) vk::vkWarning() << "Dump of " << parameters.getDatabaseName() << ": " << warning;
      return true;
    }
  }
  vk::vkWarning() << "Dump of " << parameters.getDatabaseName() << " failed: " << mLastError;
  return false;
}

}  // namespace vkPgDb
