/*
 * Checks how a listening connection hands PostgreSQL notifications to its registered callbacks.
 * Every test gets a scratch database and two connections to it: one registers callbacks and polls,
 * the other sends through pg_notify. The callbacks append to a Received vector passed as their
 * user pointer, so delivery is judged by the size and contents of that vector. A notification is
 * delivered while the listener is polled, so each check on a vector comes after a call to Poll.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "PgTestSupport.h"
#include "common/WaitFor.h"
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"

using vkPgDb::vkPostgreConnection;
using PT = vkPgDb::vkPostgreSynchronousBinaryQuery::ParamType;

namespace {

const char* const kChannel = "ProxyDbChangeChannel";

typedef std::vector<std::pair<std::string, std::string>> Received;

// The strings are copied into the vector, so the two pointers need to be valid only during the
// call. The vector behind user must outlive the registration.
void Record(const char* channel, const char* payload, void* user) {
  static_cast<Received*>(user)->emplace_back(channel, payload);
}
// Does the same as Record but has an address of its own, so both can be registered on one channel
// and removed one at a time.
void RecordToo(const char* channel, const char* payload, void* user) { Record(channel, payload, user); }

bool Notify(vkPostgreConnection& sender, const std::string& channel, const std::string& payload) {
  vkPgDb::vkPostgreSynchronousBinaryQuery query(sender);
  query.setStatement("SELECT pg_notify($1, $2)", {PT::Text, PT::Text});
  query.setParameterValueAsText(1, channel);
  query.setParameterValueAsText(2, payload);
  return query.exec();
}

// Polls until `received` holds `count` entries or `ms` have passed.
void Poll(vkPostgreConnection& listener, const Received& received, size_t count, int ms) {
  // The outcome of the wait is not checked here, so running out of time is no failure. That lets
  // callers also wait for an entry that must not come.
  zqtest::WaitFor([&] {
    EXPECT_GE(listener.checkForNotify(), 0) << listener.getLastError();
    return received.size() >= count;
  }, ms, 10);
}

// A failed query gives -1, which keeps it apart from a connection that listens to 0 channels.
int ListeningChannels(vkPostgreConnection& connection) {
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  return query.execSynchronous("SELECT pg_listening_channels()") ? query.getResult().getRowCount() : -1;
}

class PgNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    ASSERT_TRUE(database.created());
    ASSERT_TRUE(listener.open()) << listener.getLastError();
    ASSERT_TRUE(sender.open()) << sender.getLastError();
  }

  // Declared before the connections because their initializers use its name. Members are destroyed
  // in reverse order, so both connections are gone before the database is dropped.
  vkpgtest::ScratchDatabase database{"vkpg_notify"};
  vkPostgreConnection listener{vkpgtest::Parameters(database.name())};
  vkPostgreConnection sender{vkpgtest::Parameters(database.name())};
};

TEST_F(PgNotify, NotificationReachesOnlyTheCallbackOfItsExactChannel) {
  Received mixed, lower;
  ASSERT_TRUE(listener.registerNotifyCallback(kChannel, Record, &mixed)) << listener.getLastError();
  ASSERT_TRUE(listener.registerNotifyCallback(kChannel, Record, &mixed)) << "a repeat is kept once";
  // Differs from kChannel in case only. A channel name folded to lower case on its way to the
  // server would land here.
  ASSERT_TRUE(listener.registerNotifyCallback("proxydbchangechannel", Record, &lower));

  const std::string payload = "I_Bui it's \"q\" ü";
  ASSERT_TRUE(Notify(sender, kChannel, payload));
  // A statement of the listener's own may read the notification first; it waits in
  // libpq until checkForNotify.
  vkPgDb::vkPostgreSynchronousGenericQuery busy(listener);
  ASSERT_TRUE(busy.execSynchronous("SELECT pg_sleep(0.05)"));
  Poll(listener, mixed, 1, 5000);
  // Asks for a second entry that must not exist, so it normally runs the full 200 ms. A double
  // delivery from the repeated registration would show up in that time.
  Poll(listener, mixed, 2, 200);

  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].first, kChannel);
  EXPECT_EQ(mixed[0].second, payload);
  EXPECT_TRUE(lower.empty());
}

TEST_F(PgNotify, LastUnregisterStopsListening) {
  Received first, second;
  ASSERT_TRUE(listener.registerNotifyCallback(kChannel, Record, &first));
  ASSERT_TRUE(listener.registerNotifyCallback(kChannel, RecordToo, &second));

  EXPECT_TRUE(listener.unregisterNotifyCallback(kChannel, Record));
  // One callback is left on the channel, so the connection must still be listening on the server.
  EXPECT_EQ(ListeningChannels(listener), 1);
  ASSERT_TRUE(Notify(sender, kChannel, "U_Bui"));
  Poll(listener, second, 1, 5000);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_TRUE(first.empty());

  EXPECT_TRUE(listener.unregisterNotifyCallback(kChannel, RecordToo));
  EXPECT_EQ(ListeningChannels(listener), 0);
  ASSERT_TRUE(Notify(sender, kChannel, "D_Bui"));
  // The vector already holds one entry. Waiting for two gives a wrongly delivered notification 300
  // ms to arrive.
  Poll(listener, second, 2, 300);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_FALSE(listener.unregisterNotifyCallback(kChannel, RecordToo));

  // Never opened, so registering fails and polling gives -1, the value that Poll treats as an
  // error.
  vkPostgreConnection closed;
  EXPECT_FALSE(closed.registerNotifyCallback(kChannel, Record, &first));
  EXPECT_EQ(closed.checkForNotify(), -1);
}

}  // namespace
