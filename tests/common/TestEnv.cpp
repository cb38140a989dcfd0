#include "common/TestEnv.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace zqtest {

const char* const kPgMissing =
    "PostgreSQL test server not configured: set ZQ_TEST_PGHOST, ZQ_TEST_PGPORT, ZQ_TEST_PGUSER and "
    "ZQ_TEST_PGPASSWORD (scripts/test does)";
const char* const kCouchMissing =
    "CouchDB-compatible test server not configured: set ZQ_TEST_COUCH_URL (scripts/test does)";
const char* const kEsMissing = "Elasticsearch test server not configured: set ZQ_TEST_ES_URL (scripts/test does)";

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

PgServer readPg() {
  PgServer server;
  server.host = env("ZQ_TEST_PGHOST");
  server.port = uint16_t(std::atoi(env("ZQ_TEST_PGPORT").c_str()));
  server.user = env("ZQ_TEST_PGUSER");
  server.password = env("ZQ_TEST_PGPASSWORD");
  return server;
}

}  // namespace

const PgServer& Pg() {
  static const PgServer server = readPg();
  return server;
}

bool PgConfigured() {
  const PgServer& server = Pg();
  return !server.host.empty() && server.port != 0 && !server.user.empty();
}

const std::string& CouchUrl() {
  static const std::string url = env("ZQ_TEST_COUCH_URL");
  return url;
}

bool CouchConfigured() { return !CouchUrl().empty(); }

const std::string& EsUrl() {
  static const std::string url = env("ZQ_TEST_ES_URL");
  return url;
}

bool EsConfigured() { return !EsUrl().empty(); }

std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

}  // namespace zqtest
