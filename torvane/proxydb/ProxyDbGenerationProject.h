#pragma once

#include <string>

#include "torvane/TorvaneExport.h"
#include "torvane/proxydb/ProxyDb.h"

namespace zq {
namespace proxy {

// One project of a generator proxy: what "GenerationAdministration"."Projects"
// holds, and what the project's CouchDB status document says. A plain value.
struct TORVANE_API ProxyDb::GenerationProject {
  GenerationProject();

  std::string projectId;
  std::string statusChangeTimestamp;
  std::string projectProperties;     // decoded from base64
  std::string projectStatusJsonB64;  // the CouchDB status document, base64
  std::string buildPolicy;
  std::string lastBuildError;
  ProjectStatus status;
  bool isBuildable;  // starts true
  bool needRebuild;  // starts true

  // All nine members equal.
  bool operator==(const GenerationProject& other) const;

  // Takes over from `other` what comes from CouchDB (status document, status,
  // properties, the two flags) when both name the same project. True when the
  // document, the status or the properties changed; a change of the flags alone is
  // copied but gives false. Different project ids: nothing copied, false.
  bool copyNonPrimarilyPgInformation(const GenerationProject& other);
};

}  // namespace proxy
}  // namespace zq
