#pragma once

#include <string>

namespace zq {
namespace deployment {

// The role of a build database, "build_usr_" + the database's name: the post-restore
// script makes it, session roles are granted it, and a build's drop and its
// replacement by a restore drop and rename it, so every one of them spells it alike.
inline std::string BuildRoleName(const std::string& databaseName) { return "build_usr_" + databaseName; }

}  // namespace deployment
}  // namespace zq
