#pragma once

#include <string>
#include <vector>

#include "vkpg/vkPostgreConnectionParameters.h"

namespace vkPgDb {

// Reads a file written by vkPostgreDump into a database, with the pg_restore of
// vkPostgreClientPrograms. Objects are made owned by the login of the parameters,
// with no rights copied from the dumped database (neither its roles nor its grants
// need exist here); the first error stops the restore.
//
// One restore per object at a time. The program runs as a child process and streams
// from the file: memory does not grow with the dump.
class vkPostgreRestore {
 public:
  // Restores the file `path` into the database of `parameters` (which must exist)
  // with `jobs` parallel connections (at least 1, at most kMaxJobs; a larger number,
  // a negative int widened to unsigned long among them, gives kMaxJobs).
  // `withDropStatements` drops each object of the dump that exists already before it
  // is made. True only when every object and row of the dump is in the database. On
  // false the reason is logged as a warning and kept for getLastError; what was
  // restored before the error stays.
  bool restore(const vkPostgreConnectionParameters& parameters, const std::string& path, unsigned long jobs,
               bool withDropStatements);

  // Reads the file `path` whole as a restore would, into no database: true when
  // pg_restore can read its table of contents and every entry and row after it (a
  // short, empty or foreign file fails). `entries` then holds the table of contents,
  // one text per entry in the order of the file: kind, schema ("-" for none), name
  // and owner, each followed by one blank but the last, as pg_restore lists them
  // (kinds and names may hold blanks). The parameters give the server whose
  // programs are used (vkPostgreClientPrograms); no database of it is touched. On
  // false `entries` is empty and the reason is logged as a warning and kept for
  // getLastError.
  bool check(const vkPostgreConnectionParameters& parameters, const std::string& path,
             std::vector<std::string>& entries);

  const std::string& getLastError() const { return mLastError; }

  static constexpr unsigned long kMaxJobs = 64;

 private:
  std::string mLastError;
};

}  // namespace vkPgDb
