#pragma once

// The servers the benchmarks run against: the ones scripts/test starts, named by
// the same ZQ_TEST_* variables the tests read.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vkpg/vkPostgreConnectionParameters.h"

namespace zqbench {

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The test server's parameters on `database`.
inline vkPgDb::vkPostgreConnectionParameters Parameters(const std::string& database) {
  vkPgDb::vkPostgreConnectionParameters parameters;
  parameters.setHost(Env("ZQ_TEST_PGHOST"));
  parameters.setPort(static_cast<uint16_t>(std::atoi(Env("ZQ_TEST_PGPORT").c_str())));
  parameters.setLogin(Env("ZQ_TEST_PGUSER"));
  parameters.setPassword(Env("ZQ_TEST_PGPASSWORD"));
  parameters.setDatabaseName(database);
  return parameters;
}

}  // namespace zqbench
