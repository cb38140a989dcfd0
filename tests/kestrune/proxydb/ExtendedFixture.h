/*
 * Gives each ProxyDbExtended test a directory id and a secrets file of its own, and builds the
 * objects under test from them. SetUp() must run before makeExtended() or openExtended(), since it
 * fills the id and points the environment at the file. A test that needs particular keys calls
 * usePhrases() again.
 */
#pragma once

// ProxyDbExtended tests: the fixed database "MorvantaProxy" of ProxyDbFixture.h and
// throw-away key phrases of libKestrune for each test.

#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "../../torvane/cipher/CipherTestSupport.h"
#include "../../torvane/proxydb/ProxyDbFixture.h"
#include "kestrune/proxydb/ProxyDbExtended.h"

namespace extendedtest {

using zq::proxy::ProxyDbExtended;

constexpr uint16_t kDirectoryPort = 7000;

// Uses EXPECT_EQ because gtest's ASSERT macros cannot be used in a function that returns a value;
// a failure is recorded and the test goes on.
inline std::string RandomHex(std::size_t bytes) {
  std::vector<char> random(bytes);
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), int(random.size())), 1);
  return ciphertest::ToHex(random);
}

// Counts the calls of the modification hook.
class CountingExtended : public ProxyDbExtended {
 public:
  using ProxyDbExtended::ProxyDbExtended;
  int modifications = 0;

 protected:
  void onModification() override { ++modifications; }
};

class ExtendedTest : public proxydbtest::ProxyDbTest {
 protected:
  void SetUp() override {
    proxydbtest::ProxyDbTest::SetUp();
    mDirectoryId = zqtest::UniqueName("dir");
    usePhrases(RandomHex(32));
  }

  // Writes a new random iv_phrase on each call, even for an unchanged key phrase. The reset comes
  // first because make_unique would otherwise set up the new override before the old one is
  // destroyed.
  void usePhrases(const std::string& keyPhrase) {
    mEnv.reset();
    mEnv = std::make_unique<ciphertest::ScopedEnv>(
        "KESTRUNE_SECRETS_FILE",
        mSecrets.write("secrets.conf", "key_phrase=" + keyPhrase + "\niv_phrase=" + RandomHex(32) + "\n", 0600));
  }

  std::unique_ptr<CountingExtended> makeExtended(const std::string& directoryId) const {
    return std::make_unique<CountingExtended>(mParameters, vk::Url("http://files.example:8080/files"),
                                              vk::couch::CouchConnectionParameters("http://127.0.0.1:5984"),
                                              vk::elasticsearch::ESConnectionParameters("http://127.0.0.1:9200"),
                                              directoryId, kDirectoryPort, "daemon-1.0");
  }
  // An open object (null when it did not open).
  std::unique_ptr<CountingExtended> openExtended(const std::string& directoryId) const {
    auto proxy = makeExtended(directoryId);
    if (!proxy->openProxyConnection()) return nullptr;
    return proxy;
  }
  std::unique_ptr<CountingExtended> openExtended() const { return openExtended(mDirectoryId); }

  std::string mDirectoryId;
  // Declared before mEnv, so the directory is destroyed only after the override that names a file
  // in it.
  ciphertest::TempDir mSecrets;
  std::unique_ptr<ciphertest::ScopedEnv> mEnv;
};

}  // namespace extendedtest
