#pragma once

#include <string>

#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/vkExport.h"

namespace zq {
namespace migration {

// What one migration works on: the PostgreSQL connection of the proxy
// administration database and the name of the database to migrate. A plain value,
// copied freely; callers set the name in a copy for each database.
class VK_API MigrationParameters {
 public:
  MigrationParameters() = default;

  void setPgConnectionParameters(const vkPgDb::vkPostgreConnectionParameters& parameters);
  const vkPgDb::vkPostgreConnectionParameters& getPgConnectionParameters() const;

  void setDatabaseName(const std::string& name);
  const std::string& getDatabaseName() const;

 private:
  vkPgDb::vkPostgreConnectionParameters mPgParameters;
  std::string mDatabaseName;
};

}  // namespace migration
}  // namespace zq
