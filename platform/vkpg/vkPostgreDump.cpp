#include "vkpg/vkPostgreDump.h"

#include "vkpg/vkPostgreClientProgramRun.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkAtomicFile.h"
#include "vksystem/vkLogObject.h"

namespace vkPgDb {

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
  // Beside the target, so that a dump that fails, or a crash while it runs, leaves
  // the file at `path` as it was; mode 0666 less the umask, as the program would
  // have made it.
  vk::vkAtomicFile file;
  if (mLastError.empty() && file.create(path, ".", true, 0666, &mLastError)) {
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
    if (RunClientProgram("pg_dump", parameters, arguments, mLastError, file.fd()) && file.commit(&mLastError))
      return true;
  }
  vk::vkWarning() << "Dump of " << parameters.getDatabaseName() << " failed: " << mLastError;
  return false;
}

}  // namespace vkPgDb
