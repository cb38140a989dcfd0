#pragma once

#include <list>
#include <string>

#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/vkExport.h"

namespace xw {

// A source-model pool of the generation engine: a folder that holds one sub-folder
// of source models per build that uses the pool (named by the build id), and the
// marker file "cache.valid", which the clean-up writes once the pool holds exactly
// the source models of its builds.
//
// One thread at a time per object.
class VK_API xwGeometryPoolManager {
 public:
  static constexpr const char* kCacheMarker = "cache.valid";

  explicit xwGeometryPoolManager(const std::string& poolPath);
  ~xwGeometryPoolManager();
  xwGeometryPoolManager(const xwGeometryPoolManager&) = delete;
  xwGeometryPoolManager& operator=(const xwGeometryPoolManager&) = delete;

  // True when the pool's marker file is there.
  bool isCacheValid() const;
  // True when the pool path is a folder (a symbolic link is refused: the clean-up
  // never works through one).
  bool openFolder();
  // Of the given builds, those without their sub-folder go to `missingBuildIds`
  // (emptied first); every other sub-folder, which no given build uses, is removed.
  // Then the marker is written when nothing is missing. False when the folder is
  // not open or something could not be removed or written; `missingBuildIds` is
  // filled in every case where the folder was open. The PostgreSQL parameters name
  // the cluster of the builds; the pool's folder alone says what it holds.
  bool runPoolCleanup(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::list<std::string>& buildIds,
                      std::list<std::string>& missingBuildIds);
  void closeFolder();

 private:
  std::string mPath;
  bool mOpen = false;
};

}  // namespace xw
