#pragma once

#include <string>

#include "torvane/TorvaneExport.h"
#include "torvane/behavior/BuildMap.h"
#include "torvane/behavior/ProjectVersions.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkpg/vkPostgreConnectionParameters.h"

// The clean-ups of a proxy's storage: what no listed build uses is removed. They
// ask nobody: each removes what its test selects, logs what it removes and each
// failure (a warning), and goes on with the next item.
//
// The three removers trust the maps they are given: a caller runs them only with
// the maps of a RetrieveCleanupInformationFromBuildList that returned true (after a
// failed one, empty maps would make them remove everything). A daemon writes a
// build's row before it restores and publishes the build: a published database
// without a row is dropped by a concurrent retrieval with `dropUnlistedDatabases`.
namespace zq {
namespace proxy {
namespace behavior {

// Adds every listed build (with its comment's properties) to `builds` and its
// project to `projects`, rows whose database is missing (12) included, since their
// restore needs the project; entries already there keep their values. A build
// without a project id puts the empty id into `projects`. Databases named like a
// build that no row lists (status 11) are dropped when `dropUnlistedDatabases` is
// true and go into neither map. False when the build list cannot be read (maps
// untouched).
TORVANE_API bool RetrieveCleanupInformationFromBuildList(ProxyDb& db, ProjectDbsStatusMap& projects, BuildMap& builds,
                                                         bool dropUnlistedDatabases);

// Removes the index, the CouchDB database and the PostgreSQL database of every
// project database of the CouchDB server (a name not starting with "_" that holds
// the project status document) that is not in `projects`. When `projects` holds
// the empty id (a build whose project is not known), nothing is removed and one
// warning says why.
TORVANE_API void CleanupUnusedMetadataDb(const vk::couch::CouchConnectionParameters& couch,
                                         const vk::elasticsearch::ESConnectionParameters& es,
                                         const vkPgDb::vkPostgreConnectionParameters& pg,
                                         const ProjectDbsStatusMap& projects);

// Removes the entries of `poolsRoot` that are no pool of a build ("<projectid>-
// <sourcemodelmirrorversion>"), has the generation engine clean each pool whose
// builds are all "5.0" (unless its cache is valid and `forcePoolCleanup` false),
// and marks 21 the "5.0" builds whose source models or pool are missing.
TORVANE_API void CleanUnusedSourceModels(ProxyDb& db, const std::string& poolsRoot, const BuildMap& builds,
                                         const vkPgDb::vkPostgreConnectionParameters& pg, bool forcePoolCleanup);

// Removes the folders under `buildsRoot` whose name, up to its last dot, is no
// build of `builds` and not "Cache". Files, hidden folders and symbolic links are
// left alone.
TORVANE_API void CleanUnusedBuildFolder(const std::string& buildsRoot, const BuildMap& builds);

// Removes everything a proxy service stored: every listed build's database, the
// index, CouchDB and PostgreSQL databases of their projects, the content of
// `workingFolder`, and "MorvantaProxy". Goes through every step; true only when
// all succeeded. When the administration database cannot be opened or listed,
// nothing is removed (neither the projects it would name nor "MorvantaProxy",
// the only record of them) and the result is false.
TORVANE_API bool UninstallProxyServiceData(const vkPgDb::vkPostgreConnectionParameters& pg,
                                           const vk::couch::CouchConnectionParameters& couch,
                                           const vk::elasticsearch::ESConnectionParameters& es,
                                           const std::string& workingFolder);

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
