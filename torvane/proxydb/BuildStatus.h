#pragma once

namespace zq {
namespace proxy {

// The state of a build as the proxy sees it, stored in "Builds".status. A plain int:
// any stored value can be carried (ProxyDb::BuildStatusToString names the unknown).
typedef int BuildStatus;

enum : BuildStatus {
  BS_Unknown = 0,
  BS_Replicating = 1,
  BS_Restoring = 2,
  BS_SynchronizingMetadata = 3,
  BS_Publishing = 4,
  BS_Published = 5,
  BS_ReplicatingError = 6,
  BS_RestoringError = 7,
  BS_SynchronizingMetadataError = 8,
  BS_PublishingError = 9,
  BS_UnknownError = 10,
  BS_DbNotListed = 11,  // a build database without a row in "Builds"
  BS_DbMissing = 12,    // a published row whose database is gone or has no comment
  BS_BadBuildPgDbVersion = 13,
  BS_BadProjectCouchDbVersion = 14,
  BS_BadProjectEsIndexVersion = 15,
  BS_MissingProjectCouchDb = 16,
  BS_MissingProjectEsIndex = 17,
  BS_Migrating = 18,
  BS_MigrationError = 19,
  BS_PostMigrating = 20,
  BS_FileMissing = 21,
  BS_CheckingForMigration = 22,
};

}  // namespace proxy
}  // namespace zq
