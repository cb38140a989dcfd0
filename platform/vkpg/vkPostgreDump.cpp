#include "vkpg/vkPostgreDump.h"

#include "vkpg/vkPostgreClientProgramRun.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkLogObject.h"

namespace vkPgDb {

namespace {

// A path that starts like an option is made to read as a path.
std::string PathArgument(const std::string& path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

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
  if (mLastError.empty()) {
    std::vector<std::string> arguments = {"--format=custom", "--compress=" + std::to_string(compressionLevel),
                                          // Every schema named must exist.
                                          "--strict-names", "--file=" + PathArgument(path)};
    // pg_dump reads a schema argument as a pattern that folds letter case; a quoted
    // identifier is matched exactly, its "*" and "?" included.
    for (const std::string& schema : schemas) arguments.push_back("--schema=" + QuotedIdentifier(schema));
    if (!withData) arguments.push_back("--schema-only");
    if (withDropStatements) {
      arguments.push_back("--clean");
      arguments.push_back("--if-exists");
    }
    if (RunClientProgram("pg_dump", parameters, arguments, mLastError)) return true;
  }
  vk::vkWarning() << "Dump of " << parameters.getDatabaseName() << " failed: " << mLastError;
  return false;
}

}  // namespace vkPgDb
