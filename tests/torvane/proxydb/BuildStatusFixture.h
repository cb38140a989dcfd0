#pragma once

// The fixture of the build row tests: build databases of the cluster made for a
// test and dropped after it, and lookups in a build listing.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ProxyDbFixture.h"
#include "vkpg/vkPostgreQuoting.h"

namespace proxydbtest {

using namespace zq::proxy;
using vkPgDb::QuotedIdentifier;
using vkPgDb::ToQuottedAndEscapedString;
using Container = ProxyDb::BuildStatusContainer;

// Counts the hook calls, which go through the virtual table.
using proxydbtest::CountingProxyDb;

inline std::string Q(const std::string& text) { return ToQuottedAndEscapedString(text); }

// A value of the build's row.
inline std::string column(const std::string& id, const std::string& expression) {
  return zqtest::PgScalar(kProxyDb, "SELECT " + expression +
                                        " FROM \"ProxyAdministration\".\"Builds\" WHERE dbnameorbuildid=" + Q(id));
}

class BuildStatusTest : public ProxyDbTest {
 protected:
  void TearDown() override {
    for (const std::string& name : mDatabases) mKnife.dropPgDb(zqtest::PgParameters(name));
    ProxyDbTest::TearDown();
  }
  std::unique_ptr<CountingProxyDb> openCounting() {
    auto proxy = std::make_unique<CountingProxyDb>(mParameters, ProxyDb::AllProxies());
    if (!proxy->openProxyConnection()) return nullptr;
    return proxy;
  }
  // A build database of the cluster: "{...}", with a comment when one is given.
  std::string buildDatabase(const std::string& prefix, const char* comment) {
    const std::string name = "{" + zqtest::UniqueName(prefix) + "}";
    mDatabases.push_back(name);
    EXPECT_TRUE(mKnife.createPgDb(zqtest::PgParameters(name)));
    if (comment) {
      EXPECT_TRUE(zqtest::PgExec("postgres", "COMMENT ON DATABASE " + QuotedIdentifier(name) + " IS " + Q(comment)));
    }
    return name;
  }
  static const Container* find(const std::vector<Container>& builds, const std::string& id) {
    for (const Container& build : builds)
      if (build.buildId == id) return &build;
    return nullptr;
  }
  static size_t countOf(const std::vector<Container>& builds, const std::string& id) {
    return size_t(std::count_if(builds.begin(), builds.end(), [&](const Container& b) { return b.buildId == id; }));
  }

  std::vector<std::string> mDatabases;
};

}  // namespace proxydbtest
