#pragma once

#include <string>
#include <vector>

#include "torvane/TorvaneExport.h"
#include "torvane/behavior/BuildMap.h"
#include "torvane/behavior/ProjectVersions.h"

namespace zq {
namespace proxy {
namespace behavior {

// Derives the status of every published build (5, 20; with `recheckBadBuilds`
// also 13 to 17) from its folder under `buildsRoot`, its build version and its
// project's stores, and writes it with one ProxyDb::updateBuildStatus per handled
// build (a new status time even when nothing changed). A build whose project is
// not in `projects` gets 10 "Cleanup error"; builds of a project being migrated
// (status 8) are left alone. When the build version is read from the build
// database's comment, the compressed comment is stored with the status. Logs
// nothing; write failures are ignored.
//
// Daemons pass a plain ProxyDb: on a ProxyDbExtended each write's modification
// hook makes one Directory round trip, that is one per build.
TORVANE_API void UpdateBuildStatus(ProxyDb& db, const BuildMap& builds, const ProjectDbsStatusMap& projects,
                                   bool recheckBadBuilds, const std::string& buildsRoot);

// The stored form of a build comment: the text's byte length as a 32-bit
// little-endian number, then one zlib stream (level 9) of the text. False, with
// `zip` empty, when zlib fails.
TORVANE_API bool CompressBuildComment(const std::string& comment, std::vector<char>& zip);

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
