/*
 * Decides which status each selected build deserves and writes it to the proxy database.
 * UpdateBuildStatus() goes from one condition to the next, and the first that fails settles the
 * matter: known project, folder on disk, build version, then the project's stores.
 * CompressBuildComment() packs the comment that is read on the way when the version in hand does
 * not match.
 */
#include "torvane/behavior/BuildStatusDerivation.h"

#include <zlib.h>

#include <cstdint>

#include "vkjson/Json2Variant.h"
#include "vksystem/vkDirUtils.h"

namespace zq {
namespace proxy {
namespace behavior {

namespace {

// BS_FileMissing and BS_UnknownError are not selected, so a build that received one of them here
// is passed over by later runs while it keeps that status, even with recheckBadBuilds.
bool isSelected(BuildStatus status, bool recheckBadBuilds) {
  switch (status) {
    case BS_Published:
    case BS_PostMigrating:
      return true;
    case BS_BadBuildPgDbVersion:
    case BS_BadProjectCouchDbVersion:
    case BS_BadProjectEsIndexVersion:
    case BS_MissingProjectCouchDb:
    case BS_MissingProjectEsIndex:
      return recheckBadBuilds;
    default:
      return false;
  }
}

// The first problem found wins: with both the CouchDB document and the index missing, only the
// document is reported.
BuildStatus storesStatus(const ProjectDbsStatus& project) {
  if (!project.couchDocFound) return BS_MissingProjectCouchDb;
  if (!project.couchVersionOk) return BS_BadProjectCouchDbVersion;
  if (!project.esIndexFound) return BS_MissingProjectEsIndex;
  if (!project.esVersionOk) return BS_BadProjectEsIndexVersion;
  return BS_Published;
}

}  // namespace

bool CompressBuildComment(const std::string& comment, std::vector<char>& zip) {
  zip.clear();
  const size_t n = comment.size();
  // Room for deflate's worst case on stored blocks: 5 bytes per 16 KiB block and
  // the stream's header and trailer.
  const size_t room = n + 5 * (n / 16384) + 15;
  // For 20000 bytes: 4 for the length and 20000 + 5 * 1 + 15 for the stream, 20024 in all.
  zip.resize(4 + room);
  const uint32_t length = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) zip[size_t(i)] = static_cast<char>((length >> (8 * i)) & 0xff);

  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) {
    zip.clear();
    return false;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(comment.data()));
  stream.avail_in = static_cast<uInt>(n);
  stream.next_out = reinterpret_cast<Bytef*>(zip.data() + 4);
  stream.avail_out = static_cast<uInt>(room);
  const int status = deflate(&stream, Z_FINISH);
  zip.resize(4 + stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    zip.clear();
    return false;
  }
  return true;
}

void UpdateBuildStatus(ProxyDb& db, const BuildMap& builds, const ProjectDbsStatusMap& projects,
                       bool recheckBadBuilds, const std::string& buildsRoot) {
  for (const auto& entry : builds) {
    const std::string& buildId = entry.first;
    const ProxyDb::BuildStatusContainer& row = entry.second.first;
    if (!isSelected(row.status, recheckBadBuilds)) continue;
    std::string version = entry.second.second.getBuildVersion();

    const auto project = projects.find(row.projectId);
    if (project == projects.end()) {
      db.updateBuildStatus(buildId, BS_UnknownError, "Cleanup error", std::string());
      continue;
    }
    if (project->second.status == PS_LockMigrating) continue;

    BuildStatus status;
    std::string errorLog;
    std::vector<char> zip;
    bool hasZip = false;
    if (!vk::vkDirUtils::PathExistsUtf8(buildsRoot + "/" + buildId)) {
      status = BS_FileMissing;
    } else {
      // The build's own database is asked only on a mismatch. If its comment cannot be read or
      // parsed, the old version stands and the build is reported as bad.
      if (version != kCurrentDataVersion) {
        std::string comment;
        vk::vkVariant::vkVariantMapImpl properties;
        if (db.getDbComment(buildId, comment) && vk::json::Json2Variant::Convert(comment, properties) &&
            !comment.empty()) {
          hasZip = CompressBuildComment(comment, zip);
          const auto found = properties.find("buildversion");
          version = found == properties.end() ? std::string() : found->second.toString();
        }
      }
      if (version == kCurrentDataVersion) {
        status = storesStatus(project->second);
      } else {
        status = BS_BadBuildPgDbVersion;
        errorLog = std::string("Expected build version is ") + kCurrentDataVersion;
      }
    }
    // A null pointer is passed unless a comment was read and compressed for this build.
    db.updateBuildStatus(buildId, status, errorLog, hasZip ? &zip : nullptr, std::string());
  }
}

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
