/*
 * Converts project status codes to text and back, and build status codes to text only. The
 * position in a table is the code, so moving an entry changes the meaning of texts already stored.
 */
#include "torvane/proxydb/ProxyDb.h"

#include <iterator>

namespace zq {
namespace proxy {

namespace {

// Indexed by code. The texts are those of the status documents and of the stored
// statusinfo column, typos and spacing included.
const char* const kProjectStatusTexts[] = {
    "",              "connectorerror", "idle",          "lockupdating", "lockpacking",    "lockbuilding",
    "unavailable",   "missingpgdb",    "lockmigrating", "migrationerror", "lockunpacking", "needmigration",
};

// Code 5, for example, gives "Published".
const char* const kBuildStatusTexts[] = {
    "Unknown",
    "Replicating",
    "Restoring",
    "Synchronizing metadata",
    "Publishing",
    "Published",
    "Replicating error",
    "Restoring error",
    "Synchronizing metadata error",
    "Publishing error",
    "UnknownError",
    "Db not listed",
    "Db missing",
    "Bad build pg db version",
    "Bad project couch db version",
    "Bad project es index version",
    "Missing project couch db",
    "Missing project es index",
    "Migrating",
    "Migration error",
    "Post Migrating",
    "File Missing",
    "BS_CheckingForMigration",
};

// The counts follow the tables, so an added text widens the accepted range by itself.
const int kProjectStatusCount = int(std::size(kProjectStatusTexts));
const int kBuildStatusCount = int(std::size(kBuildStatusTexts));

}  // namespace

// PS_Unknown and codes outside the table give an empty string; the last valid code is 11.
std::string ProxyDb::ProjectStatusToString(ProjectStatus status) {
  if (status <= PS_Unknown || status >= kProjectStatusCount) return std::string();
  return kProjectStatusTexts[status];
}

// The match is exact and case-sensitive. The older name does not survive a round trip:
// "errorfeeding" is read as PS_ConnectorError and written back as "connectorerror".
ProjectStatus ProxyDb::ProjectStatusFromString(const std::string& text) {
  for (int status = PS_ConnectorError; status < kProjectStatusCount; ++status)
    if (text == kProjectStatusTexts[status]) return status;
  // An older name of the connector error state.
  if (text == "errorfeeding") return PS_ConnectorError;
  return PS_Unknown;
}

std::string ProxyDb::BuildStatusToString(BuildStatus status) {
  if (status < 0 || status >= kBuildStatusCount) return "BuildStatus unexpected value";
  return kBuildStatusTexts[status];
}

}  // namespace proxy
}  // namespace zq
