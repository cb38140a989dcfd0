/*
 * Checks the event that a successful proxy modification sends to the Directory. The fixture writes
 * the secrets, opens the base proxy and adds one build row, and openFor gives each test a
 * ProxyDbExtended aimed at a chosen local port. One test runs it against a scripted peer and
 * compares the bytes received; the other relies on the log alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../directory/DirectoryTestSupport.h"
#include "ExtendedFixture.h"
#include "common/CapturingLog.h"
#include "kestrune/directory/DirectoryProtocol.h"

using dirpeer::Answer;
using dirpeer::Big;
using dirpeer::Do;
using dirpeer::Step;
using zq::proxy::ProxyDbExtended;

namespace {

class RefreshEventTest : public extendedtest::ExtendedTest {
 protected:
  void SetUp() override {
    extendedtest::ExtendedTest::SetUp();
    // The old override is destroyed before the new one exists; in a plain assignment the new
    // object would be built first and the old destructor would run last.
    mEnv.reset();
    mEnv = std::make_unique<ciphertest::ScopedEnv>(
        "KESTRUNE_SECRETS_FILE",
        mSecrets.write("secrets.conf",
                       "key_phrase=" + extendedtest::RandomHex(32) + "\niv_phrase=" + extendedtest::RandomHex(32) +
                           "\ndirectory_public_key=" + dirpeer::PublicKeyBase64() + "\n",
                       0600));
    ASSERT_TRUE(createProxy(zq::proxy::GeneratorRole));
    // Both tests modify this row; a build id without a row makes the modification fail.
    ASSERT_TRUE(exec("INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid, projectid) VALUES ('b1','p')"));
  }

  // An open object whose directory address is 127.0.0.1 with the given port.
  std::unique_ptr<ProxyDbExtended> openFor(uint16_t port) const {
    auto proxy = std::make_unique<ProxyDbExtended>(
        mParameters, vk::Url("http://files.example:8080/files"),
        vk::couch::CouchConnectionParameters("http://127.0.0.1:5984"),
        vk::elasticsearch::ESConnectionParameters("http://127.0.0.1:9200"), mDirectoryId, port, "daemon-1.0");
    // A null result means that the connection did not open, so callers assert on it before use.
    if (!proxy->openProxyConnection()) return nullptr;
    return proxy;
  }
};

}  // namespace

TEST_F(RefreshEventTest, AModificationPostsTheRefreshEventWhateverTheAnswer) {
  const std::string event = "{\"type\":\"refreshproxyinformation\",\"proxies\":[42]}";
  for (const uint32_t code : {0u, 35u}) {
    SCOPED_TRACE(code);
    dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(zq::client::MT_HandshakeAnswer, 0),
                                     Do(Step::ReadFrame), Answer(zq::client::MT_DirectoryEventAnswer, code),
                                     Do(Step::ReadUntilClose)});
    auto proxy = openFor(peer.port());
    ASSERT_TRUE(proxy);
    // Id 42 comes back in the event, both in the JSON and in the final 8 bytes.
    ASSERT_TRUE(proxy->setDirectoryUrlForProxy(42, 10));
    zqtest::CapturingLog log;
    EXPECT_TRUE(proxy->setBuildPackStatus("b1", zq::proxy::BuildPackStatus(7)));
    ASSERT_TRUE(peer.finish()) << ::testing::PrintToString(peer.errors);
    // The handshake is read by a step of its own and is not counted here.
    ASSERT_EQ(peer.received.size(), 1u);
    EXPECT_EQ(peer.received[0].type, uint32_t(zq::client::MT_DirectoryEvent));
    // Text length in 4 bytes, the text, a byte 1, then the id in 8 bytes: 4 + 49 + 1 + 8 = 62
    // bytes.
    EXPECT_EQ(peer.received[0].body, Big(event.size(), 4) + event + '\x01' + Big(42, 8));
    if (code == 0) {
      EXPECT_TRUE(log.texts(vk::vkLogWarning).empty());
    } else {
      EXPECT_TRUE(log.has(vk::vkLogWarning, "event rejected by the Directory @'" + peer.address() +
                                                "' EC_ProxyAuthorizationRefused"));
    }
  }
}

// Without a valid directory address nothing is sent; a port where nothing listens
// makes any attempt show up as a connection warning.
TEST_F(RefreshEventTest, NothingIsSentWithoutAValidAddressOrAfterAFailedModification) {
  const uint16_t port = dirpeer::ClosedPort();
  auto proxy = openFor(port);
  ASSERT_TRUE(proxy);
  zqtest::CapturingLog log;
  EXPECT_TRUE(proxy->setBuildPackStatus("b1", zq::proxy::BuildPackStatus(1))) << "the schema's expired row";
  ASSERT_TRUE(proxy->setDirectoryUrlForProxy(42, 0));
  EXPECT_TRUE(proxy->setBuildPackStatus("b1", zq::proxy::BuildPackStatus(2))) << "a row that has just expired";
  ASSERT_TRUE(proxy->setDirectoryUrlForProxy(42, 10));
  // The address is valid by now, so it is the failed modification that keeps the event back.
  EXPECT_FALSE(proxy->setBuildPackStatus("none", zq::proxy::BuildPackStatus(3)));
  EXPECT_TRUE(log.entries().empty());

  // Counterpart of the silent calls: same address, existing build, and the attempt does reach the
  // log.
  EXPECT_TRUE(proxy->setBuildPackStatus("b1", zq::proxy::BuildPackStatus(4)));
  EXPECT_EQ(log.texts(vk::vkLogWarning),
            std::vector<std::string>{"Error while opening connection with the Directory @'127.0.0.1:" +
                                     std::to_string(port) + "' EC_ConnectError 'SendDirectoryEvent'"});
}
