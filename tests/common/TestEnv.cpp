#include "common/TestEnv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// The id of the "pgcluster" resource ctest allocated to this test, or empty.
// CTEST_RESOURCE_GROUP_<i> names the group's resource types; the allocation of type
// pgcluster is CTEST_RESOURCE_GROUP_<i>_PGCLUSTER = "id:<id>,slots:<n>".
std::string allocatedCluster() {
  const int groups = std::atoi(env("CTEST_RESOURCE_GROUP_COUNT").c_str());
  for (int i = 0; i < groups; ++i) {
    const std::string group = "CTEST_RESOURCE_GROUP_" + std::to_string(i);
    if (env(group.c_str()).find("pgcluster") == std::string::npos) continue;
    const std::string allocation = env((group + "_PGCLUSTER").c_str());
    const size_t start = allocation.find("id:");
    if (start == std::string::npos) return "";
    const size_t end = allocation.find(',', start);
    return allocation.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
  }
  return "";
}

// Held until the process ends (the descriptor is never closed): programs on fixed
// database names that got no cluster of their own take turns on the server.
void lockServerForThisProcess(const PgServer& server) {
  const std::string path = "/tmp/zq-test-pg-" + server.host + "-" + std::to_string(server.port) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::perror(("zqtest: cannot lock " + path).c_str());
}

PgServer readPg() {
  PgServer server;
  server.host = env("ZQ_TEST_PGHOST");
  server.port = uint16_t(std::atoi(env("ZQ_TEST_PGPORT").c_str()));
  server.user = env("ZQ_TEST_PGUSER");
  server.password = env("ZQ_TEST_PGPASSWORD");
  if (env("ZQ_TEST_OWN_PG_CLUSTER") == "1") {
    const std::string cluster = allocatedCluster();
    if (!cluster.empty()) {
      // No such variable: port 0, so the test fails as not configured.
      server.port = uint16_t(std::atoi(env(("ZQ_TEST_PGPORT_" + cluster).c_str()).c_str()));
    } else if (!server.host.empty() && server.port != 0) {
      lockServerForThisProcess(server);
    }
  }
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

const std::string& PgBinDir() {
  static const std::string folder = env("ZQ_TEST_PGBIN");
  return folder;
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
