#pragma once

namespace zq {
namespace proxy {

// The role of a proxy, read from its administration database; the same codes as
// the schema's "ProxyType".proxyrole. A plain int, so that any stored value can be
// carried. A generator proxy is also static; a Serivanth proxy is static and no
// generator.
typedef int ProxyRole;

enum : ProxyRole {
  NoRole = 0,  // closed, or the database holds no valid role
  DynamicRole = 1,
  StaticRole = 2,
  GeneratorRole = 6,
  SerivanthRole = 10,
};

}  // namespace proxy
}  // namespace zq
