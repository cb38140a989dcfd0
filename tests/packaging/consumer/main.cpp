// A user's program: finds the three libraries through their CMake packages and
// calls their exported interface, the platform types it passes in included.
#include <cstdio>
#include <cstring>
#include <string>

#include <kestrune/version/Version.h>
#include <mavrolet/version/Version.h>
#include <torvane/proxydb/ProxyDb.h>
#include <torvane/version/Version.h>
#include <vkhttp/CouchConnectionParameters.h>
#include <vkmigration/MigrationManager.h>
#include <vkmigration/MigrationParameters.h>
#include <vksystem/vkLog.h>

namespace {

// The program's log instance, published to the libraries.
class CountingLog : public vk::vkLog {
 public:
  void Write(const std::string& text, vk::vkLogType level, const std::string&) override {
    if (level == vk::vkLogWarning && text.find("No migration library") != std::string::npos) ++migrationWarnings;
    if (level == vk::vkLogCritical && text.find("ProxyDb ") == 0) ++proxyDbFailures;
  }
  int migrationWarnings = 0;
  int proxyDbFailures = 0;
};

}  // namespace

int main() {
  const char* expected = "2.2.6.8818 2019-2";
  if (std::strcmp(Mavrolet::Version::GetStringMajorMinorReleaseRevisionDate(), expected) != 0 ||
      std::strcmp(Torvane::Version::GetStringMajorMinorReleaseRevisionDate(), expected) != 0 ||
      std::strcmp(Kestrune::Version::GetStringMajorMinorReleaseRevisionDate(), expected) != 0) {
    std::fprintf(stderr, "unexpected version\n");
    return 1;
  }

  const vk::couch::CouchConnectionParameters couch(std::string("http://127.0.0.1:5984"));
  if (couch.toDocumentUrl("db", "doc").toEncodedUrl() != "http://127.0.0.1:5984/db/doc") {
    std::fprintf(stderr, "unexpected document URL %s\n", couch.toDocumentUrl("db", "doc").toEncodedUrl().c_str());
    return 1;
  }

  // Without the platform's migration library nothing can be migrated: the manager
  // must say so rather than answer "migrated".
  CountingLog log;
  vk::vkLog::msInstance = &log;
  vkPgDb::vkPostgreConnectionParameters pg;
  pg.setDatabaseName("MorvantaProxy");
  zq::migration::MigrationParameters parameters;
  parameters.setPgConnectionParameters(pg);
  parameters.setDatabaseName("a_prj");
  zq::migration::MigrationManager manager;
  const int result = manager.migrateDataGroup(zq::migration::MigrationManager::ProjectDbDesignGroup, parameters, nullptr);
  // Every library logs through the one published instance: a failure of libTorvane
  // (nothing listens on port 1) reaches it too.
  pg.setHost("127.0.0.1");
  pg.setPort(1);
  zq::proxy::ProxyDb proxy(pg, zq::proxy::ProxyDb::MorvantaProxies());
  const bool opened = proxy.openProxyConnection();
  vk::vkLog::msInstance = nullptr;
  if (result == 1 || result == 2 || log.migrationWarnings != 1) {
    std::fprintf(stderr, "the migration stand-in answered %d with %d warnings\n", result, log.migrationWarnings);
    return 1;
  }
  if (opened || log.proxyDbFailures != 1) {
    std::fprintf(stderr, "ProxyDb opened %d, %d failures logged\n", int(opened), log.proxyDbFailures);
    return 1;
  }

  std::printf("Mavrolet %s, Torvane %s, Kestrune %s\n", Mavrolet::Version::GetDescription(),
              Torvane::Version::GetDescription(), Kestrune::Version::GetDescription());
  return 0;
}
