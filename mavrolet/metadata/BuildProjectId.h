#pragma once

#include <string>

namespace vkPgDb {
class vkPostgreConnection;
}

namespace zq {
namespace deployment {

// Reads the project id of the build database `connection` is open on: the
// "projectid" row of "Tessaryn"."BuildProperties". True only when the query succeeds
// with exactly one row whose text is not empty; `projectId` is empty otherwise.
// Logs nothing: each caller has its own line for a missing id.
bool ReadBuildProjectId(vkPgDb::vkPostgreConnection& connection, std::string& projectId);

}  // namespace deployment
}  // namespace zq
