#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreQuoting.h"

namespace zqtest {

// A test of the PostgreSQL deployment: the databases and roles it names through
// database() and role() are dropped after it, whatever it left behind.
class PgDeployTest : public ::testing::Test {
 protected:
  void SetUp() override { ZQ_NEED_PG(); }
  void TearDown() override {
    for (const std::string& name : mDatabases) mKnife.dropPgDb(PgParameters(name));
    for (const std::string& role : mRoles)
      PgExec("postgres", "DROP ROLE IF EXISTS " + vkPgDb::QuotedIdentifier(role));
  }
  // A database name nobody else uses.
  std::string database(const std::string& prefix) {
    mDatabases.push_back(UniqueName(prefix));
    return mDatabases.back();
  }
  std::string role(const std::string& name) {
    mRoles.push_back(name);
    return name;
  }

  zq::deployment::ServersSwissKnife mKnife;
  // Dropped after the test, also when added by hand.
  std::vector<std::string> mDatabases;
  std::vector<std::string> mRoles;
};

}  // namespace zqtest
