/*
 * Checks lending and handing back of connections through the pool. lockConnection gives out an
 * idle connection with equal parameters or, if allowed, opens one, and unlockConnection makes it
 * idle again. The tests tell connections apart by pointer or by server process id, and use Scalar
 * to ask the server what state a borrower finds. They also cover a server session that died while
 * idle, a refused login and several threads borrowing at once.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PgTestSupport.h"
#include "vkpg/vkPostgreConnectionPool.h"

using vkPgDb::vkPostgreConnection;
using vkPgDb::vkPostgreConnectionPool;

namespace {

// A failure comes back as marked text with the server's message, so a comparison with the expected
// value fails and prints the reason.
std::string Scalar(vkPostgreConnection& connection, const std::string& sql) {
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  if (!query.execSynchronous(sql)) return "<failed> " + query.getLastErrorMsg();
  return query.getResult().getValueAsText(0, 0);
}

void Ignore(const char*, const char*, void*) {}

TEST(PgPool, LockReusesHandedBackConnectionsOfEqualParametersOnly) {
  ZQ_NEED_PG();
  vkPostgreConnectionPool pool;
  const vkPgDb::vkPostgreConnectionParameters parameters = vkpgtest::Parameters();
  std::string error;
  // Starts as true so that the check after the call proves that lockConnection wrote false to it.
  bool libraryFlag = true;

  vkPostgreConnection* first = pool.lockConnection(parameters, true, &error, &libraryFlag);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_FALSE(libraryFlag);
  EXPECT_TRUE(first->isOpen());
  EXPECT_EQ(first->getConnectionPool(), &pool);
  vkPostgreConnection* second = pool.lockConnection(parameters, true, &error, nullptr);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_NE(second, first) << "a lent connection is not lent twice";

  EXPECT_TRUE(pool.unlockConnection(first));
  EXPECT_FALSE(pool.unlockConnection(first)) << "already handed back";
  // The second connection is still lent, so the first is the only idle one and must come back as
  // the same pointer.
  EXPECT_EQ(pool.lockConnection(parameters, true, &error, nullptr), first);

  vkPgDb::vkPostgreConnectionParameters other = parameters;
  // The application name alone is enough to make the parameters unequal.
  other.setApplicationName("vkpg_test_other");
  // The false forbids opening a new connection. With both connections lent, the result is null and
  // the reason goes to error.
  EXPECT_EQ(pool.lockConnection(other, false, &error, nullptr), nullptr) << "nothing idle, nothing opened";
  EXPECT_FALSE(error.empty());
  // Makes one connection idle before the next request, so that the pool has a candidate it must
  // pass over because its parameters differ.
  EXPECT_TRUE(pool.unlockConnection(second));
  vkPostgreConnection* third = pool.lockConnection(other, true, &error, nullptr);
  ASSERT_NE(third, nullptr) << error;
  EXPECT_NE(third, second) << "the idle connection has other parameters";
  EXPECT_EQ(Scalar(*third, "SELECT current_setting('application_name')"), "vkpg_test_other");

  // Opened by nobody and unknown to the pool, so handing it back must be refused, just like a null
  // pointer.
  vkPostgreConnection own(parameters);
  EXPECT_FALSE(pool.unlockConnection(&own));
  EXPECT_FALSE(pool.unlockConnection(nullptr));
  EXPECT_TRUE(pool.unlockConnection(first));
  EXPECT_TRUE(pool.unlockConnection(third));
  // The second connection has been idle since its hand-back above, so together with the first and
  // third that makes 3.
  EXPECT_EQ(pool.getIdleCount(), 3u);
}

TEST(PgPool, HandBackGivesTheNextBorrowerAFreshSession) {
  ZQ_NEED_PG();
  vkPostgreConnectionPool pool;
  const vkPgDb::vkPostgreConnectionParameters parameters = vkpgtest::Parameters();
  std::string error;
  vkPostgreConnection* connection = pool.lockConnection(parameters, true, &error, nullptr);
  ASSERT_NE(connection, nullptr) << error;
  ASSERT_TRUE(connection->registerNotifyCallback("ProxyDbChangeChannel", Ignore, nullptr));
  vkPgDb::vkPostgreSynchronousGenericQuery query(*connection);
  // Leaves a changed setting, a temporary table and an open transaction behind, on top of the
  // channel registered above. The text has no COMMIT, so the connection is handed back in the
  // middle of the transaction.
  ASSERT_TRUE(query.execSynchronous(
      "SET application_name = 'changed'; CREATE TEMP TABLE pool_tmp(a int); BEGIN; INSERT INTO pool_tmp VALUES (1)"))
      << query.getLastErrorMsg();
  ASSERT_TRUE(pool.unlockConnection(connection));

  vkPostgreConnection* again = pool.lockConnection(parameters, true, &error, nullptr);
  // The same object must come back, so that the checks below look at the connection that was
  // changed and not at another one.
  ASSERT_EQ(again, connection);
  EXPECT_EQ(Scalar(*again, "SELECT count(*) FROM pg_listening_channels()"), "0");
  EXPECT_EQ(Scalar(*again, "SELECT to_regclass('pg_temp.pool_tmp') IS NULL"), "t");
  EXPECT_EQ(Scalar(*again, "SELECT current_setting('application_name')"), "vkpg_test");
  EXPECT_EQ(Scalar(*again, "SHOW client_encoding"), "UTF8");
  // The list of callbacks lives on the client. The count of 0 channels above speaks for the server
  // only, so this is checked separately.
  EXPECT_FALSE(again->unregisterNotifyCallback("ProxyDbChangeChannel", Ignore)) << "callbacks were dropped";
  pool.unlockConnection(again);
}

TEST(PgPool, IdleConnectionThatLostItsServerIsReplaced) {
  ZQ_NEED_PG();
  vkPostgreConnectionPool pool;
  const vkPgDb::vkPostgreConnectionParameters parameters = vkpgtest::Parameters();
  std::string error;
  vkPostgreConnection* connection = pool.lockConnection(parameters, true, &error, nullptr);
  ASSERT_NE(connection, nullptr) << error;
  // The process id names the server session. It is compared instead of the pointer, which says
  // nothing about the session behind it.
  const std::string pid = Scalar(*connection, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pool.unlockConnection(connection));

  vkPostgreConnection killer(parameters);
  ASSERT_TRUE(killer.open()) << killer.getLastError();
  // Ends the idle session from another connection, so the pool has to find out by itself when it
  // next lends.
  EXPECT_EQ(Scalar(killer, "SELECT pg_terminate_backend(" + pid + ")"), "t");

  vkPostgreConnection* replacement = pool.lockConnection(parameters, true, &error, nullptr);
  ASSERT_NE(replacement, nullptr) << error;
  const std::string newPid = Scalar(*replacement, "SELECT pg_backend_pid()");
  EXPECT_FALSE(newPid.empty());
  // Scalar returns its failure text as an ordinary string, which would also differ from the old
  // id. Only a string of digits makes the next comparison mean a new session.
  EXPECT_EQ(newPid.find_first_not_of("0123456789"), std::string::npos) << newPid;
  EXPECT_NE(newPid, pid);
  pool.unlockConnection(replacement);
  EXPECT_EQ(pool.getIdleCount(), 1u);
}

TEST(PgPool, WrongPasswordGivesNoConnectionAndAnErrorWithoutThePassword) {
  ZQ_NEED_PG();
  const std::string password = "Wrong-Pass-7731";
  vkPgDb::vkPostgreConnectionParameters parameters = vkpgtest::Parameters();
  parameters.setPassword(password);

  vkPostgreConnectionPool pool;
  std::string error;
  bool libraryFlag = true;
  EXPECT_EQ(pool.lockConnection(parameters, true, &error, &libraryFlag), nullptr);
  EXPECT_FALSE(libraryFlag);
  // Relies on the server asking this user for a password. With trust authentication the login
  // would succeed and the test would fail.
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_EQ(error.find(password), std::string::npos) << error;
  EXPECT_EQ(pool.getIdleCount(), 0u);

  vkPostgreConnection connection(parameters);
  EXPECT_FALSE(connection.open());
  EXPECT_FALSE(connection.getLastError().empty());
  EXPECT_EQ(connection.getLastError().find(password), std::string::npos) << connection.getLastError();
}

TEST(PgPool, ThreadsNeverShareALentConnection) {
  ZQ_NEED_PG();
  // Six threads borrow from a pool built with 4. No request may fail, and at the end at most 4
  // connections may be idle.
  vkPostgreConnectionPool pool(4);
  const vkPgDb::vkPostgreConnectionParameters parameters = vkpgtest::Parameters();
  std::mutex mutex;
  std::set<vkPostgreConnection*> lent;
  std::vector<std::string> failures;
  // Takes the mutex itself, so it must not be called with the mutex held, since std::mutex cannot
  // be locked twice by one thread. The check for double lending below therefore adds to failures
  // directly.
  auto fail = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(text);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        std::string error;
        vkPostgreConnection* connection = pool.lockConnection(parameters, true, &error, nullptr);
        // Ends this thread's whole loop, as there is no connection to go on with.
        if (!connection) return fail("lock: " + error);
        {
          std::lock_guard<std::mutex> lock(mutex);
          // The insert reports false when the pointer is already in the set, which means another
          // thread holds the same connection at this moment.
          if (!lent.insert(connection).second) failures.push_back("lent twice");
        }
        if (Scalar(*connection, "SELECT 1") != "1") fail("query");
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Must come before the hand-back. Once unlocked, the connection may go to another thread
          // at once, whose insert would find the old entry and report a double lending that never
          // happened.
          lent.erase(connection);
        }
        if (!pool.unlockConnection(connection)) fail("unlock");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector. After the joins no thread writes to it, so no lock is needed.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(pool.getIdleCount(), 1u);
  EXPECT_LE(pool.getIdleCount(), 4u);
}

}  // namespace
