/*
 * Calls the authorization helper against a scripted Directory on loopback and checks the returned
 * value, the frame that went out and the lines logged. The main test walks the EntryPoints()
 * table, once granted and once refused; the others take one failure each, from unreadable input to
 * a silent peer. A helper call blocks the test's thread while the peer answers from its own, so
 * the peer is built first, and finish() must join it before its record is read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DirectoryTestSupport.h"
#include "common/CapturingLog.h"
#include "common/ClockControl.h"
#include "kestrune/directory/DirectoryProtocol.h"
#include "kestrune/directory/RequestProxyAuthorizationHelper.h"

using dirpeer::Answer;
using dirpeer::Big;
using dirpeer::RequestBody;
using dirpeer::Text;
using dirpeer::Do;
using dirpeer::Step;
using zq::proxy::RequestProxyAuthorizationHelper;
using namespace zq::client;

namespace {

// The id goes in unquoted, as a JSON number. Nothing is escaped, so url must hold no quote or
// backslash.
std::string Json(const std::string& url, const std::string& id = "42") {
  return "{\"directoryurl\":\"" + url + "\",\"proxyid\":" + id + "}";
}

// The outcome as a number: the code itself, or 1 for true and 0 for false.
struct EntryPoint {
  // For authorization requests this must equal the name the helper puts into its own warning,
  // arguments included.
  const char* label;
  bool returnsCode;
  std::function<uint32_t(const std::string&)> call;
  uint32_t messageType;
  // The exact bytes expected after the frame's type, given the proxy id 42 that Json() supplies by
  // default.
  std::string body;
  // Some rows use MT_ProxyAuthorizationAnswer and others MT_ProxyAuthorizationReply, so the table
  // shows that the helper takes either.
  uint32_t answerType;
};

// The expected bodies are built from literals. For IsBackendAuthorized that is 4 bytes of type, 4
// of count, 4 + 3 for "5.0", 4 + 1 for "P" and 8 of proxy id, 28 in all. Three rows stand out: the
// replication label names only its second argument though both are sent, IsDevToolAuthorized sends
// proxy id 0 whatever the JSON holds, and an empty project name still travels as one text of
// length 0.
std::vector<EntryPoint> EntryPoints() {
  using H = RequestProxyAuthorizationHelper;
  return {
      {"SendDirectoryEvent", false, [](const std::string& j) { return uint32_t(H::SendDirectoryEvent(j, "ev", false)); },
       MT_DirectoryEvent, Text("ev") + '\x00' + Big(42, 8), MT_DirectoryEventReply},
      {"IsBackendAuthorized(P)", false, [](const std::string& j) { return uint32_t(H::IsBackendAuthorized(j, "P")); },
       MT_ProxyAuthorizationRequest, RequestBody(1, {"5.0", "P"}, 42), MT_ProxyAuthorizationAnswer},
      {"IsReplicationAuthorized(Y)", false,
       [](const std::string& j) { return uint32_t(H::IsReplicationAuthorized(j, "X", "Y")); },
       MT_ProxyAuthorizationRequest, RequestBody(2, {"5.0", "X", "Y"}, 42), MT_ProxyAuthorizationReply},
      {"IsQelVorskInstallAuthorized", false,
       [](const std::string& j) { return uint32_t(H::IsQelVorskInstallAuthorized(j, "W", "X", "Y", "Z")); },
       MT_ProxyAuthorizationRequest, RequestBody(6, {"W", "X", "Y", "Z"}, 42), MT_ProxyAuthorizationAnswer},
      {"IsProjectMigrationAuthorized(pm)", true,
       [](const std::string& j) { return H::IsProjectMigrationAuthorized(j, "pm"); }, MT_ProxyAuthorizationRequest,
       RequestBody(3, {"pm"}, 42), MT_ProxyAuthorizationAnswer},
      {"IsBuildMigrationAuthorized(bm)", true,
       [](const std::string& j) { return H::IsBuildMigrationAuthorized(j, "bm"); }, MT_ProxyAuthorizationRequest,
       RequestBody(4, {"bm"}, 42), MT_ProxyAuthorizationReply},
      {"IsDevToolAuthorized(t)", true, [](const std::string& j) { return H::IsDevToolAuthorized(j, "t"); },
       MT_ProxyAuthorizationRequest, RequestBody(5, {"2.2", "t"}, 0), MT_ProxyAuthorizationAnswer},
      {"IsProjectCreationAuthorized()", true,
       [](const std::string& j) { return H::IsProjectCreationAuthorized(j, ""); }, MT_ProxyAuthorizationRequest,
       RequestBody(7, {""}, 42), MT_ProxyAuthorizationAnswer},
  };
}

}  // namespace

class RequestProxyAuthorizationHelperTest : public ::testing::Test {
 protected:
  // Has to outlive every helper call of the test, since it supplies the public key with which the
  // client encrypts its handshake for the peer.
  dirpeer::KeySetting setting;
  zqtest::CapturingLog log;
};

TEST_F(RequestProxyAuthorizationHelperTest, EachEntryPointGrantedAndRefused) {
  for (const EntryPoint& entry : EntryPoints()) {
    // 35 is the code that the log shows as EC_ProxyAuthorizationRefused. An entry point that
    // returns codes passes 0 and 35 through, while a bool one turns them into 1 and 0.
    for (const uint32_t code : {0u, 35u}) {
      SCOPED_TRACE(std::string(entry.label) + " answered " + std::to_string(code));
      log.clear();
      // A peer serves a single connection, so each round needs a new one. The closing
      // ReadUntilClose makes finish() fail unless the client hangs up by itself after the answer.
      dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(MT_HandshakeAnswer, 0), Do(Step::ReadFrame),
                                       Answer(entry.answerType, code, "why"), Do(Step::ReadUntilClose)});
      const uint32_t outcome = entry.call(Json(peer.address()));
      ASSERT_TRUE(peer.finish()) << ::testing::PrintToString(peer.errors);
      EXPECT_EQ(peer.identity, "VelqoraMorvantaProxy LINUX 2.2.6.8818 1.2");
      ASSERT_EQ(peer.received.size(), 1u);
      EXPECT_EQ(peer.received[0].type, entry.messageType);
      EXPECT_EQ(peer.received[0].body, entry.body);
      if (code == 0) {
        EXPECT_EQ(outcome, entry.returnsCode ? 0u : 1u);
        // A granted request must leave no line at any level.
        EXPECT_TRUE(log.entries().empty());
        continue;
      }
      EXPECT_EQ(outcome, entry.returnsCode ? 35u : 0u);
      const std::string at = "@'" + peer.address() + "' EC_ProxyAuthorizationRefused";
      const std::string warning = entry.messageType == MT_DirectoryEvent
                                      ? "event rejected by the Directory " + at
                                      : "proxy authorization '" + std::string(entry.label) + "' rejected by the Directory " + at;
      EXPECT_EQ(log.texts(vk::vkLogWarning), std::vector<std::string>{warning});
    }
  }
}

TEST_F(RequestProxyAuthorizationHelperTest, UnreadableDirectoryInfoEndsAtOnceWithoutALine) {
  // Empty text, an array, an object without proxyid, one without directoryurl, and text that is no
  // JSON. IsDevToolAuthorized fails without a proxyid too, although it never sends the value. The
  // empty log shows that no connection was tried, as a failed one leaves a warning.
  for (const std::string& json : {std::string(), std::string("[]"), std::string("{\"directoryurl\":\"h:1\"}"),
                                  std::string("{\"proxyid\":3}"), std::string("not json")}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(RequestProxyAuthorizationHelper::IsBackendAuthorized(json, "P"));
    EXPECT_EQ(RequestProxyAuthorizationHelper::IsDevToolAuthorized(json, "t"), uint32_t(EC_ConnectError));
  }
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(RequestProxyAuthorizationHelperTest, ConnectionFailuresAreLoggedWithTheirCode) {
  const std::string closed = "127.0.0.1:" + std::to_string(dirpeer::ClosedPort());
  EXPECT_EQ(RequestProxyAuthorizationHelper::IsBuildMigrationAuthorized(Json(closed), "b"), uint32_t(EC_ConnectError));
  EXPECT_EQ(log.texts(vk::vkLogWarning),
            std::vector<std::string>{"Error while opening connection with the Directory @'" + closed +
                                     "' EC_ConnectError 'IsBuildMigrationAuthorized(b)'"});
  // An empty host, a missing port, an empty address and a name that cannot be resolved all end in
  // the same code. Two warnings are expected for each: one from the network layer, checked by its
  // prefix only, and one from the helper.
  for (const std::string url : {":4000", "nocolon", "", "no-such-host.invalid:4000"}) {
    SCOPED_TRACE(url);
    log.clear();
    EXPECT_EQ(RequestProxyAuthorizationHelper::IsProjectCreationAuthorized(Json(url), "p"),
              uint32_t(EC_InvalidHostName));
    EXPECT_TRUE(log.hasPrefix(vk::vkLogWarning, "DirectoryClientNetwork, Fail to retrieve host address "));
    EXPECT_TRUE(log.has(vk::vkLogWarning, "Error while opening connection with the Directory @'" + url +
                                              "' EC_InvalidHostName 'IsProjectCreationAuthorized(p)'"));
  }
}

TEST_F(RequestProxyAuthorizationHelperTest, HandshakeRefusedOrClosed) {
  {
    // The code in the handshake answer reaches the caller unchanged, but the warning speaks of
    // opening the connection, not of a rejected authorization.
    dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(MT_HandshakeAnswer, 35), Do(Step::ReadUntilClose)});
    EXPECT_EQ(RequestProxyAuthorizationHelper::IsDevToolAuthorized(Json(peer.address(), "9"), "t"), 35u);
    EXPECT_TRUE(peer.finish());
    EXPECT_EQ(log.texts(vk::vkLogWarning),
              std::vector<std::string>{"Error while opening connection with the Directory @'" + peer.address() +
                                       "' EC_ProxyAuthorizationRefused 'IsDevToolAuthorized(t)'"});
  }
  // Drops the first case's warning, which could otherwise be mistaken for one of the second case.
  log.clear();
  dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Do(Step::Close)});
  EXPECT_FALSE(RequestProxyAuthorizationHelper::SendDirectoryEvent(Json(peer.address()), "e", true));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogWarning, "Error while opening connection with the Directory @'" +
                                                  peer.address() + "' EC_DisconnectRequested"));
}

// A connection lost after the request went out ends the request at once with
// EC_UnknownError, rather than waiting out the 120000 ms.
TEST_F(RequestProxyAuthorizationHelperTest, LostAfterTheRequestEndsAtOnce) {
  Step malformed = Answer(MT_ProxyAuthorizationAnswer, 0);
  // The body grows from 8 to 9 bytes. Its code still says 0, so this shows that an answer with a
  // trailing byte is not taken as a grant.
  malformed.body += "z";
  // A closed connection, a well-formed answer of the wrong type and a malformed one must look
  // alike to the caller. After Step::Close the final ReadUntilClose does nothing; in the other two
  // cases it checks that the client itself hangs up.
  for (const Step& step : {Do(Step::Close), Answer(MT_DirectoryEventAnswer, 0), malformed}) {
    log.clear();
    dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(MT_HandshakeAnswer, 0), Do(Step::ReadFrame), step,
                                     Do(Step::ReadUntilClose)});
    EXPECT_EQ(RequestProxyAuthorizationHelper::IsProjectMigrationAuthorized(Json(peer.address()), "m"),
              uint32_t(EC_UnknownError));
    EXPECT_TRUE(peer.finish());
    EXPECT_EQ(log.texts(vk::vkLogWarning),
              std::vector<std::string>{"Lost connection with the Directory @'" + peer.address() +
                                       "' while requesting proxy authorization 'IsProjectMigrationAuthorized(m)'"});
  }
}

TEST_F(RequestProxyAuthorizationHelperTest, MissingKeySettingEndsAtOnceWithACriticalLine) {
  // Points the client at a secrets file that has a key_phrase but no directory_public_key line.
  dirpeer::KeySetting missing("", false);
  // finish() succeeds only if a connection was accepted and then closed by the client, so the
  // missing key is expected to surface after connecting, not before.
  dirpeer::DirectoryTestPeer peer({Do(Step::ReadUntilClose)});
  EXPECT_FALSE(RequestProxyAuthorizationHelper::IsBackendAuthorized(Json(peer.address()), "P"));
  EXPECT_TRUE(peer.finish());
  EXPECT_EQ(log.texts(vk::vkLogCritical).size(), 1u);
  EXPECT_EQ(log.texts(vk::vkLogWarning).size(), 1u);
}

// 120000 ms on a test clock running 2000 times faster.
TEST_F(RequestProxyAuthorizationHelperTest, SilentDirectoryTimesOut) {
  // The 120000 ms pass in about 60 ms of real time, far below the peer's own wait limit.
  zqtest::SetClockScaleForTests(2000);
  // The peer never answers even the handshake, yet the expected warning is the request's timeout,
  // not an error while opening the connection.
  dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Do(Step::ReadUntilClose)});
  EXPECT_EQ(RequestProxyAuthorizationHelper::IsBuildMigrationAuthorized(Json(peer.address()), "b"),
            uint32_t(EC_UnknownError));
  EXPECT_TRUE(peer.finish());
  EXPECT_EQ(log.texts(vk::vkLogWarning),
            std::vector<std::string>{"Timeout while asking proxy authorization 'IsBuildMigrationAuthorized(b)' to the "
                                     "Directory @'" + peer.address() + "'"});
}
