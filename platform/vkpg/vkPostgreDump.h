#pragma once

#include <string>
#include <vector>

#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/vkIoDeviceDelegable.h"

namespace vkPgDb {

// Dumps schemas of a database, with their tables, rows, functions and constraints,
// into one file that vkPostgreRestore reads back: an archive of the server's pg_dump
// in its custom format, made by the pg_dump of vkPostgreClientPrograms. Nothing
// outside the named schemas travels: no extension, no database comment, no rights
// on the database.
//
// One dump per object at a time; separate objects may dump at once. The program runs
// as a child process and streams to the file: memory does not grow with the
// database.
class vkPostgreDump {
 public:
  // Dumps `schemas` (names exactly as the database spells them, letter case kept) of
  // the database of `parameters` into the file `path`. `deviceType` must be
  // DelegableFile. `compressionLevel` 0 to 9; `withData` false leaves the rows out;
  // `withDropStatements` adds statements that drop each object before it is made
  // again. True only when the program wrote the file holding every named schema (a
  // schema that does not exist fails the dump). On false the reason is logged as a
  // warning and kept for getLastError.
  //
  // The dump is written to a new file beside `path` ("<path>.XXXXXX", created
  // exclusively, mode 0666 less the umask), flushed to disk and renamed over `path`
  // only when the program succeeded; the folder is flushed after the rename (a
  // folder that cannot be flushed gives a warning, the result stays true). On false
  // the file at `path`, if any, is as it was and the new file is removed.
  bool dump(const std::vector<std::string>& schemas, const vkPostgreConnectionParameters& parameters,
            vk::vkIoDeviceDelegable::DelegableType deviceType, int compressionLevel, const std::string& path,
            bool withData, bool withDropStatements);

  const std::string& getLastError() const { return mLastError; }

 private:
  std::string mLastError;
};

}  // namespace vkPgDb
