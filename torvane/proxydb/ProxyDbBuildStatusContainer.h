#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "torvane/TorvaneExport.h"
#include "torvane/proxydb/ProxyDb.h"

namespace xw {
class xwBuildProperties;
}  // namespace xw

namespace zq {
namespace proxy {

// One build as ProxyDb::getBuildStatus lists it: its row of "Builds", joined with
// the cluster's build databases and, on a Serivanth proxy, one of its credentials.
// A plain value.
struct TORVANE_API ProxyDb::BuildStatusContainer {
  BuildStatusContainer();

  int64_t expTime;              // credential expiry, ms since the epoch
  std::string buildId;
  std::string projectId;
  std::string sourceDescriptor;
  std::string errorLog;
  std::string statusTimestamp;  // as PostgreSQL writes a timestamp in text
  // The build comment (its properties as JSON), compressed: the text's length as a
  // 32-bit little-endian number, then a zlib stream of the text. Empty: none stored.
  std::vector<char> buildDbCommentZip;
  std::vector<char> salt;
  std::vector<char> pwd;        // the enciphered password hash
  BuildStatus status;
  int packStatus;
  BuildType buildType;

  // Compares buildId alone, byte by byte.
  bool operator<(const BuildStatusContainer& other) const;

  // Inflates the compressed comment and fills `properties` from its JSON text.
  // False, with `properties` untouched, when no comment is stored; false, with
  // `properties` reset to defaults, when the comment is damaged: under 4 bytes, an
  // announced length over 64 MiB, a stream that is cut, corrupt or does not inflate
  // to exactly the announced length, or a text the properties refuse.
  bool extractBuildProperties(xw::xwBuildProperties& properties) const;
};

}  // namespace proxy
}  // namespace zq
