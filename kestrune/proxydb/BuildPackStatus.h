#pragma once

namespace zq {
namespace proxy {

// The pack status of a build, stored unchanged as a signed 32-bit integer in
// "ProxyAdministration"."Builds".packstatus. Its values belong to the daemons that
// pack builds; this library gives them no meaning of its own.
enum BuildPackStatus : int {};

}  // namespace proxy
}  // namespace zq
