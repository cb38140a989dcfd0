/*
 * Gives the project value its start state, a comparison over the full record and a partial merge
 * that reports whether its main content changed.
 */
#include "torvane/proxydb/ProxyDbGenerationProject.h"

namespace zq {
namespace proxy {

ProxyDb::GenerationProject::GenerationProject() : status(PS_Unknown), isBuildable(true), needRebuild(true) {}

bool ProxyDb::GenerationProject::operator==(const GenerationProject& other) const {
  return projectId == other.projectId && statusChangeTimestamp == other.statusChangeTimestamp &&
         projectProperties == other.projectProperties && projectStatusJsonB64 == other.projectStatusJsonB64 &&
         buildPolicy == other.buildPolicy && lastBuildError == other.lastBuildError && status == other.status &&
         isBuildable == other.isBuildable && needRebuild == other.needRebuild;
}

bool ProxyDb::GenerationProject::copyNonPrimarilyPgInformation(const GenerationProject& other) {
  if (projectId != other.projectId) return false;
  // Has to be worked out before the assignments below; afterwards both sides would be equal and
  // the result always false.
  const bool changed = projectStatusJsonB64 != other.projectStatusJsonB64 || status != other.status ||
                       projectProperties != other.projectProperties;
  // The timestamp, build policy and last build error keep their own values, so the two objects can
  // still differ under operator== after a merge.
  projectStatusJsonB64 = other.projectStatusJsonB64;
  status = other.status;
  projectProperties = other.projectProperties;
  isBuildable = other.isBuildable;
  needRebuild = other.needRebuild;
  return changed;
}

}  // namespace proxy
}  // namespace zq
