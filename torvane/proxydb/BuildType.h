#pragma once

namespace zq {
namespace proxy {

// Who may open a build of a Serivanth proxy ("Builds".qeltype). Other proxies report
// BuildTypeNone for every build.
typedef int BuildType;

enum : BuildType {
  BuildTypeNone = 0,
  BuildTypeCredentials = 1,           // only logins holding a credential for the build
  BuildTypePublic = 2,                // everyone, without login
  BuildTypePublicAndCredentials = 3,  // everyone, and logins with credentials
};

}  // namespace proxy
}  // namespace zq
