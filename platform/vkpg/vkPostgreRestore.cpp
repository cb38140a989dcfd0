/*
 * Runs pg_restore as a client program, either to load an archive into a database or to find out
 * whether the archive can be read. Restoring is one run with options built from the arguments;
 * checking is two runs without a database, first for the table of contents, which is parsed into
 * entry descriptions, then for the whole content. Both entry points clear mLastError at the start
 * and log it as a warning on failure.
 */
#include "vkpg/vkPostgreRestore.h"

#include <algorithm>
#include <vector>

#include "vkpg/vkPostgreClientProgramRun.h"
#include "vksystem/vkLogObject.h"

namespace vkPgDb {

namespace {

// Accepts decimal digits only, in the half-open range from begin to end; an empty range is no
// number, so a missing field fails the line.
bool IsNumber(const std::string& text, size_t begin, size_t end) {
  if (begin >= end) return false;
  for (size_t i = begin; i < end; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// "<id>; <table oid> <oid> <entry>" lines, between comment lines that start with ";".
bool ParseListing(const std::string& listing, std::vector<std::string>& entries) {
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == ';') continue;
    // Each search starts after the previous hit, and a miss carries npos on to the last one, so
    // one test of oid catches them all. In "215; 1259 16385 TABLE public t" the hits are 3, 9 and
    // 15, and the entry kept is "TABLE public t".
    const size_t semicolon = line.find("; ");
    const size_t tableOid = semicolon == std::string::npos ? semicolon : line.find(' ', semicolon + 2);
    const size_t oid = tableOid == std::string::npos ? tableOid : line.find(' ', tableOid + 1);
    if (oid == std::string::npos || !IsNumber(line, 0, semicolon) || !IsNumber(line, semicolon + 2, tableOid) ||
        !IsNumber(line, tableOid + 1, oid) || oid + 1 >= line.size()) {
      return false;
    }
    entries.push_back(line.substr(oid + 1));
  }
  return true;
}

}  // namespace

bool vkPostgreRestore::restore(const vkPostgreConnectionParameters& parameters, const std::string& path,
                               unsigned long jobs, bool withDropStatements) {
  mLastError.clear();
  if (path.empty() || path.find('\0') != std::string::npos) {
    mLastError = "invalid dump path";
  } else if (parameters.getDatabaseName().empty()) {
    mLastError = "no database to restore into";
  } else {
    // 0 jobs becomes 1, and a count above kMaxJobs becomes kMaxJobs.
    const unsigned long parallel = std::clamp(jobs, 1UL, kMaxJobs);
    std::vector<std::string> arguments = {"--no-owner", "--no-privileges", "--exit-on-error",
                                          "--jobs=" + std::to_string(parallel)};
    if (withDropStatements) {
      arguments.push_back("--clean");
      arguments.push_back("--if-exists");
    }
    // After "--", a path that starts like an option still reads as the file.
    arguments.push_back("--");
    arguments.push_back(path);
    if (RunClientProgram("pg_restore", parameters, arguments, mLastError)) return true;
  }
  vk::vkWarning() << "Restore into " << parameters.getDatabaseName() << " failed: " << mLastError;
  return false;
}

bool vkPostgreRestore::check(const vkPostgreConnectionParameters& parameters, const std::string& path,
                             std::vector<std::string>& entries) {
  mLastError.clear();
  entries.clear();
  // No database: the programs only read the file.
  vkPostgreConnectionParameters noDatabase = parameters;
  noDatabase.setDatabaseName("");
  std::string listing;
  if (path.empty() || path.find('\0') != std::string::npos) {
    mLastError = "invalid dump path";
  } else if (RunClientProgram("pg_restore", noDatabase, {"--list", "--", path}, mLastError, -1, &listing)) {
    if (!ParseListing(listing, entries)) {
      mLastError = "unreadable table of contents";
    } else if (RunClientProgram("pg_restore", noDatabase, {"--file=/dev/null", "--", path}, mLastError)) {
      // The listing reads the head of the file only; the script written to nowhere
      // reads every entry and row, as a restore would.
      return true;
    }
  }
  // Parsing may have stored some entries before a bad line, and the second run can fail after a
  // complete listing; a false result hands back none of them.
  entries.clear();
  vk::vkWarning() << "Dump " << path << " unreadable: " << mLastError;
  return false;
}

}  // namespace vkPgDb
