#pragma once

// A build database made the way a proxy makes one, without the C++ restore: the
// small generation of GenerationFixture.h in a generation database, its schemas
// "Metadata" and "Tessaryn" copied by the test server's own pg_dump and pg_restore
// (ZQ_TEST_PGBIN) into a new database between the pre- and post-restore scripts.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

#include "GenerationFixture.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreClientPrograms.h"
#include "vkpg/vkPostgreQuoting.h"

namespace zqtest {
namespace builddb {

const char kPreRestoreScript[] = ":/server/pg_proxy_prerestore.sql";
const char kPostRestoreScript[] = ":/server/pg_proxy_postrestore.sql";

// The group role the rights go to. The proxy administration script makes it in a
// real cluster; tests share the cluster, so it is made when missing and never dropped.
inline bool EnsureDirectoryUsers() {
  return PgExec("postgres",
                "DO $$ BEGIN CREATE ROLE directoryusers NOLOGIN;"
                " EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
}

// Runs one of the test server's programs with the test login; false with its output.
inline bool RunPgProgram(const std::string& program, const QStringList& arguments, std::string& output) {
  if (PgBinDir().empty()) {
    output = "ZQ_TEST_PGBIN is not set (scripts/test sets it)";
    return false;
  }
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("PGPASSWORD", QString::fromStdString(Pg().password));
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  QStringList all = {"-h", QString::fromStdString(Pg().host), "-p", QString::number(Pg().port), "-U",
                     QString::fromStdString(Pg().user), "--no-password"};
  all += arguments;
  process.start(QString::fromStdString(PgBinDir() + "/" + program), all);
  const bool finished = process.waitForFinished(120000);
  output = process.readAll().toStdString();
  return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Dumps "Metadata" and "Tessaryn" of `from` and restores them into `to`.
inline bool CopyBuildSchemas(const std::string& from, const std::string& to, std::string& output) {
  QTemporaryDir folder;
  if (!folder.isValid()) {
    output = "no temporary folder";
    return false;
  }
  const QString dump = folder.filePath("data.pg");
  // The schema names quoted: pg_dump folds unquoted patterns to lower case.
  return RunPgProgram("pg_dump", {"-Fc", "-n", "\"Metadata\"", "-n", "\"Tessaryn\"", "-f", dump,
                                  QString::fromStdString(from)},
                      output) &&
         RunPgProgram("pg_restore", {"--exit-on-error", "-d", QString::fromStdString(to), dump}, output);
}

// Creates `generationDb` with the fixture's generation (and `moreGenerationSql` run
// on it after the loading) and `buildDb` restored from it with both build scripts.
// The caller drops both (the build one with dropPgBuildDb).
inline bool MakeBuildDb(zq::deployment::ServersSwissKnife& knife, const std::string& generationDb,
                        const std::string& buildDb, std::string& output, const std::string& moreGenerationSql = "") {
  if (!EnsureDirectoryUsers()) {
    output = "no role directoryusers";
    return false;
  }
  if (!knife.createGenerationDb(PgParameters(generationDb)) ||
      !PgExec(generationDb, generation::WholeGenerationSql() + moreGenerationSql)) {
    output = "the generation failed";
    return false;
  }
  if (!knife.createPgDb(PgParameters(buildDb)) || !knife.runPgScript(PgParameters(buildDb), kPreRestoreScript)) {
    output = "the pre-restore step failed";
    return false;
  }
  if (!CopyBuildSchemas(generationDb, buildDb, output)) return false;
  if (!knife.runPgScript(PgParameters(buildDb), kPostRestoreScript)) {
    output = "the post-restore script failed";
    return false;
  }
  return true;
}

// Puts an ordinary table in place of one of the search foreign tables, which cannot
// be read here, readable by the directory users like the foreign one.
inline std::string SearchTableSql(const std::string& table) {
  return "DROP FOREIGN TABLE \"Metadata\"." + table + "; CREATE TABLE \"Metadata\"." + table +
         " (docid text, doccontent bytea, score real, query text, doctype text, sourcefilter text);"
         " GRANT SELECT ON \"Metadata\"." + table + " TO directoryusers;";
}

// The search results the conf functions read, in the replaced "elasticsearchscroll".
// Query "q-links" selects link-1 (node 7, leaves 1..2) and link-3 (leaves 1 and 3): the
// conf keeps leaves 4..5. "q-one" selects link-2 (node 8, leaves 3..5), "q-empty"
// link-5 (node 11, no leaf below). Rows of another document type or source filter do
// not count.
inline std::string ConfSearchResultsSql() {
  return SearchTableSql("elasticsearchscroll") +
         "INSERT INTO \"Metadata\".elasticsearchscroll (docid, query, doctype, sourcefilter) VALUES"
         " ('link-1', 'q-links', 'linkmetadata', 'false'),"
         " ('link-3', 'q-links', 'linkmetadata', 'false'),"
         " ('link-4', 'q-links', 'partmetadata', 'false'),"
         " ('link-6', 'q-links', 'linkmetadata', 'true'),"
         " ('link-2', 'q-one', 'linkmetadata', 'false'),"
         " ('link-5', 'q-empty', 'linkmetadata', 'false');";
}

// The same build made by the system itself: the generation dumped with createPgDump
// and restored under `buildId` (a braced lower-case UUID) with restoreBuild. No
// QProcess is involved, so threaded tests can use it under ThreadSanitizer, which
// loses track of the process's threads around the way QProcess starts a child.
inline bool MakeRestoredBuildDb(zq::deployment::ServersSwissKnife& knife, const std::string& generationDb,
                                const std::string& buildId, std::string& output) {
  QTemporaryDir folder;
  if (PgBinDir().empty() || !folder.isValid()) {
    output = PgBinDir().empty() ? "ZQ_TEST_PGBIN is not set (scripts/test sets it)" : "no temporary folder";
    return false;
  }
  vkPgDb::vkPostgreClientPrograms::setFolder(PgBinDir());
  const std::string buildFolder = folder.path().toStdString() + "/" + buildId;
  if (!EnsureDirectoryUsers() || !knife.createGenerationDb(PgParameters(generationDb)) ||
      !PgExec(generationDb, generation::WholeGenerationSql()) || !knife.createPgDump(PgParameters(generationDb), buildFolder) ||
      !knife.restoreBuild(PgParameters("postgres"), buildFolder, 1, false)) {
    output = "the generation, its dump or its restore failed (see the log)";
    return false;
  }
  return true;
}

// A test on a build database of its own (mBuild), made from a generation database
// of its own (mGeneration) in SetUp; after it both are dropped, and so is the login
// named in mLogin.
class BuildDbTestBase : public ::testing::Test {
 protected:
  void TearDown() override {
    mKnife.dropPgDb(PgParameters(mGeneration));
    mKnife.dropPgBuildDb(PgParameters(mBuild));
    if (!mLogin.empty()) PgExec("postgres", "DROP ROLE IF EXISTS " + vkPgDb::QuotedIdentifier(mLogin));
  }

  zq::deployment::ServersSwissKnife mKnife;
  std::string mGeneration;
  std::string mBuild;
  std::string mLogin;
};

}  // namespace builddb
}  // namespace zqtest
