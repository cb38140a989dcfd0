/*
 * Brings a pool folder in line with a list of build ids and records the result in a marker file.
 * The clean-up works only between a successful openFolder and closeFolder; the open state is a
 * flag, with no handle held.
 */
#include "tessaryn/xwGeometryPoolManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "vksystem/vkDirUtils.h"

namespace xw {

xwGeometryPoolManager::xwGeometryPoolManager(const std::string& poolPath) : mPath(poolPath) {}

xwGeometryPoolManager::~xwGeometryPoolManager() { closeFolder(); }

bool xwGeometryPoolManager::isCacheValid() const {
  return vk::vkDirUtils::PathExistsUtf8(mPath + "/" + kCacheMarker);
}

bool xwGeometryPoolManager::openFolder() {
  struct stat status;
  // lstat looks at the link itself, where stat would follow it to its target folder.
  mOpen = !mPath.empty() && ::lstat(mPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  return mOpen;
}

bool xwGeometryPoolManager::runPoolCleanup(const vkPgDb::vkPostgreConnectionParameters& /*parameters*/,
                                           const std::list<std::string>& buildIds,
                                           std::list<std::string>& missingBuildIds) {
  missingBuildIds.clear();
  if (!mOpen) return false;
  std::vector<std::string> names;
  if (!vk::vkDirUtils::GlobFileAndFolderUtf8(mPath, names)) return false;
  for (const std::string& buildId : buildIds) {
    struct stat status;
    const std::string folder = mPath + "/" + buildId;
    // An empty id would otherwise name the pool folder itself and pass as present.
    if (buildId.empty() || ::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      missingBuildIds.push_back(buildId);
    }
  }
  bool cleaned = true;
  for (const std::string& name : names) {
    if (name == kCacheMarker || std::find(buildIds.begin(), buildIds.end(), name) != buildIds.end()) continue;
    // The removal stands left of the && so that one failure does not keep the later folders from
    // being tried.
    cleaned = vk::vkDirUtils::ClearFolderUtf8(mPath + "/" + name, true, nullptr) && cleaned;
  }
  const std::string marker = mPath + "/" + kCacheMarker;
  if (!cleaned || !missingBuildIds.empty()) {
    // A marker from an earlier run must not outlive a pool that is now incomplete.
    vk::vkDirUtils::ClearFolderUtf8(marker, true, nullptr);
    return cleaned;
  }
  std::ofstream(marker, std::ios::binary | std::ios::trunc);
  return isCacheValid();
}

void xwGeometryPoolManager::closeFolder() { mOpen = false; }

}  // namespace xw
