/*
 * Sets the three flags to false, as plain bool members would otherwise start indeterminate.
 */
#include "torvane/proxydb/ProxyCouchDbInfo.h"

namespace zq {
namespace proxy {

tProxyCouchDbInfo::tProxyCouchDbInfo() : isAssetDb(false), isDbAvailable(false), isIndexAvailable(false) {}

}  // namespace proxy
}  // namespace zq
