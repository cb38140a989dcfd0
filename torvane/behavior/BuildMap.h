#pragma once

#include <map>
#include <string>
#include <utility>

#include "tessaryn/xwBuildProperties.h"
#include "torvane/proxydb/ProxyDb.h"
#include "torvane/proxydb/ProxyDbBuildStatusContainer.h"

namespace zq {
namespace proxy {
namespace behavior {

// Build id to the build's row and the properties of its compressed comment, in
// byte-wise order of the ids: what RetrieveCleanupInformationFromBuildList fills
// and the status derivation and the clean-ups read.
typedef std::map<std::string, std::pair<ProxyDb::BuildStatusContainer, xw::xwBuildProperties>> BuildMap;

}  // namespace behavior
}  // namespace proxy
}  // namespace zq
