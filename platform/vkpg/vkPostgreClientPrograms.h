#pragma once

#include <string>

#include "vksystem/vkExport.h"

namespace vkPgDb {

// Where the dump and restore facilities find the server's client programs
// (pg_dump, pg_restore). A dump must be made by a pg_dump of the server's major
// version or a newer one, and the one on the PATH may be a wrapper that picks a
// version of its own, so the programs are always started by their full path.
//
// Threads: any thread; a change applies to the dumps and restores started after it.
class VK_API vkPostgreClientPrograms {
 public:
  // The folder holding the programs. Empty (the default): the folder of the server's
  // major version, "/usr/lib/postgresql/<major>/bin", found by asking the server for
  // its version at each dump or restore.
  static void setFolder(const std::string& folder);
  static std::string getFolder();
};

}  // namespace vkPgDb
