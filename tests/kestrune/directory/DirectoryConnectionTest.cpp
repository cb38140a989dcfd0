#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "DirectoryTestSupport.h"
#include "common/CapturingLog.h"
#include "common/ClockControl.h"
#include "kestrune/directory/DirectoryClientNetwork.h"
#include "kestrune/directory/DirectoryConnection.h"

using namespace zq::client;
using dirpeer::Answer;
using dirpeer::Big;
using dirpeer::RequestBody;
using dirpeer::Text;
using dirpeer::Do;
using dirpeer::Step;

namespace {

// Must agree with the constructor arguments in Client: the name, the version text, and 1 and 2,
// which appear joined as "1.2".
const char* const kIdentity = "VelqoraMorvantaProxy LINUX 2.2.6.8818 1.2";


// The network pointer has to be set before the first connection result, because that callback
// dereferences it.
struct Recorder : DirectoryClientListener {
  std::vector<std::string> calls;
  std::string lastMessage;
  DirectoryClientNetwork* network = nullptr;
  // Both flags start with the value the handshake test does not expect, so a callback that never
  // ran cannot satisfy it.
  bool awaitingDuringConnection = false;
  bool transitionDuringCallback = true;
  void onConnectionResult(const DirectoryResult& result) override {
    calls.push_back("connection " + std::to_string(result.code()));
    lastMessage = result.message();
    // Sampled inside the callback, since the state has moved on by the time process() returns to
    // the test.
    awaitingDuringConnection = network->isAwaitingAnswer() && network->isConnected();
    // Tried on every connection result: a transition accepted here would change the calls that all
    // the other tests compare.
    transitionDuringCallback = network->connection().transition(ConnectionLost, DirectoryResult(23));
  }
  void onProxyAuthorizationResult(const DirectoryResult& result) override {
    calls.push_back("authorization " + std::to_string(result.code()));
    lastMessage = result.message();
  }
  void onEventResult(const DirectoryResult& result) override {
    calls.push_back("event " + std::to_string(result.code()));
  }
  void onDisconnected() override { calls.push_back("disconnected"); }
};

// The recorder is given the network's address and the network the recorder's, so a Client must
// stay where it was built and not be copied or moved.
struct Client {
  DirectoryClientNetwork network{"VelqoraMorvantaProxy", 1, 2, "2.2.6.8818"};
  Recorder recorder;
  Client() {
    recorder.network = &network;
    network.addListener(&recorder);
  }
  // Drives the connection until done() holds or process() reports the connection
  // ended; bounded in real time.
  bool driveUntil(const std::function<bool()>& done) {
    // Uses the real steady clock, so moving the test clock with AdvanceClockForTests does not
    // shorten this limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      // The process() call that reports the end may also have delivered the awaited callback, so
      // done() is asked once more instead of returning false.
      if (!network.process(10)) return done();
    }
    return done();
  }
  // The count is the total since the Client was made, not the number of new calls. More calls than
  // asked for also satisfy it, which is why tests compare the whole list afterwards.
  bool driveToCallbacks(size_t count) {
    return driveUntil([&] { return recorder.calls.size() >= count; });
  }
  // The 1000 is the connect timeout in milliseconds; ConnectTimeoutOnTheTestClock passes the same
  // value and steps just beyond it.
  bool connect(const dirpeer::DirectoryTestPeer& peer) {
    return network.connectToHost("127.0.0.1", peer.port(), 1000, true);
  }
};

// Takes the step by value, so the caller's step stays unaltered. Passing nullptr for one of the
// two edits leaves that function empty.
Step Tampered(Step step, std::function<void(std::string&)> plain, std::function<void(std::string&)> wire) {
  step.tamperPlain = std::move(plain);
  step.tamperWire = std::move(wire);
  return step;
}

// Overwrites in place and keeps the frame's size. SetBig(f, 6, 33, 4) writes 00 00 00 21 over
// bytes 6 to 9, the total length that follows the 4 magic bytes and the 2-byte version word.
void SetBig(std::string& frame, size_t at, uint64_t value, int bytes) { frame.replace(at, bytes, Big(value, bytes)); }

}  // namespace

// The key setting is a member, so it is in place before a test body starts and lasts until after
// its locals are gone. Composing the handshake depends on it.
class DirectoryConnectionTest : public ::testing::Test {
 protected:
  dirpeer::KeySetting setting;
};

TEST_F(DirectoryConnectionTest, HandshakeThenEachRequestKindByteForByte) {
  // The script mixes the Answer and Reply message types, and both must reach the same callback:
  // the Reply with 35 is heard as "authorization 35". The event reply's code 61 is heard as 5.
  dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(MT_HandshakeAnswer, 0, "welcome"),
                                   Do(Step::ReadFrame), Answer(MT_ProxyAuthorizationAnswer, 0),
                                   Do(Step::ReadFrame), Answer(MT_ProxyAuthorizationReply, 35, "no"),
                                   Do(Step::ReadFrame), Answer(MT_DirectoryEventAnswer, 0),
                                   Do(Step::ReadFrame), Answer(MT_DirectoryEventReply, 61),
                                   Do(Step::ReadFrame), Answer(MT_ProxyAuthorizationAnswer, 0),
                                   Do(Step::ReadFrame), Answer(MT_ProxyAuthorizationAnswer, 0),
                                   Do(Step::ReadFrame), Answer(MT_ProxyAuthorizationAnswer, 0),
                                   Do(Step::ReadFrame), Answer(MT_ProxyAuthorizationAnswer, 0),
                                   Do(Step::ReadFrame), Answer(MT_ProxyAuthorizationAnswer, 0),
                                   Do(Step::ReadUntilClose)});
  Client client;
  ASSERT_TRUE(client.connect(peer));
  EXPECT_FALSE(client.network.connectToHost("127.0.0.1", peer.port(), 1000, false)) << "already connecting";
  ASSERT_TRUE(client.driveToCallbacks(1));
  EXPECT_EQ(client.recorder.calls[0], "connection 0");
  EXPECT_EQ(client.recorder.lastMessage, "welcome");
  EXPECT_TRUE(client.recorder.awaitingDuringConnection) << "a listener still sees the old state";
  EXPECT_FALSE(client.recorder.transitionDuringCallback) << "no transition while notifying";
  EXPECT_TRUE(client.network.isConnected());
  EXPECT_EQ(client.network.connectedAddress(), "127.0.0.1");

  // The order here ties three lists together: request i is answered by the matching ReadFrame pair
  // of the script, is heard as calls[i + 1] and arrives as expected[i]. A new request has to be
  // added at the same place in all of them.
  const std::vector<std::function<bool()>> sends = {
      [&] { return client.network.requestReplicationAuthorization("a", "b", 42); },
      [&] { return client.network.requestBackendOpAuthorization(42, "P"); },
      [&] { return client.network.sendDirectoryEvent("ev", true, 42); },
      [&] { return client.network.sendDirectoryEvent("", false, 7); },
      [&] { return client.network.requestProjectMigrationAuthorization("pm", 42); },
      [&] { return client.network.requestBuildMigrationAuthorization("bm", 42); },
      [&] { return client.network.requestDevToolAuthorization("tool"); },
      [&] { return client.network.requestClientInstallAuthorization("w", "x", "y", "z", 42); },
      [&] { return client.network.requestProjectCreationAuthorization(std::string(1500, 'c'), 42); },
  };
  for (size_t i = 0; i < sends.size(); ++i) {
    ASSERT_TRUE(sends[i]()) << i;
    EXPECT_TRUE(client.network.isAwaitingAnswer());
    // The handshake accounts for one call and request i adds its own, so request 0 waits for 2
    // calls. Waiting each time keeps one request outstanding at a time.
    ASSERT_TRUE(client.driveToCallbacks(i + 2)) << i;
  }
  // Nothing drives the network after this, so the last entry, "disconnected", has to come from
  // disconnect() itself.
  client.network.disconnect();
  ASSERT_TRUE(peer.finish()) << ::testing::PrintToString(peer.errors);
  EXPECT_EQ(peer.identity, kIdentity);
  EXPECT_EQ(client.recorder.calls,
            (std::vector<std::string>{"connection 0", "authorization 0", "authorization 35", "event 0", "event 5",
                                      "authorization 0", "authorization 0", "authorization 0", "authorization 0",
                                      "authorization 0", "disconnected"}));
  // The first argument of RequestBody is the request kind, 1 to 7. The texts "5.0" and "2.2" are
  // not passed by the callers above, so the client must add them, and the dev tool request, which
  // takes no number, carries 0. In the events '\x00' is appended as a char, so the zero byte for
  // false is kept; as a string literal it would add nothing.
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {MT_ProxyAuthorizationRequest, RequestBody(2, {"5.0", "a", "b"}, 42)},
      {MT_ProxyAuthorizationRequest, RequestBody(1, {"5.0", "P"}, 42)},
      {MT_DirectoryEvent, Text("ev") + '\x01' + Big(42, 8)},
      {MT_DirectoryEvent, Text("") + '\x00' + Big(7, 8)},
      {MT_ProxyAuthorizationRequest, RequestBody(3, {"pm"}, 42)},
      {MT_ProxyAuthorizationRequest, RequestBody(4, {"bm"}, 42)},
      {MT_ProxyAuthorizationRequest, RequestBody(5, {"2.2", "tool"}, 0)},
      {MT_ProxyAuthorizationRequest, RequestBody(6, {"w", "x", "y", "z"}, 42)},
      {MT_ProxyAuthorizationRequest, RequestBody(7, {std::string(1500, 'c')}, 42)},
  };
  ASSERT_EQ(peer.received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(peer.received[i].type, expected[i].first) << i;
    EXPECT_EQ(peer.received[i].body, expected[i].second) << i;
  }
}

// Every way a handshake answer can be wrong closes the connection; the listener
// hears the lost connection (23) as the handshake's outcome.
TEST_F(DirectoryConnectionTest, RefusedHandshakeAnswersEndWithDisconnectRequested) {
  // Builds a fresh valid answer for each variant, so a case differs from an accepted handshake
  // answer in one respect.
  auto answer = [] { return Answer(MT_HandshakeAnswer, 0); };
  Step shortBody = answer();
  shortBody.body.pop_back();
  shortBody.body.pop_back();
  Step longBody = answer();
  longBody.body += 'x';
  Step version15 = answer();
  version15.versionWord = 15;
  Step version13 = answer();
  version13.versionWord = 13;
  Step flag = answer();
  // 0x800E is version 14, the accepted one, with the top bit set. The version is therefore right
  // and the flag alone causes the refusal.
  flag.versionWord = 0x800E;
  Step wrongKey = answer();
  wrongKey.wrongKey = true;
  Step replyTo = answer();
  replyTo.replyTo = 5;
  // 16777217 bytes, one above the 16 MiB limit; the peer changes the length field without sending
  // that much.
  Step hugeLength = Tampered(answer(), nullptr, [](std::string& f) { SetBig(f, 6, 16u * 1024 * 1024 + 1, 4); });
  // The wire edits hit the header or the byte right after it: byte 0 is the magic, bytes 6 to 9
  // the total length, byte 10 the first one past the 10-byte header. The digest case works on the
  // plain frame instead and flips a single bit, so the value is certain to change.
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"short body", shortBody},
      {"long body", longBody},
      {"a request answer", Answer(MT_ProxyAuthorizationAnswer, 0)},
      {"a refused type", Answer(11, 0)},
      {"an unknown type", Answer(99, 0)},
      {"bad magic", Tampered(answer(), nullptr, [](std::string& f) { f[0] = 'X'; })},
      {"version 15", version15},
      {"version 13", version13},
      {"handshake flag", flag},
      {"total length 33", Tampered(answer(), nullptr, [](std::string& f) { SetBig(f, 6, 33, 4); })},
      {"plain length below 39", Tampered(answer(), nullptr, [](std::string& f) { f[10] = char(30); })},
      {"wrong digest", Tampered(answer(), [](std::string& f) { f[f.size() - 13] ^= 1; }, nullptr)},
      {"wrong key", wrongKey},
      {"nonzero reply-to id", replyTo},
      {"above 16 MiB", hugeLength},
      {"closed before answering", Do(Step::Close)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), c.step, Do(Step::ReadUntilClose)});
    Client client;
    ASSERT_TRUE(client.connect(peer));
    ASSERT_TRUE(client.driveToCallbacks(1));
    // One call and no "disconnected" after it: a connection that never became ready reports its
    // loss through the handshake's outcome alone.
    EXPECT_EQ(client.recorder.calls, std::vector<std::string>{"connection 23"});
    EXPECT_FALSE(client.network.isActive());
    // When the peer closes first there is no close by the client for it to observe, so its side is
    // checked in the other cases only.
    if (c.step.kind != Step::Close) {
      EXPECT_TRUE(peer.finish()) << ::testing::PrintToString(peer.errors);
      EXPECT_TRUE(peer.clientClosed);
    }
  }
}

TEST_F(DirectoryConnectionTest, HandshakeOutcomesAcrossChunkingNoticesAndCodes) {
  // One byte per write makes the client meet the frame incomplete many times, header included,
  // before it can be handled.
  Step byteByByte = Answer(MT_HandshakeAnswer, 0);
  byteByByte.chunk = 1;
  // With 3000 characters the notice outgrows the codec's first 1024 bytes of input. It must not be
  // taken for the handshake's answer nor cause a callback.
  Step notice = Answer(MT_Notice, 4, std::string(3000, 'n'));
  Step heldNotice = notice;
  // Held back and sent together with the next frame, so a single read can bring both. The client
  // has to go on to the second frame without waiting for more input.
  heldNotice.holdForNext = true;
  struct Case {
    const char* name;
    std::vector<Step> answers;
    std::string outcome;
  } cases[] = {
      {"byte by byte", {byteByByte}, "connection 0"},
      {"a large notice first", {notice, Answer(MT_HandshakeAnswer, 0)}, "connection 0"},
      {"notice and answer in one write", {heldNotice, Answer(MT_HandshakeAnswer, 0)}, "connection 0"},
      {"refused with 35", {Answer(MT_HandshakeAnswer, 35)}, "connection 35"},
      {"code 61", {Answer(MT_HandshakeAnswer, 61)}, "connection 5"},
      {"code 0xFFFFFFFF", {Answer(MT_HandshakeAnswer, 0xFFFFFFFFu)}, "connection 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> script = {Do(Step::ReadHandshake)};
    script.insert(script.end(), c.answers.begin(), c.answers.end());
    script.push_back(Do(Step::ReadUntilClose));
    dirpeer::DirectoryTestPeer peer(script);
    Client client;
    ASSERT_TRUE(client.connect(peer));
    ASSERT_TRUE(client.driveToCallbacks(1));
    EXPECT_EQ(client.recorder.calls, std::vector<std::string>{c.outcome});
    // Code 0 leaves the connection usable. With any other code here, including 61 and 0xFFFFFFFF
    // that are both reported as 5, the client must no longer count as connected.
    EXPECT_EQ(client.network.isConnected(), c.outcome == "connection 0");
  }
}

// After the request, an answer of the wrong kind, a malformed one or a closed
// connection ends the connection without any callback.
TEST_F(DirectoryConnectionTest, BrokenAnswersToARequestCallNobody) {
  // Two extra bytes after an otherwise valid body: a body must be consumed exactly, not just start
  // well.
  Step malformed = Answer(MT_ProxyAuthorizationAnswer, 0);
  malformed.body += "zz";
  struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"an event answer", Answer(MT_DirectoryEventAnswer, 0)},
      {"a malformed answer", malformed},
      {"closed", Do(Step::Close)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(MT_HandshakeAnswer, 0), Do(Step::ReadFrame),
                                     c.step, Do(Step::ReadUntilClose)});
    Client client;
    ASSERT_TRUE(client.connect(peer));
    ASSERT_TRUE(client.driveToCallbacks(1));
    // This is an authorization request, so the event answer in the first case is a valid frame of
    // the wrong kind.
    ASSERT_TRUE(client.network.requestBuildMigrationAuthorization("b", 1));
    EXPECT_TRUE(client.driveUntil([&] { return !client.network.isActive(); }));
    // Unlike a loss during the handshake (23) or while ready ("disconnected"), a loss with a
    // request outstanding adds no call. A caller learns of it from isActive() or from process()
    // returning false.
    EXPECT_EQ(client.recorder.calls, std::vector<std::string>{"connection 0"});
    EXPECT_FALSE(client.network.process(10));
  }
}

TEST_F(DirectoryConnectionTest, LostWhileReadyAndRefusedSends) {
  // The peer closes with no request outstanding, which is the state where a loss is heard as
  // "disconnected".
  dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(MT_HandshakeAnswer, 0), Do(Step::Close)});
  Client client;
  Recorder second;
  // Needed although this recorder is not part of a Client: its connection callback uses the
  // pointer.
  second.network = &client.network;
  EXPECT_TRUE(client.network.addListener(&second));
  EXPECT_FALSE(client.network.addListener(&second));
  EXPECT_FALSE(client.network.sendDirectoryEvent("early", true, 1)) << "not ready";
  ASSERT_TRUE(client.connect(peer));
  ASSERT_TRUE(client.driveToCallbacks(1));
  // A single entry also shows that the refused second registration did not make the listener hear
  // things twice.
  EXPECT_EQ(second.calls, std::vector<std::string>{"connection 0"});
  // Taken off before the loss is waited for; removing it again returns false, as with a listener
  // that is not registered.
  EXPECT_TRUE(client.network.removeListener(&second));
  EXPECT_FALSE(client.network.removeListener(&second));
  EXPECT_TRUE(client.driveToCallbacks(2));
  EXPECT_EQ(client.recorder.calls, (std::vector<std::string>{"connection 0", "disconnected"}));
}

// A peer that resets the connection before the handshake went out: the send
// fails (and must not raise SIGPIPE), the handshake's outcome is 23.
TEST_F(DirectoryConnectionTest, ResetBeforeTheHandshakeIsSent) {
  // The gate holds the peer still, so the reset cannot come before the client has composed its
  // handshake.
  dirpeer::DirectoryTestPeer peer({Do(Step::Gate), Do(Step::Reset)});
  Client client;
  ASSERT_TRUE(client.connect(peer));
  // Composed but not yet sent.
  ASSERT_TRUE(client.driveUntil([&] { return client.network.isAwaitingAnswer(); }));
  // finish() comes before the client is driven again, so the reset has already happened when the
  // client tries to send.
  peer.open();
  ASSERT_TRUE(peer.finish());
  ASSERT_TRUE(client.driveToCallbacks(1));
  EXPECT_EQ(client.recorder.calls, std::vector<std::string>{"connection 23"});
}

TEST_F(DirectoryConnectionTest, ConnectFailures) {
  zqtest::CapturingLog log;
  {
    Client client;
    // Connecting to a closed port still returns true; the refusal arrives later as a callback with
    // 30.
    ASSERT_TRUE(client.network.connectToHost("127.0.0.1", dirpeer::ClosedPort(), 1000, true));
    ASSERT_TRUE(client.driveToCallbacks(1));
    EXPECT_EQ(client.recorder.calls, std::vector<std::string>{"connection 30"});
  }
  {
    Client client;
    // Names under .invalid are reserved and never resolve. A failed lookup also returns true: the
    // warning is logged at once, and 31 is heard by the time the next process() returns. That call
    // still returns true, and the one after it returns false.
    ASSERT_TRUE(client.network.connectToHost("no-such-host.invalid", 4000, 1000, false));
    EXPECT_TRUE(log.has(vk::vkLogWarning, "DirectoryClientNetwork, Fail to retrieve host address no-such-host.invalid"));
    EXPECT_TRUE(client.network.process(10));
    EXPECT_EQ(client.recorder.calls, std::vector<std::string>{"connection 31"});
    EXPECT_FALSE(client.network.isActive());
    EXPECT_EQ(client.network.connectedAddress(), "");
    EXPECT_FALSE(client.network.process(10)) << "idle";
  }
  {
    // The first address refuses, the second connects: only the handshake is heard of.
    dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(MT_HandshakeAnswer, 0),
                                     Do(Step::ReadUntilClose)});
    Client client;
    // The addresses are tried in order, and a refusal is reported only when none is left.
    // Otherwise "connection 30" would precede the success.
    ASSERT_TRUE(client.network.connectToAddresses(
        {vk::IpAddress("127.0.0.1", dirpeer::ClosedPort()), vk::IpAddress("127.0.0.1", peer.port())}, 1000, false));
    ASSERT_TRUE(client.driveToCallbacks(1));
    EXPECT_EQ(client.recorder.calls, std::vector<std::string>{"connection 0"});
    EXPECT_EQ(client.network.connectedAddress(), "127.0.0.1");
  }
}

TEST_F(DirectoryConnectionTest, ConnectTimeoutOnTheTestClock) {
  zqtest::CapturingLog log;
  dirpeer::BlackHoleListener hole;
  Client client;
  ASSERT_TRUE(client.network.connectToHost("127.0.0.1", hole.port(), 1000, true));
  // Two rounds with no waiting show that a pending attempt is neither reported nor dropped before
  // its time is up.
  EXPECT_TRUE(client.network.process(0));
  EXPECT_TRUE(client.network.process(0));
  EXPECT_TRUE(client.recorder.calls.empty());
  // One millisecond past the 1000 given above, on the test clock, so the timeout is reached
  // without real waiting.
  zqtest::AdvanceClockForTests(1001);
  EXPECT_TRUE(client.network.process(0));
  EXPECT_EQ(client.recorder.calls, std::vector<std::string>{"connection 32"});
  EXPECT_TRUE(log.hasPrefix(vk::vkLogWarning, "DirectoryClient timeout while connecting to host 127.0.0.1"));
}

TEST_F(DirectoryConnectionTest, MissingKeySettingLogsOneCriticalLine) {
  // Replaces the fixture's setting for this test. As a local it is destroyed before the fixture's
  // own, so the two are undone in reverse order.
  dirpeer::KeySetting missing("", false);
  zqtest::CapturingLog log;
  dirpeer::DirectoryTestPeer peer({Do(Step::ReadUntilClose)});
  Client client;
  // Connecting succeeds without a key, which is first needed when the handshake is composed. That
  // failure ends the connection with no callback, not even 23.
  ASSERT_TRUE(client.connect(peer));
  EXPECT_TRUE(client.driveUntil([&] { return !client.network.isActive(); }));
  EXPECT_TRUE(client.recorder.calls.empty());
  EXPECT_EQ(log.texts(vk::vkLogCritical).size(), 1u);
  EXPECT_TRUE(peer.finish());
}

// A listener that resets the codec while its frame is being handled: the frame
// counts as a reset (ParseCodecReset), which closes the connection.
TEST_F(DirectoryConnectionTest, ACodecResetInsideAHandlerClosesTheConnection) {
  // The base is called first, so the result is recorded before the codec is reset under the frame
  // still being handled.
  struct Resetting : Recorder {
    void onConnectionResult(const DirectoryResult& result) override {
      Recorder::onConnectionResult(result);
      network->connection().codec.reset();
    }
  };
  dirpeer::DirectoryTestPeer peer({Do(Step::ReadHandshake), Answer(MT_HandshakeAnswer, 0), Do(Step::ReadUntilClose)});
  // Built by hand because Client always registers a plain Recorder.
  DirectoryClientNetwork network("VelqoraMorvantaProxy", 1, 2, "2.2.6.8818");
  Resetting listener;
  listener.network = &network;
  network.addListener(&listener);
  ASSERT_TRUE(network.connectToHost("127.0.0.1", peer.port(), 1000, false));
  // The loop stops at the first recorded call, so "disconnected" has to come from the same
  // process() call that delivered "connection 0".
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listener.calls.empty() && std::chrono::steady_clock::now() < end) network.process(10);
  // Ready when the frame ended, so the close is heard as a lost connection.
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"connection 0", "disconnected"}));
  EXPECT_FALSE(network.isActive());
  EXPECT_TRUE(peer.finish());
  EXPECT_TRUE(peer.clientClosed);
}
