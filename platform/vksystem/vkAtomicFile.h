#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vk {

// A file written under a temporary name in the folder of its final name and given
// that name only by commit, so that the final name holds the old content or the
// whole new one, never a short file, even across a crash.
//
// The temporary file is created exclusively and without following a link
// (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC), so a link or a file planted at its
// name is never written through. commit flushes the file to disk before the rename
// and the folder after it. An object destroyed or discarded before a successful
// commit removes its temporary file. On false, `error` (when given) receives
// "<what failed> <path>: <system reason>"; the calls do not log, except commit's
// folder flush. One object serves one thread at a time.
class vkAtomicFile {
 public:
  vkAtomicFile() = default;
  ~vkAtomicFile();
  vkAtomicFile(const vkAtomicFile&) = delete;
  vkAtomicFile& operator=(const vkAtomicFile&) = delete;

  // Creates the temporary file finalPath + suffix, with six random characters added
  // when `unique` is true (for writers of one final name side by side). A fixed name
  // that is taken (a file left by a crash, a planted link) is unlinked, which removes
  // a link and never its target, and created exclusively once more; a folder at that
  // name, or a second clash, fails. `mode` is applied under the process's umask.
  // False when a file is already open or the file cannot be made.
  bool create(const std::string& finalPath, const std::string& suffix, bool unique, mode_t mode = 0600,
              std::string* error = nullptr);

  // The open temporary file, or -1. The object keeps it: the caller may write to it
  // or hand its name to another program, but does not close it.
  int fd() const { return mFd; }
  const std::string& temporaryPath() const { return mTemporaryPath; }

  // Writes all `size` bytes at the file's offset. False when no file is open or
  // the file cannot be written; the file can then only be discarded.
  bool write(const void* data, std::size_t size, std::string* error = nullptr);

  // Flushes the file to disk, closes it, renames it over the final name and flushes
  // the folder. False, with the temporary file removed and the final name as it
  // was, when no file is open or the flush, the close or the rename fails. A folder
  // that cannot be flushed after the rename logs a warning and still gives true:
  // the final name holds the whole new file, only the rename may not outlive a
  // crash. The object is closed in every case.
  bool commit(std::string* error = nullptr);

  // Closes and removes the temporary file, if one is open.
  void discard();

 private:
  int mFd = -1;
  std::string mFinalPath;
  std::string mTemporaryPath;
};

}  // namespace vk
