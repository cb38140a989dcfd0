#include "vkpg/vkPostgreRestore.h"

#include <algorithm>
#include <vector>

#include "vkpg/vkPostgreClientProgramRun.h"
#include "vksystem/vkLogObject.h"

namespace vkPgDb {

bool vkPostgreRestore::restore(const vkPostgreConnectionParameters& parameters, const std::string& path,
                               unsigned long jobs, bool withDropStatements) {
  mLastError.clear();
  if (path.empty() || path.find('\0') != std::string::npos) {
    mLastError = "invalid dump path";
  } else if (parameters.getDatabaseName().empty()) {
    mLastError = "no database to restore into";
  } else {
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

}  // namespace vkPgDb
