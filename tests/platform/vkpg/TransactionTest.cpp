/*
 * Exercises the transaction guard, ExecStatement and the connection handle against a live server.
 * The fixture builds a scratch database with two sessions: the worker runs statements inside or
 * outside a vkPostgreTransaction, and the observer counts rows from its own session, so it sees a
 * change only once the server has committed it. The last test leaves the fixture and follows
 * connections between a pool, its handles and the server.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PgTestSupport.h"
#include "common/WaitFor.h"
#include "vkpg/vkPostgreConnectionHandle.h"
#include "vkpg/vkPostgreConnectionPool.h"
#include "vkpg/vkPostgreStatement.h"
#include "vkpg/vkPostgreTransaction.h"

using vkPgDb::ExecStatement;
using vkPgDb::vkPostgreConnection;
using vkPgDb::vkPostgreTransaction;
using P = vkPgDb::vkPostgreParameter;

namespace {

// A worker session that changes rows and an observer session that sees only what
// was committed.
class PgTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ZQ_NEED_PG();
    ASSERT_TRUE(database.created());
    ASSERT_TRUE(worker.open()) << worker.getLastError();
    ASSERT_TRUE(observer.open()) << observer.getLastError();
    // The CHECK on t makes a single statement fail at once, while the deferred UNIQUE on d lets a
    // duplicate through until COMMIT, which gives the tests both kinds of failure.
    ASSERT_TRUE(ExecStatement(worker,
                              "CREATE TABLE t(a int PRIMARY KEY, b int CHECK (b >= 0));"
                              "CREATE TABLE d(a int UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  }

  // The observer's count of committed rows.
  std::string committed(const char* table = "t") {
    // The table name is joined into the text because SQL parameters can't stand for table names. A
    // failed count gives text that equals no number, so a comparison fails and shows the error.
    const vkPgDb::vkPostgreStatementResult run = ExecStatement(observer, std::string("SELECT count(*) FROM ") + table);
    return run ? run.rows.getValueAsText(0, 0) : "<failed> " + run.error;
  }
  bool insert(int a, int b = 0) {
    return bool(ExecStatement(worker, "INSERT INTO t VALUES ($1, $2)", {P::Int4(a), P::Int4(b)}));
  }
  // The worker is out of any transaction and answers.
  bool idleAndUsable() {
    // now() is the start of the transaction and statement_timestamp() the start of the statement.
    // They are equal when the SELECT begins its own transaction, differ when an earlier BEGIN is
    // still open, and in an aborted transaction the SELECT itself fails.
    const vkPgDb::vkPostgreStatementResult run = ExecStatement(worker, "SELECT now() = statement_timestamp()");
    return run && run.rows.getValueAsBool(0, 0);
  }

  // Declared before the sessions because they take its name on construction; members are destroyed
  // in reverse, so both connections go before the database does.
  vkpgtest::ScratchDatabase database{"vkpg_transaction"};
  vkPostgreConnection worker{vkpgtest::Parameters(database.name())};
  vkPostgreConnection observer{vkpgtest::Parameters(database.name())};
};

TEST_F(PgTransaction, WorkBecomesVisibleOnlyOnCommit) {
  enum End { Commit, Rollback, ScopeEnd };
  const struct {
    End end;
    const char* expected;
  } cases[] = {{Commit, "2"}, {Rollback, "0"}, {ScopeEnd, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    ASSERT_TRUE(ExecStatement(worker, "TRUNCATE t"));
    {
      vkPostgreTransaction transaction(worker);
      ASSERT_TRUE(transaction.isActive()) << transaction.getLastErrorMsg();
      ASSERT_TRUE(insert(1));
      ASSERT_TRUE(insert(2));
      EXPECT_EQ(committed(), "0") << "nothing shows before the commit";
      if (c.end == Commit) {
        EXPECT_TRUE(transaction.commit()) << transaction.getLastErrorMsg();
        EXPECT_EQ(transaction.getLastErrorMsg(), "");
      } else if (c.end == Rollback) {
        transaction.rollback();
        EXPECT_FALSE(transaction.commit()) << "nothing left to commit";
      }
      // A commit and a rollback both end the guard, so only the ScopeEnd case is still active here
      // and leaves the work to the destructor, which has to discard it.
      EXPECT_EQ(transaction.isActive(), c.end == ScopeEnd);
    }
    EXPECT_EQ(committed(), c.expected);
    EXPECT_TRUE(idleAndUsable());
  }
}

TEST_F(PgTransaction, AFailedStatementFailsTheRestAndTheCommit) {
  {
    vkPostgreTransaction transaction(worker);
    ASSERT_TRUE(transaction.isActive());
    ASSERT_TRUE(insert(1));
    EXPECT_FALSE(insert(2, -1)) << "refused by the check";
    const vkPgDb::vkPostgreStatementResult next =
        ExecStatement(worker, "INSERT INTO t VALUES ($1, 0)", {P::Int4(3)});
    EXPECT_FALSE(next) << "a statement after the failure must not run on its own";
    EXPECT_NE(next.error.find("current transaction is aborted"), std::string::npos) << next.error;
    EXPECT_FALSE(transaction.commit());
    EXPECT_NE(transaction.getLastErrorMsg(), "");
  }
  EXPECT_EQ(committed(), "0");
  EXPECT_TRUE(idleAndUsable());

  // A statement the layer refuses before sending it leaves the server's transaction
  // sound, but the guard still refuses to commit what ran around it.
  {
    vkPostgreTransaction transaction(worker);
    ASSERT_TRUE(insert(1));
    // The first statement is 27 characters, then come the NUL and 15 more, 43 in all; without the
    // length the string would end at the NUL and be a valid INSERT.
    EXPECT_FALSE(ExecStatement(worker, std::string("INSERT INTO t VALUES (2, 0)\0; DELETE FROM t", 43)));
    // This insert succeeds, which shows the server's transaction is not aborted; the refusal to
    // commit below comes from the guard.
    ASSERT_TRUE(insert(3));
    EXPECT_FALSE(transaction.commit());
  }
  EXPECT_EQ(committed(), "0");
  EXPECT_TRUE(idleAndUsable());

  // Outside a guard a failure still rolls back by itself.
  EXPECT_FALSE(ExecStatement(worker, "BEGIN; INSERT INTO t VALUES (5, 0); INSERT INTO t VALUES (6, -1)"));
  // The text opened a transaction with BEGIN and failed before any COMMIT, so the session would
  // stay in an aborted transaction unless ExecStatement rolled it back.
  EXPECT_TRUE(idleAndUsable());
  EXPECT_EQ(committed(), "0");
}

TEST_F(PgTransaction, CommitRefusedByTheServerKeepsNothing) {
  {
    vkPostgreTransaction transaction(worker);
    ASSERT_TRUE(ExecStatement(worker, "INSERT INTO d VALUES (1)"));
    ASSERT_TRUE(ExecStatement(worker, "INSERT INTO d VALUES (1)")) << "the unique check waits for the commit";
    EXPECT_FALSE(transaction.commit());
    EXPECT_NE(transaction.getLastErrorMsg().find("duplicate key"), std::string::npos)
        << transaction.getLastErrorMsg();
    EXPECT_FALSE(transaction.isActive());
  }
  EXPECT_EQ(committed("d"), "0");
  EXPECT_TRUE(idleAndUsable());
}

TEST_F(PgTransaction, NoGuardInsideAnOpenTransactionNorWithoutAConnection) {
  ASSERT_TRUE(ExecStatement(worker, "BEGIN; INSERT INTO t VALUES (1, 0)"));
  {
    vkPostgreTransaction nested(worker);
    EXPECT_FALSE(nested.isActive());
    EXPECT_EQ(nested.getLastErrorMsg(), "a transaction is already open on this connection");
    EXPECT_FALSE(nested.commit());
  }
  EXPECT_EQ(committed(), "0") << "the refused guard neither committed the open transaction";
  // Had the refused guard rolled back, row 1 would be gone and the count below would be 1; with
  // the transaction intact this COMMIT keeps both rows.
  ASSERT_TRUE(ExecStatement(worker, "INSERT INTO t VALUES (2, 0); COMMIT"))
      << "nor ended it";
  EXPECT_EQ(committed(), "2");

  vkPostgreConnection closed(vkpgtest::Parameters(database.name()));
  vkPostgreTransaction none(closed);
  EXPECT_FALSE(none.isActive());
  EXPECT_FALSE(none.getLastErrorMsg().empty());
  EXPECT_FALSE(none.commit());
}

TEST_F(PgTransaction, ExecStatementRunsTypedParametersOrAPlainText) {
  // $1 || $2::text joins "it's " and -7; the bytea is two bytes with a leading zero, so a length
  // of 2 shows it was not cut at the NUL; 1 << 40 does not fit in 32 bits.
  const vkPgDb::vkPostgreStatementResult typed =
      ExecStatement(worker, "SELECT $1 || $2::text, length($3), $4, $5, array_length($6, 1)",
                    {P::Text("it's "), P::Int4(-7), P::Bytea({'\0', '\1'}), P::Int8(1LL << 40), P::Boolean(true),
                     P::TextArray({"a", "b", "c"})});
  ASSERT_TRUE(typed) << typed.error;
  EXPECT_EQ(typed.error, "");
  EXPECT_EQ(typed.rows.getValueAsText(0, 0), "it's -7");
  EXPECT_EQ(typed.rows.getValueAsInt32(0, 1), 2);
  EXPECT_EQ(typed.rows.getValueAsInt64(0, 2), 1LL << 40);
  EXPECT_TRUE(typed.rows.getValueAsBool(0, 3));
  EXPECT_EQ(typed.rows.getValueAsInt32(0, 4), 3);

  // Without parameters the text may hold several statements; with parameters the server takes one,
  // as the "multiple commands" case below shows.
  const vkPgDb::vkPostgreStatementResult text = ExecStatement(worker, "SELECT 1; SELECT 2");
  ASSERT_TRUE(text) << text.error;
  EXPECT_EQ(text.rows.getValueAsInt32(0, 0), 2) << "the rows of the last statement";

  const struct {
    const char* sql;
    std::vector<P> parameters;
    const char* error;
  } failures[] = {
      {"SELECT 1/$1", {P::Int4(0)}, "division by zero"},
      {"SELECT $1; SELECT 2", {P::Int4(0)}, "multiple commands"},
      {"SELECT x FROM nowhere", {}, "\"nowhere\" does not exist"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.sql);
    const vkPgDb::vkPostgreStatementResult run = ExecStatement(worker, failure.sql, failure.parameters);
    EXPECT_FALSE(run);
    EXPECT_NE(run.error.find(failure.error), std::string::npos) << run.error;
    EXPECT_EQ(run.rows.getRowCount(), 0);
  }
  EXPECT_TRUE(idleAndUsable());
}

TEST(PgConnectionHandle, HandsLeasedConnectionsBackAndClosesOwnedOnes) {
  ZQ_NEED_PG();
  // Declared before the handles, so it is destroyed after them and is still there when they hand
  // their connections back.
  vkPgDb::vkPostgreConnectionPool pool;
  const vkPgDb::vkPostgreConnectionParameters parameters = vkpgtest::Parameters();
  std::string error;
  vkPostgreConnection* leased = nullptr;
  {
    vkPgDb::vkPostgreConnectionHandle first = vkPgDb::vkPostgreConnectionHandle::lease(pool, parameters, true, &error,
                                                                                       nullptr);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first.getConnectionPool(), &pool);
    EXPECT_TRUE(first->isOpen());
    leased = first.get();
    vkPgDb::vkPostgreConnectionHandle moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), leased);
    EXPECT_EQ(pool.getIdleCount(), 0u);
    // Assigning over a handle lets its connection go first.
    moved = vkPgDb::vkPostgreConnectionHandle::lease(pool, parameters, true, &error, nullptr);
    // The new lease is taken before the old connection returns. The pool was empty, so a second
    // connection was made; then the first went back, giving one idle here and two after the scope
    // ends.
    ASSERT_TRUE(moved) << error;
    EXPECT_EQ(pool.getIdleCount(), 1u);
  }
  EXPECT_EQ(pool.getIdleCount(), 2u) << "each leased connection went back once";
  vkPgDb::vkPostgreConnectionHandle again = vkPgDb::vkPostgreConnectionHandle::lease(pool, parameters, false, &error,
                                                                                     nullptr);
  EXPECT_TRUE(again);

  vkPgDb::vkPostgreConnectionParameters wrong = parameters;
  wrong.setPassword("not-the-password");
  vkPgDb::vkPostgreConnectionHandle refused = vkPgDb::vkPostgreConnectionHandle::lease(pool, wrong, true, &error,
                                                                                       nullptr);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.getConnectionPool(), nullptr);
  EXPECT_FALSE(error.empty());

  vkPgDb::vkPostgreConnectionParameters named = parameters;
  // The unique name picks out this one session in pg_stat_activity.
  named.setApplicationName(zqtest::UniqueName("vkpg_handle"));
  vkPgDb::vkPostgreConnectionHandle owned(std::make_unique<vkPostgreConnection>(named));
  ASSERT_TRUE(owned->open()) << owned->getLastError();
  EXPECT_EQ(owned.getConnectionPool(), nullptr);
  const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE application_name=" +
                               vkPgDb::ToQuottedAndEscapedString(named.getApplicationName());
  EXPECT_EQ(zqtest::PgScalar("postgres", sessions), "1");
  owned.reset();
  EXPECT_FALSE(owned);
  // The server drops the session's row a little after the client closes, so the count is polled
  // rather than read once.
  EXPECT_TRUE(zqtest::WaitFor([&] { return zqtest::PgScalar("postgres", sessions) == "0"; }, 5000))
      << "the owned session is closed";
}

}  // namespace
