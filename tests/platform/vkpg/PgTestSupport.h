#pragma once

#include <string>

#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreConnectionParameters.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"

namespace vkpgtest {

// The development server's superuser on the given database.
inline vkPgDb::vkPostgreConnectionParameters Parameters(const std::string& database = "postgres") {
  vkPgDb::vkPostgreConnectionParameters parameters = zqtest::PgParameters(database);
  parameters.setApplicationName("vkpg_test");
  parameters.setConnectTimeoutSeconds(10);
  return parameters;
}

// A database of the test's own, dropped (with whatever is still connected) at the
// end, for what is scoped to a database: notifications above all.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& prefix) : mName(zqtest::UniqueName(prefix)) {
    mCreated = run("CREATE DATABASE " + vkPgDb::QuotedIdentifier(mName));
  }
  ~ScratchDatabase() { run("DROP DATABASE IF EXISTS " + vkPgDb::QuotedIdentifier(mName) + " WITH (FORCE)"); }
  bool created() const { return mCreated; }
  const std::string& name() const { return mName; }

 private:
  static bool run(const std::string& sql) {
    vkPgDb::vkPostgreConnection connection(Parameters());
    if (!connection.open()) return false;
    vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
    return query.execSynchronous(sql);
  }

  std::string mName;
  bool mCreated = false;
};

}  // namespace vkpgtest
