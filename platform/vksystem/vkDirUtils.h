#pragma once

#include <string>
#include <vector>

namespace vk {

// File-system helpers on UTF-8 paths (the system's only path encoding).
class vkDirUtils {
 public:
  // Creates the directory and its missing parents (mode 0777 less the umask). True
  // when the directory exists afterwards, also when it existed before.
  static bool MkpathUtf8(const std::string& path);
  // True when the path names a regular file (following symbolic links).
  static bool FileExistsUtf8(const std::string& path);
  // True when something (a file, a folder, anything else; a symbolic link counts
  // as what it points at) exists at the path.
  static bool PathExistsUtf8(const std::string& path);

  // Removes everything inside the folder, and the folder itself when
  // `removeFolder` is true. Symbolic links are removed as links and never
  // followed; each entry is reached through its folder's descriptor, so nothing
  // outside the folder is touched even when other processes swap its sub-folders
  // for links during the walk. A link given as `path` is removed itself with
  // `removeFolder`, and refused without it. Refused too, before anything is
  // removed: an empty or relative path, the file system root, and a path whose last
  // part is "." or "..". A missing path counts as cleared. False at the first entry
  // that cannot be removed, with the reason in `error` when given (what was removed
  // before stays removed).
  static bool ClearFolderUtf8(const std::string& path, bool removeFolder, std::string* error);

  // What GlobFileAndFolderUtf8 lists.
  enum GlobMode { kGlobNamesDirectlyUnder = 4 };
  // Lists the names of the entries directly under `root` (files, folders and
  // links alike, no recursion, without "." and ".."), in byte-wise order, into
  // `names` (emptied first); `paths`, when given, receives root + "/" + name for
  // each. `patterns`, when given, keeps only the names that match one of its shell
  // patterns. False when `root` cannot be listed or the mode is another.
  static bool GlobFileAndFolderUtf8(const std::string& root, std::vector<std::string>& names,
                                    std::vector<std::string>* paths = nullptr,
                                    const std::vector<std::string>* patterns = nullptr,
                                    int mode = kGlobNamesDirectlyUnder);
  // Gives the file read and write rights for its owner and read rights for its
  // group, nothing for others (0640): a settings file may be read by the daemons of
  // its group but changed only by its owner, and never read by anyone else. False
  // when the rights cannot be set.
  static bool GrantAllFilePermissionsUtf8(const std::string& path);
};

}  // namespace vk
