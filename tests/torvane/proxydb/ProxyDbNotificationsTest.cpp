/*
 * Checks how database notifications become flag bits that a ProxyDb object hands to its caller. A
 * change made through exec() in another session is announced on a channel,
 * clearAndUpdateNotificationFlags() makes it visible in the listening object, and
 * isNotificationFlagSet() reads a bit and marks it for clearing at the next update. The tests
 * therefore keep a strict order: empty the flags, change something, wait for delivery, then test
 * bits.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProxyDbFixture.h"
#include "common/CapturingLog.h"

namespace proxydbtest {
namespace {

using namespace zq::proxy;

const int kAllBits = SourcesChanged | EventPosted | BuildDeleted | DirectoryUrlAdded | BuildInserted | BuildUpdated;

// Changes come from other sessions (PgExec opens its own connection), as the
// Directory's and other daemons' changes do.
class NotificationsTest : public ProxyDbTest {
 protected:
  // An open, listening object with no bit set.
  std::unique_ptr<ProxyDb> listening() {
    std::unique_ptr<ProxyDb> proxy = openProxy();
    if (!proxy) return nullptr;
    proxy->registerCallbacks();
    settle(*proxy);
    return proxy;
  }
  // Two updates are needed: the first brings pending bits into view, the test of ~0 marks them all
  // as read, and the second update clears them. Without the first, bits still pending would only
  // appear at the end.
  static void settle(ProxyDb& proxy) {
    proxy.clearAndUpdateNotificationFlags();
    proxy.isNotificationFlagSet(~0);
    proxy.clearAndUpdateNotificationFlags();
  }
  // Notifications arrive in commit order: once a marker sent after a change has been
  // delivered, so has every notification of the change.
  bool deliverAll(ProxyDb& proxy, zqtest::CapturingLog& log) {
    const std::string marker = "Marker_" + std::to_string(++mMarkers);
    if (!exec("NOTIFY \"ProxyDbChangeChannel\", '" + marker + "'")) return false;
    const std::string line = "Unknown notification argument (" + marker + ") for channel ProxyDbChangeChannel";
    // Polling may run the update many times. No bit is lost by that, since nothing is tested in
    // between and untested bits stay. The log must be capturing before the call, as the marker
    // shows up only there.
    return zqtest::WaitFor([&] {
      proxy.clearAndUpdateNotificationFlags();
      return log.has(vk::vkLogCritical, line);
    }, 5000);
  }
  // The bits set now, each tested (so cleared at the next update).
  static int bitsSet(ProxyDb& proxy) {
    int bits = 0;
    // Relies on BuildUpdated being the highest bit; a higher one would be skipped here.
    for (int bit = 1; bit <= BuildUpdated; bit <<= 1)
      if (proxy.isNotificationFlagSet(bit)) bits |= bit;
    return bits;
  }

  // Makes each marker text new within a test, so that the log line of an earlier marker cannot end
  // a later wait.
  int mMarkers = 0;
};

TEST_F(NotificationsTest, FlagWordsAcrossConstructionOpenAndClose) {
  ASSERT_TRUE(createProxy(DynamicRole));
  // Built directly instead of through openProxy(), so that the flags can be read before there is a
  // connection.
  ProxyDb proxy(mParameters, ProxyDb::AllProxies());
  EXPECT_FALSE(proxy.isNotificationFlagSet(~0));  // all 0 after construction

  ASSERT_TRUE(proxy.openProxyConnection());
  for (int bit = 1; bit <= BuildUpdated; bit <<= 1) EXPECT_TRUE(proxy.isNotificationFlagSet(bit)) << bit;
  proxy.registerCallbacks();

  // A tested bit is cleared at the next update; an untested one stays.
  proxy.clearAndUpdateNotificationFlags();
  // All bits were tested before the update, yet this one is expected again: opening or registering
  // has left it pending as well, and the update brings pending bits in while it drops the tested
  // ones.
  EXPECT_TRUE(proxy.isNotificationFlagSet(DirectoryUrlAdded));
  for (int i = 0; i < 3; ++i) proxy.clearAndUpdateNotificationFlags();
  EXPECT_FALSE(proxy.isNotificationFlagSet(DirectoryUrlAdded));
  EXPECT_TRUE(proxy.isNotificationFlagSet(BuildInserted));

  // Closing keeps the words; without a connection the update leaves them alone.
  proxy.closeProxyConnection();
  EXPECT_TRUE(proxy.isNotificationFlagSet(SourcesChanged));
  proxy.clearAndUpdateNotificationFlags();
  // On an open connection the test before the update would have cleared this bit.
  EXPECT_TRUE(proxy.isNotificationFlagSet(SourcesChanged));
  EXPECT_FALSE(proxy.isNotificationFlagSet(DirectoryUrlAdded));

  // Marks of the owner show at the next update.
  ASSERT_TRUE(proxy.openProxyConnection());
  settle(proxy);
  proxy.setDbHasChangedFlag(EventPosted);
  // The mark is still pending here. Testing the bit too early must not use it up: the following
  // update has to show it all the same.
  EXPECT_FALSE(proxy.isNotificationFlagSet(EventPosted));
  proxy.clearAndUpdateNotificationFlags();
  EXPECT_TRUE(proxy.isNotificationFlagSet(EventPosted));
  EXPECT_FALSE(proxy.isNotificationFlagSet(kAllBits & ~EventPosted));
}

// What the schema announces for changes made by another session.
TEST_F(NotificationsTest, ChangesOfOtherSessionsSetTheirBits) {
  ASSERT_TRUE(createProxy(DynamicRole));
  const std::string source =
      "INSERT INTO \"ProxyAdministration\".\"Sources\" (directoryid, url, pgport, pglogin, pgpwdciphered, projectid, "
      "validuntil) VALUES ('dir', 'host', 5432, 'login', '\\x01', 'project', now()), "
      "('dir', 'host2', 5432, 'login', '\\x01', 'project', now())";
  // The bits are the exact set expected; 0 stands for a change that must stay unannounced.
  struct Case {
    const char* name;
    std::string sql;
    int bits;
  };
  // The cases run in this order on one database: the source and build updates work on rows that
  // earlier cases inserted, and the unannounced column change would prove little on an empty
  // table.
  const std::vector<Case> cases = {
      {"event posted", "INSERT INTO \"ProxyAdministration\".\"Events\" (eventdata) VALUES ('e')", EventPosted},
      {"sources inserted", source, SourcesChanged},
      {"two sources changed", "UPDATE \"ProxyAdministration\".\"Sources\" SET pgport=5433", SourcesChanged},
      {"source column that is not announced",
       "UPDATE \"ProxyAdministration\".\"Sources\" SET issourcevalid=true, validuntil=now(), elasticsearchport=9, "
       "fileserverpath='/f', isassetandprojectdb=true",
       0},
      {"sources deleted", "DELETE FROM \"ProxyAdministration\".\"Sources\"", SourcesChanged},
      {"directory row updated", "UPDATE \"ProxyAdministration\".\"DirectoryUrl\" SET directoryurl='dir:1', proxyid=4", 0},
      {"directory row deleted", "DELETE FROM \"ProxyAdministration\".\"DirectoryUrl\"", 0},
      {"directory row inserted", "INSERT INTO \"ProxyAdministration\".\"DirectoryUrl\" (directoryurl) VALUES ('d:2')",
       DirectoryUrlAdded},
      {"builds inserted",
       "INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid, sourcedescriptor) VALUES ('{1}', 's');"
       "INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid, sourcedescriptor) VALUES ('{2}', 's')",
       BuildInserted},
      {"builds updated", "UPDATE \"ProxyAdministration\".\"Builds\" SET status=2", BuildUpdated},
      {"builds deleted", "DELETE FROM \"ProxyAdministration\".\"Builds\"", BuildDeleted},
      // A rule's NOTIFY is sent even when no row matched.
      {"update matching nothing", "UPDATE \"ProxyAdministration\".\"Builds\" SET status=3 WHERE false", BuildUpdated},
  };
  std::unique_ptr<ProxyDb> proxy = listening();
  ASSERT_TRUE(proxy);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zqtest::CapturingLog log;
    ASSERT_TRUE(exec(c.sql));
    // For a case expecting 0 this wait matters most: with the marker delivered, a missing bit
    // means that none was sent, not that it is late.
    ASSERT_TRUE(deliverAll(*proxy, log));
    EXPECT_EQ(bitsSet(*proxy), c.bits);
    proxy->clearAndUpdateNotificationFlags();
    EXPECT_EQ(bitsSet(*proxy), 0);
  }
}

TEST_F(NotificationsTest, OneTestOfSeveralBitsConsumesThemAll) {
  ASSERT_TRUE(createProxy(StaticRole));
  std::unique_ptr<ProxyDb> proxy = listening();
  ASSERT_TRUE(proxy);
  zqtest::CapturingLog log;
  ASSERT_TRUE(exec("INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid) VALUES ('{1}')"));
  ASSERT_TRUE(exec("UPDATE \"ProxyAdministration\".\"Builds\" SET status=1"));
  ASSERT_TRUE(deliverAll(*proxy, log));
  // A single call with both bits marks both as tested, so the next update drops both.
  EXPECT_TRUE(proxy->isNotificationFlagSet(BuildInserted | BuildUpdated));
  proxy->clearAndUpdateNotificationFlags();
  EXPECT_FALSE(proxy->isNotificationFlagSet(BuildInserted));
  EXPECT_FALSE(proxy->isNotificationFlagSet(BuildUpdated));
}

TEST_F(NotificationsTest, UnknownPayloadsAndChannelsAreLoggedAndIgnored) {
  ASSERT_TRUE(createProxy(DynamicRole));
  std::unique_ptr<ProxyDb> proxy = listening();
  ASSERT_TRUE(proxy);
  zqtest::CapturingLog log;
  // The second payload differs from I_Bui, used below, by case alone: payloads are matched with
  // regard to case.
  ASSERT_TRUE(exec("NOTIFY \"ProxyDbChangeChannel\", 'D_BuildStatus'; NOTIFY \"ProxyDbChangeChannel\", 'i_bui'"));
  ASSERT_TRUE(deliverAll(*proxy, log));
  EXPECT_TRUE(log.has(vk::vkLogCritical, "Unknown notification argument (D_BuildStatus) for channel ProxyDbChangeChannel"));
  EXPECT_TRUE(log.has(vk::vkLogCritical, "Unknown notification argument (i_bui) for channel ProxyDbChangeChannel"));
  EXPECT_EQ(bitsSet(*proxy), 0);

  log.clear();
  // Calls the callback directly, with the object as its last argument. The payload does not matter
  // here: the channel is refused, with one debug entry instead of a critical one.
  ProxyDb::PgNotifyCallback("OtherChannel", "I_Bui", proxy.get());
  const std::vector<zqtest::CapturingLog::Entry> entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Unknown notification channel : OtherChannel");
  EXPECT_EQ(entries[0].level, vk::vkLogDebug);
  EXPECT_EQ(entries[0].category, "");
  proxy->clearAndUpdateNotificationFlags();
  EXPECT_EQ(bitsSet(*proxy), 0);
}

// The rules on "Builds" exist in every role's schema.
TEST_P(ProxyDbRoleTest, BuildRulesAnnounceEveryChange) {
  ASSERT_TRUE(createProxy(GetParam()));
  const std::string descriptor = GetParam() == DynamicRole ? "'src'" : "''";
  std::unique_ptr<ProxyDb> proxy = openProxy();
  ASSERT_TRUE(proxy);
  proxy->registerCallbacks();
  const std::pair<std::string, int> changes[] = {
      {"INSERT INTO \"ProxyAdministration\".\"Builds\" (dbnameorbuildid, sourcedescriptor) VALUES ('{b}', " +
           descriptor + ")",
       BuildInserted},
      {"UPDATE \"ProxyAdministration\".\"Builds\" SET status=5", BuildUpdated},
      {"DELETE FROM \"ProxyAdministration\".\"Builds\"", BuildDeleted},
  };
  for (const auto& change : changes) {
    // Consume everything, make the change, wait for its bit.
    proxy->clearAndUpdateNotificationFlags();
    proxy->isNotificationFlagSet(~0);
    proxy->clearAndUpdateNotificationFlags();
    ASSERT_TRUE(exec(change.first));
    // No marker is used, so this shows that the expected bit arrives but not that the others stay
    // unset.
    EXPECT_TRUE(zqtest::WaitFor([&] {
      proxy->clearAndUpdateNotificationFlags();
      return proxy->isNotificationFlagSet(change.second);
    }, 5000)) << change.first;
  }
}
PROXYDB_FOR_EVERY_ROLE(ProxyDbRoleTest);

}  // namespace
}  // namespace proxydbtest
