#pragma once

namespace zq {
namespace deployment {

// The name of every proxy's administration database. Deployed clusters, the
// Directory and the daemons reach the database by this name, so it never changes;
// the code that creates it and the code that opens it both take it from here.
inline constexpr char kProxyAdministrationDbName[] = "MorvantaProxy";

}  // namespace deployment
}  // namespace zq
