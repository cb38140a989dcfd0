#pragma once

namespace zq {
namespace proxy {

// The state of a project as its CouchDB status document names it (texts:
// ProxyDb::ProjectStatusToString). A plain int.
typedef int ProjectStatus;

enum : ProjectStatus {
  PS_Unknown = 0,
  PS_ConnectorError = 1,
  PS_Idle = 2,
  PS_LockUpdating = 3,
  PS_LockPacking = 4,
  PS_LockBuilding = 5,
  PS_Unavailable = 6,
  PS_MissingPgDb = 7,
  PS_LockMigrating = 8,
  PS_MigrationError = 9,
  PS_LockUnpacking = 10,
  PS_NeedMigration = 11,
};

}  // namespace proxy
}  // namespace zq
