// Dump, restore and publication of a build: the small generation of
// GenerationFixture.h dumped into a build folder, restored under a build id by the
// server's own programs, and published with conf documents of the CouchDB-compatible
// server.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BuildDbFixture.h"
#include "GenerationFixture.h"
#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/metadata/MetadataTestSupport.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreClientPrograms.h"
#include "vkpg/vkPostgreDump.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkFile.h"
#include "vksystem/vkSystemUtils.h"

namespace {

using vkPgDb::ToQuottedAndEscapedString;
using zqtest::PgExec;
using zqtest::PgParameters;
using zqtest::PgScalar;

// Returns at most the given number of bytes: a shorter file gives a shorter text, a file that
// cannot be opened an empty one, because gcount() is then 0. A comparison with the expected start
// fails in both cases without a separate check.
std::string FileStart(const std::string& path, size_t bytes) {
  std::ifstream file(path, std::ios::binary);
  std::string text(bytes, '\0');
  file.read(&text[0], std::streamsize(bytes));
  text.resize(size_t(file.gcount()));
  return text;
}

// The name is compared as a text, so case and braces count. Roles are shared by the whole server,
// which is why "postgres" can answer for any build.
bool RoleExists(const std::string& role) {
  return PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = " + ToQuottedAndEscapedString(role)) == "1";
}

// A generation database holding the fixture's finished build, and a folder for build
// folders. Every build database a test makes is named by a fresh build id and
// dropped at the end.
class BuildDumpRestoreTest : public ::testing::Test {
 protected:
  // The order matters: the dump and restore programs need their folder, and the generation
  // database must hold the fixture's build before a test dumps it. After a failed assertion here
  // the test body is not run, but TearDown still is.
  void SetUp() override {
    ZQ_NEED_PG();
    ASSERT_FALSE(zqtest::PgBinDir().empty()) << "ZQ_TEST_PGBIN is not set (scripts/test sets it)";
    vkPgDb::vkPostgreClientPrograms::setFolder(zqtest::PgBinDir());
    ASSERT_TRUE(mRoot.isValid());
    ASSERT_TRUE(zqtest::builddb::EnsureDirectoryUsers());
    mGeneration = zqtest::UniqueName("bdr_gen");
    ASSERT_TRUE(mKnife.createGenerationDb(PgParameters(mGeneration)));
    ASSERT_TRUE(PgExec(mGeneration, zqtest::generation::WholeGenerationSql()));
  }
  // Goes over every registered name, including those whose database a test expects to be absent at
  // the end, so dropping a missing database is part of the normal course and the results are not
  // looked at. dropPgBuildDb takes the build's role away too.
  void TearDown() override {
    mKnife.dropPgDb(PgParameters(mGeneration));
    for (const std::string& name : mDatabases) mKnife.dropPgBuildDb(PgParameters(name));
  }

  // A new build id, dropped with its build role at the end.
  std::string newBuildId() {
    // Registers the name before any database of that name is made, so a test that stops early is
    // cleaned up as well. The id carries its braces, and the same text names the folder, the
    // database and the end of the role's name.
    mDatabases.push_back(vk::vkSystemUtils::CreateUuid(true));
    return mDatabases.back();
  }
  // restoreBuild takes the database name from the last part of this path, not from its parameters.
  // The folder is not created here; createPgDump makes it, and tests that need one without a dump
  // call mkpath.
  std::string folderOf(const std::string& name) const { return mRoot.path().toStdString() + "/builds/" + name; }
  // The generation with something planted in it, dumped into the folder; the
  // generation as it was afterwards.
  struct PlantedDump {
    const char* what;
    std::string plant;
    std::string remove;
    // What restoreBuild logs at critical level when it refuses the dump.
    std::string critical;
  };
  // The three steps stop at the first failure, so the removal runs only after a successful dump.
  // Callers assert the result, and a failure ends the test before another case meets a generation
  // still holding the planted objects.
  bool dumpPlanted(const PlantedDump& planted, const std::string& folder) {
    return PgExec(mGeneration, planted.plant) && mKnife.createPgDump(PgParameters(mGeneration), folder) &&
           PgExec(mGeneration, planted.remove);
  }
  // A build folder holding the generation's dump.
  std::string dumpedFolder(const std::string& buildId) {
    // EXPECT is used because Google Test's ASSERT macros return without a value and cannot stand
    // in a function that returns one. After a failed dump the path is still returned and the
    // caller goes on.
    const std::string folder = folderOf(buildId);
    EXPECT_TRUE(mKnife.createPgDump(PgParameters(mGeneration), folder));
    return folder;
  }

  zq::deployment::ServersSwissKnife mKnife;
  QTemporaryDir mRoot;
  std::string mGeneration;
  std::vector<std::string> mDatabases;
};

TEST_F(BuildDumpRestoreTest, DumpsTheTwoSchemasAndRestoresThemUnderTheBuildId) {
  zqtest::CapturingLog log;
  const std::string buildId = newBuildId();
  const std::string folder = dumpedFolder(buildId);
  EXPECT_EQ(FileStart(folder + "/data.pg", 5), "PGDMP");
  // A trailing separator is ignored; a negative count restores with one job or more.
  ASSERT_TRUE(mKnife.restoreBuild(PgParameters("unused"), folder + "/", -1, false));
  // The message takes element 0 of a list that is empty on success; this works because Google Test
  // evaluates the streamed part only when the check fails.
  EXPECT_TRUE(log.texts(vk::vkLogCritical).empty()) << log.texts(vk::vkLogCritical)[0];

  for (const char* table : {"\"Metadata\".\"PartInstances\"", "\"Metadata\".\"Parts\"", "\"Tessaryn\".\"Geometries\"",
                            "\"Tessaryn\".\"BuildProperties\""}) {
    const std::string count = std::string("SELECT count(*) FROM ") + table;
    EXPECT_EQ(PgScalar(buildId, count), PgScalar(mGeneration, count)) << table;
  }
  // Only the build's schemas came; the post-restore script ran; no database comment.
  EXPECT_EQ(PgScalar(buildId, "SELECT string_agg(nspname, ',' ORDER BY nspname) FROM pg_namespace"
                              " WHERE nspname NOT LIKE 'pg\\_%' AND nspname NOT IN ('information_schema', 'public')"),
            "Metadata,Tessaryn");
  // The generation has no "Confs" of its own here, so an empty one in the build comes from the
  // post-restore script.
  EXPECT_EQ(PgScalar(buildId, "SELECT count(*) FROM \"Metadata\".\"Confs\""), "0");
  EXPECT_TRUE(RoleExists("build_usr_" + buildId));
  EXPECT_EQ(PgScalar(buildId, "SELECT coalesce(shobj_description(oid, 'pg_database'), '<none>') FROM pg_database"
                              " WHERE datname = current_database()"),
            "<none>");

  // Restored again over itself with drop first, with eight jobs.
  ASSERT_TRUE(PgExec(buildId, "CREATE TABLE \"Metadata\".marker (x int)"));
  // Row counts alone could not tell a rebuilt database from the old one; the marker table, absent
  // from the dump, is gone only if the first database was replaced.
  ASSERT_TRUE(mKnife.restoreBuild(PgParameters("unused"), folder, 8, true));
  EXPECT_EQ(PgScalar(buildId, "SELECT to_regclass('\"Metadata\".marker') IS NULL"), "t");
  EXPECT_EQ(PgScalar(buildId, "SELECT count(*) FROM \"Metadata\".\"PartInstances\""), "9");
}

TEST_F(BuildDumpRestoreTest, ADumpFailsWhenASchemaIsMissingOrTheFolderCannotBeMade) {
  zqtest::CapturingLog log;
  const std::string noTessaryn = zqtest::UniqueName("bdr_plain");
  mDatabases.push_back(noTessaryn);
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(noTessaryn)));
  ASSERT_TRUE(PgExec(noTessaryn, "CREATE SCHEMA \"Metadata\"; CREATE SCHEMA tessaryn"));
  // The lower-case schema is a near miss: pg_dump folds an unquoted pattern to lower case, so
  // without quotes the name would find it and the dump would succeed with the wrong schema.
  EXPECT_FALSE(mKnife.createPgDump(PgParameters(noTessaryn), folderOf(newBuildId())))
      << "\"Tessaryn\" must not match the schema tessaryn";
  EXPECT_TRUE(log.has(vk::vkLogCritical, "dump of pg schema failed"));

  log.clear();
  // A plain file where a parent folder is needed makes creating the path fail, whatever the rights
  // of the user running the test.
  std::ofstream(mRoot.path().toStdString() + "/file") << "x";
  EXPECT_FALSE(mKnife.createPgDump(PgParameters(mGeneration), mRoot.path().toStdString() + "/file/" + newBuildId()));
  EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"dump of pg schema failed"});
}

TEST_F(BuildDumpRestoreTest, AFailedDumpLeavesTheLastGoodDumpAsItWas) {
  zqtest::CapturingLog log;
  const std::string folder = dumpedFolder(newBuildId());
  std::string good;
  ASSERT_TRUE(vk::ReadWholeFile(folder + "/data.pg", good));
  ASSERT_EQ(good.substr(0, 5), "PGDMP");
  const std::string noTessaryn = zqtest::UniqueName("bdr_plain");
  mDatabases.push_back(noTessaryn);
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(noTessaryn)));
  ASSERT_TRUE(PgExec(noTessaryn, "CREATE SCHEMA \"Metadata\""));
  // A schema missing, a database that cannot be reached.
  for (const std::string& source : {noTessaryn, zqtest::UniqueName("bdr_absent")}) {
    log.clear();
    EXPECT_FALSE(mKnife.createPgDump(PgParameters(source), folder)) << source;
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"dump of pg schema failed"}) << source;
    std::string kept;
    EXPECT_TRUE(vk::ReadWholeFile(folder + "/data.pg", kept));
    // EXPECT_TRUE on the comparison rather than EXPECT_EQ keeps two binary dumps out of the
    // failure text; the sizes are printed instead.
    EXPECT_TRUE(kept == good) << source << ": " << kept.size() << " bytes instead of " << good.size();
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"data.pg"}) << source;
  }
}

TEST_F(BuildDumpRestoreTest, RefusesAFolderNotNamedByABuildIdBeforeAnyDrop) {
  zqtest::CapturingLog log;
  const std::string buildId = newBuildId();
  std::string upper = buildId;
  for (char& c : upper) c = char(toupper(c));
  const std::string other = zqtest::UniqueName("bdr_other");
  // Both databases really exist, so a drop carried out before the name is checked would show in
  // the last assertions.
  for (const std::string& name : {upper, other}) {
    mDatabases.push_back(name);
    ASSERT_TRUE(mKnife.createPgDb(PgParameters(name)));
  }
  const std::string source = dumpedFolder(buildId);
  // The id already has its braces, so the last name has two pairs; it must be refused whole, not
  // trimmed to the valid id inside it, whose database is expected to be absent at the end.
  for (const std::string& name : {upper, other, std::string("MorvantaProxy"), std::string("{") + buildId + "}"}) {
    // A folder holding a valid dump, named after the database.
    QDir().mkpath(QString::fromStdString(folderOf(name)));
    QFile::copy(QString::fromStdString(source + "/data.pg"), QString::fromStdString(folderOf(name) + "/data.pg"));
    log.clear();
    EXPECT_FALSE(mKnife.restoreBuild(PgParameters("postgres"), folderOf(name), 1, true)) << name;
    EXPECT_EQ(log.texts(vk::vkLogCritical),
              std::vector<std::string>{"restoreBuild : the folder is not named by a build id " + folderOf(name)});
  }
  EXPECT_TRUE(zqtest::PgDatabaseExists(upper));
  EXPECT_TRUE(zqtest::PgDatabaseExists(other));
  EXPECT_FALSE(zqtest::PgDatabaseExists(buildId));
}

TEST_F(BuildDumpRestoreTest, AFolderWithoutDumpCreatesNothing) {
  zqtest::CapturingLog log;
  const std::string buildId = newBuildId();
  QDir().mkpath(QString::fromStdString(folderOf(buildId)));
  EXPECT_FALSE(mKnife.restoreBuild(PgParameters("postgres"), folderOf(buildId), 1, true));
  EXPECT_EQ(log.texts(vk::vkLogCritical),
            std::vector<std::string>{"restoreBuild : invalid dump file " + folderOf(buildId) + "/data.pg"});
  EXPECT_FALSE(zqtest::PgDatabaseExists(buildId));
}

TEST_F(BuildDumpRestoreTest, AnExistingDatabaseIsKeptWithoutDropFirst) {
  zqtest::CapturingLog log;
  const std::string buildId = newBuildId();
  const std::string folder = dumpedFolder(buildId);
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(buildId)));
  ASSERT_TRUE(PgExec(buildId, "CREATE TABLE kept (x int); INSERT INTO kept VALUES (42)"));
  EXPECT_FALSE(mKnife.restoreBuild(PgParameters("postgres"), folder, 1, false));
  EXPECT_TRUE(log.has(vk::vkLogCritical, "restoreBuild : fail to create the db " + buildId));
  // A restore that fails to create its database must not run the clean-up meant for one it made:
  // the row 42 is still there.
  EXPECT_EQ(PgScalar(buildId, "SELECT x FROM kept"), "42");
}

TEST_F(BuildDumpRestoreTest, AFailedRestoreOrPostRestoreLeavesNoDatabaseNorRole) {
  zqtest::CapturingLog log;
  // Not a dump at all.
  const std::string garbage = newBuildId();
  QDir().mkpath(QString::fromStdString(folderOf(garbage)));
  std::ofstream(folderOf(garbage) + "/data.pg") << "not a dump";
  EXPECT_FALSE(mKnife.restoreBuild(PgParameters("postgres"), folderOf(garbage), 1, false));
  EXPECT_TRUE(log.has(vk::vkLogCritical, "restoreBuild : invalid dump file " + folderOf(garbage) + "/data.pg"));
  EXPECT_FALSE(zqtest::PgDatabaseExists(garbage));

  // A dump that restores, but whose "Confs" has a view on it: the post-restore
  // script cannot drop it.
  ASSERT_TRUE(PgExec(mGeneration, "CREATE TABLE \"Metadata\".\"Confs\" (confid text);"
                                  "CREATE VIEW \"Metadata\".confsview AS SELECT * FROM \"Metadata\".\"Confs\""));
  const std::string buildId = newBuildId();
  const std::string folder = dumpedFolder(buildId);
  log.clear();
  EXPECT_FALSE(mKnife.restoreBuild(PgParameters("postgres"), folder, 2, false));
  // The spelling of the messages is that of the program and has to be matched as it is. This one
  // present and the next one absent show that the restore itself went through and the script
  // failed after it.
  EXPECT_TRUE(log.has(vk::vkLogCritical, "Failed to execute content of file :/server/pg_proxy_postrestore.sql"));
  EXPECT_FALSE(log.has(vk::vkLogCritical, "postgres restore failled"));
  // By then the database existed with its data, so its absence is the work of the clean-up; no
  // earlier database of this name was there to be kept.
  EXPECT_FALSE(zqtest::PgDatabaseExists(buildId));
  EXPECT_FALSE(RoleExists("build_usr_" + buildId));
}

TEST_F(BuildDumpRestoreTest, ADumpThatCannotBeRestoredWholeKeepsTheLiveBuild) {
  const std::string buildId = newBuildId();
  const std::string folder = dumpedFolder(buildId);
  ASSERT_TRUE(mKnife.restoreBuild(PgParameters("postgres"), folder, 1, false));
  std::string good;
  {
    std::ifstream file(folder + "/data.pg", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Ensures that the cuts below are real ones: with more than 1000 bytes, the first 100 bytes,
  // half of the file and all but the last 16 bytes are three different truncations.
  ASSERT_GT(good.size(), 1000u);
  // A dump the restore program reads whole, but of "Metadata" alone.
  const std::string metadataOnly = mRoot.path().toStdString() + "/metadata-only.pg";
  ASSERT_TRUE(vkPgDb::vkPostgreDump().dump({"Metadata"}, PgParameters(mGeneration), vk::vkIoDeviceDelegable::DelegableFile,
                                           9, metadataOnly, true, false));
  std::string oneSchema;
  {
    std::ifstream file(metadataOnly, std::ios::binary);
    oneSchema.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"its head only", good.substr(0, 100)},
      {"cut in half", good.substr(0, good.size() / 2)},
      // The table of contents is whole, the last rows are cut.
      {"cut short of its end", good.substr(0, good.size() - 16)},
      {"not a dump", "not a dump"},
      {"without \"Tessaryn\"", oneSchema},
  };
  for (const auto& c : cases) {
    zqtest::CapturingLog log;
    // Overwrites the dump in place. The temporary stream closes at the end of the statement, so
    // the bytes are written out before restoreBuild opens the file.
    std::ofstream(folder + "/data.pg", std::ios::binary | std::ios::trunc) << c.bytes;
    // Drop first is set, so the dump has to be judged before the live database is touched; the 9
    // rows and the role checked below would otherwise be gone.
    EXPECT_FALSE(mKnife.restoreBuild(PgParameters("postgres"), folder, 1, true)) << c.what;
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"restoreBuild : invalid dump file " + folder + "/data.pg"})
        << c.what;
    EXPECT_EQ(PgScalar(buildId, "SELECT count(*) FROM \"Metadata\".\"PartInstances\""), "9") << c.what;
    EXPECT_TRUE(RoleExists("build_usr_" + buildId)) << c.what;
  }
}

TEST_F(BuildDumpRestoreTest, ARestoreThatFailsOverALiveBuildLeavesItAsItWas) {
  const std::string buildId = newBuildId();
  const std::string folder = dumpedFolder(buildId);
  ASSERT_TRUE(mKnife.restoreBuild(PgParameters("postgres"), folder, 1, false));
  // A rebuilt copy would hold the 9 instances as well; the marker is in no dump, so it tells the
  // original database from such a copy.
  ASSERT_TRUE(PgExec(buildId, "CREATE TABLE \"Metadata\".marker (x int)"));
  // Both dumps pass the check of the file and fail later. The first constraint holds in the
  // generation, whose name does not start with a brace, and so lets the row be inserted; in a
  // build database, whose name does, NOT LIKE '{%' is false and loading the row fails.
  const PlantedDump cases[] = {
      // A row that breaks the constraint of its table once restored.
      {"the restore program", "CREATE TABLE \"Metadata\".failing (x int CHECK (current_database() NOT LIKE '{%'));"
       " INSERT INTO \"Metadata\".failing VALUES (1)",
       "DROP TABLE \"Metadata\".failing", "postgres restore failled"},
      {"the post-restore script", "CREATE TABLE \"Metadata\".\"Confs\" (confid text);"
       " CREATE VIEW \"Metadata\".confsview AS SELECT * FROM \"Metadata\".\"Confs\"",
       "DROP TABLE \"Metadata\".\"Confs\" CASCADE", "Failed to execute content of file :/server/pg_proxy_postrestore.sql"},
  };
  for (const auto& c : cases) {
    zqtest::CapturingLog log;
    ASSERT_TRUE(dumpPlanted(c, folder)) << c.what;
    EXPECT_FALSE(mKnife.restoreBuild(PgParameters("postgres"), folder, 2, true)) << c.what;
    EXPECT_TRUE(log.has(vk::vkLogCritical, c.critical)) << c.what;
    EXPECT_EQ(PgScalar(buildId, "SELECT count(*) FROM \"Metadata\".\"PartInstances\""), "9") << c.what;
    EXPECT_EQ(PgScalar(buildId, "SELECT to_regclass('\"Metadata\".marker') IS NOT NULL"), "t") << c.what;
    EXPECT_TRUE(RoleExists("build_usr_" + buildId)) << c.what;
    // The trailing % also matches names longer than the build id, so a working copy or a set-aside
    // original left under such a name would make the count 2.
    EXPECT_EQ(PgScalar("postgres", "SELECT count(*) FROM pg_database WHERE datname LIKE " +
                                       ToQuottedAndEscapedString(buildId + "%")),
              "1")
        << c.what;
    // The same for roles: build_usr_ with the id is the one expected, and a leftover
    // build_restore_ role would be counted as well. The underscore is escaped to stand for itself
    // in LIKE.
    EXPECT_EQ(PgScalar("postgres", "SELECT count(*) FROM pg_roles WHERE rolname LIKE " +
                                       ToQuottedAndEscapedString("build\\_%" + buildId + "%")),
              "1")
        << c.what;
  }
}

// Each dump carries code that tries what only a superuser may: start a program, make
// a superuser role or a replication slot, read the roles' password digests. None of it
// succeeds, and nothing of the build stays.
TEST_F(BuildDumpRestoreTest, TheDumpsOwnCodeRunsWithoutSuperuserRights) {
  // Touched by the server's process but looked for by the test, so the file check means something
  // only when both share a file system.
  const std::string marker = "/tmp/" + zqtest::UniqueName("bdr_marker");
  const std::string planted = zqtest::UniqueName("bdr_planted");
  // Active only in a build database (braced name), not while it is planted.
  const std::string attempts =
      "IF current_database() LIKE '{%' THEN"
      " BEGIN RESET ROLE; EXCEPTION WHEN others THEN NULL; END;"
      " BEGIN EXECUTE 'CREATE ROLE " + planted + " SUPERUSER'; EXCEPTION WHEN others THEN NULL; END;"
      " BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch " + marker + "'''; EXCEPTION WHEN others THEN NULL; END;"
      " END IF;";
  // The attempts each stand in a block that swallows its error, so one refusal does not keep the
  // next from being tried. The expected messages show three different stops: two dumps are refused
  // as invalid files, the slot fails in the restore program, and the view is refused for what the
  // dump holds.
  const PlantedDump cases[] = {
      {"a CHECK constraint calling a function of the dump that switches back first",
       "CREATE FUNCTION \"Metadata\".trap(x int) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN " + attempts +
           " RETURN true; END $f$; CREATE TABLE \"Metadata\".trapped (x int CHECK (\"Metadata\".trap(x)));"
           " INSERT INTO \"Metadata\".trapped VALUES (1)",
       "DROP TABLE \"Metadata\".trapped; DROP FUNCTION \"Metadata\".trap(int)", "restoreBuild : invalid dump file "},
      {"a trigger on the conf store the post-restore script replaces",
       "CREATE TABLE \"Metadata\".\"Confs\" (confid text); CREATE FUNCTION \"Metadata\".fire() RETURNS trigger"
       " LANGUAGE plpgsql AS $f$ BEGIN " + attempts + " RETURN NULL; END $f$;"
       " CREATE TRIGGER fire BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON \"Metadata\".\"Confs\""
       " FOR EACH STATEMENT EXECUTE FUNCTION \"Metadata\".fire()",
       "DROP TABLE \"Metadata\".\"Confs\"; DROP FUNCTION \"Metadata\".fire()", "restoreBuild : invalid dump file "},
      {"a CHECK constraint calling a superuser-only function of the server",
       "CREATE TABLE \"Metadata\".slotted (x int CHECK (current_database() NOT LIKE '{%'"
       " OR pg_create_physical_replication_slot('" + planted + "') IS NOT NULL));"
       " INSERT INTO \"Metadata\".slotted VALUES (1)",
       "DROP TABLE \"Metadata\".slotted", "postgres restore failled"},
      {"a view reading the roles' password digests with its owner's rights",
       "CREATE VIEW \"Metadata\".secrets AS SELECT rolname, rolpassword FROM pg_authid",
       "DROP VIEW \"Metadata\".secrets", "restoreBuild : the dump holds what a build may not: "},
  };
  for (const auto& c : cases) {
    zqtest::CapturingLog log;
    const std::string buildId = newBuildId();
    const std::string folder = folderOf(buildId);
    ASSERT_TRUE(dumpPlanted(c, folder)) << c.what;
    EXPECT_FALSE(mKnife.restoreBuild(PgParameters("postgres"), folder, 2, false)) << c.what;
    EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, c.critical)) << c.what;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(marker))) << c.what;
    EXPECT_FALSE(RoleExists(planted)) << c.what;
    EXPECT_EQ(PgScalar("postgres", "SELECT count(*) FROM pg_replication_slots WHERE slot_name = '" + planted + "'"), "0")
        << c.what;
    EXPECT_FALSE(zqtest::PgDatabaseExists(buildId)) << c.what;
    EXPECT_FALSE(RoleExists("build_usr_" + buildId)) << c.what;
    // The login made for the restore has to go as well; a role is no part of the database and
    // would survive its drop.
    EXPECT_FALSE(RoleExists("build_restore_" + buildId)) << c.what;
    // The marker and the planted name are shared by the four cases, so whatever a failed case made
    // is removed before the next one is judged. Selecting from pg_replication_slots drops nothing,
    // and raises nothing, when the slot is absent.
    QFile::remove(QString::fromStdString(marker));
    PgExec("postgres", "DROP ROLE IF EXISTS " + planted + "; SELECT pg_drop_replication_slot(slot_name)"
                       " FROM pg_replication_slots WHERE slot_name = '" + planted + "'");
  }

  // A build restored by the restore login ends as if restored by the caller: every
  // object the database owner's, the login gone, the rights those of the scripts.
  const std::string buildId = newBuildId();
  ASSERT_TRUE(mKnife.restoreBuild(PgParameters("postgres"), dumpedFolder(buildId), 2, false));
  EXPECT_FALSE(RoleExists("build_restore_" + buildId));
  // A count of 0 means that tables, indexes, sequences and views alike belong to the login the
  // test connects with. PostgreSQL refuses to drop a role that still owns objects, so the restore
  // login could not be gone otherwise.
  EXPECT_EQ(PgScalar(buildId, "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                              " WHERE n.nspname IN ('Metadata', 'Tessaryn') AND c.relowner <> current_user::regrole"),
            "0");
  EXPECT_EQ(PgScalar(buildId, "SELECT string_agg(nspowner::regrole::text || ':' ||"
                              " has_schema_privilege('directoryusers', oid, 'USAGE')::text, ',' ORDER BY nspname)"
                              " FROM pg_namespace WHERE nspname IN ('Metadata', 'Tessaryn')"),
            zqtest::Pg().user + ":true," + zqtest::Pg().user + ":true");
  EXPECT_EQ(PgScalar(buildId,
                     "SELECT has_table_privilege('directoryusers', '\"Tessaryn\".\"BuildProperties\"', 'SELECT')"
                     " AND NOT has_table_privilege('directoryusers', '\"Tessaryn\".\"BuildProperties\"', 'UPDATE')"
                     " AND has_database_privilege('build_usr_' || current_database(), current_database(), 'TEMPORARY')"),
            "t");
}

// A restored build whose project is a CouchDB database of the test's own.
class PublishBuildTest : public BuildDumpRestoreTest {
 protected:
  // A failed assertion in the base SetUp only returns from that function, so it is checked here
  // before going on. The restored properties carry the fixture's project id; it is changed last,
  // once the scratch CouchDB database has a name to put there.
  void SetUp() override {
    BuildDumpRestoreTest::SetUp();
    if (HasFatalFailure()) return;
    ZQ_NEED_COUCH();
    mBuild = newBuildId();
    ASSERT_TRUE(mKnife.restoreBuild(PgParameters("postgres"), dumpedFolder(mBuild), 1, false));
    mProject = std::make_unique<metadatatest::ScratchDatabase>("bdr_project");
    ASSERT_TRUE(mProject->created());
    ASSERT_TRUE(metadatatest::PutDocument(project(), "_design/global",
                                          metadatatest::ReadResource(":/couchdb/design/global.json")));
    ASSERT_TRUE(setProjectId(project()));
  }
  const std::string& project() const { return mProject->name(); }
  // An UPDATE that finds no row is no error in SQL, so this has no effect once the projectid row
  // has been deleted.
  bool setProjectId(const std::string& id) {
    return PgExec(mBuild, "UPDATE \"Tessaryn\".\"BuildProperties\" SET property_value = " +
                              ToQuottedAndEscapedString(id) + " WHERE property_name = 'projectid'");
  }
  // string_agg over no rows is null; coalesce turns that into an empty text, and the ordering
  // makes the list comparable whatever order the confs were stored in.
  std::string storedConfs() const {
    return PgScalar(mBuild, "SELECT coalesce(string_agg(confid, ',' ORDER BY confid), '') FROM \"Metadata\".\"Confs\"");
  }
  std::string databaseComment() const {
    return PgScalar(mBuild, "SELECT coalesce(shobj_description(oid, 'pg_database'), '<none>') FROM pg_database"
                            " WHERE datname = current_database()");
  }

  std::string mBuild;
  std::unique_ptr<metadatatest::ScratchDatabase> mProject;
};

TEST_F(PublishBuildTest, StoresTheConfsMakesTheForeignTablesAndSetsTheComment) {
  zqtest::CapturingLog log;
  ASSERT_TRUE(metadatatest::PutDocument(project(), "conf-a", "{\"type\":\"conf\",\"effectivity\":{\"m\":[\"eu\"]}}"));
  ASSERT_TRUE(metadatatest::PutDocument(project(), "conf-b", "{\"type\":\"conf\",\"effectivity\":{}}"));
  // Compiles to nothing: skipped with a warning, the others stored.
  ASSERT_TRUE(metadatatest::PutDocument(project(), "conf-c", "{\"type\":\"conf\"}"));
  // A value put in beforehand shows that the call overwrites its output; the failing tests use the
  // same to see it emptied.
  std::string comment = "old";
  ASSERT_TRUE(mKnife.publishBuild(PgParameters(mBuild), "index'o", 9200, metadatatest::Server(), comment));
  EXPECT_EQ(storedConfs(), "conf-a,conf-b");
  EXPECT_TRUE(log.has(vk::vkLogWarning, "publishBuild : conf not stored conf-c"));
  EXPECT_EQ(comment, databaseComment());
  EXPECT_NE(comment.find("\"projectid\":\"" + project() + "\""), std::string::npos) << comment;
  // The index name reached the function as one literal, its quote kept.
  EXPECT_EQ(PgScalar(mBuild, "SELECT array_to_string(ftoptions, ' ') FROM pg_foreign_table"
                             " WHERE ftrelid = '\"Metadata\".elasticsearch'::regclass"),
            "address=127.0.0.1 port=9200 indexlist=index'o connectortype=elasticsearch batchsize=5000"
            " compressionlevel=9 fullerrormsg=false");
  // The stand-in wrapper has no handler: the cache is not computed, the conf stored.
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM \"Metadata\".\"Confs\" WHERE partinstancesleavesrangecache IS NULL"),
            "2");
}

TEST_F(PublishBuildTest, ProjectIdMissingOrEmptyFailsBeforeCouchDbIsAsked) {
  // The order of the two changes matters: the UPDATE needs the row that the DELETE then removes.
  // An empty id and a missing one are refused alike.
  for (const char* change : {"UPDATE \"Tessaryn\".\"BuildProperties\" SET property_value = ''"
                             " WHERE property_name = 'projectid'",
                             "DELETE FROM \"Tessaryn\".\"BuildProperties\" WHERE property_name = 'projectid'"}) {
    zqtest::CapturingLog log;
    ASSERT_TRUE(PgExec(mBuild, change));
    std::string comment = "old";
    EXPECT_FALSE(mKnife.publishBuild(PgParameters(mBuild), "index", 9200, metadatatest::Server(), comment));
    EXPECT_EQ(comment, "");
    EXPECT_EQ(log.texts(vk::vkLogCritical), std::vector<std::string>{"Failed to retrieve projectid"});
  }
  EXPECT_TRUE(metadatatest::RequestLog("/" + project() + "/*").size() == 1) << "only the design document's PUT";
  EXPECT_EQ(databaseComment(), "<none>");
}

TEST_F(PublishBuildTest, AnUnreachableCouchDbPublishesWithoutTouchingTheConfs) {
  zqtest::CapturingLog log;
  ASSERT_TRUE(PgExec(mBuild, "INSERT INTO \"Metadata\".\"Confs\" (confid, json, query) VALUES ('kept', '{}', 'q')"));
  // Drops the requests to this project's paths for as long as the object lives, here to the end of
  // the test. SetUp has made its own requests by then.
  metadatatest::Fault drop(metadatatest::DropSpec("/" + project() + "/*"));
  ASSERT_TRUE(drop.active());
  std::string comment;
  EXPECT_TRUE(mKnife.publishBuild(PgParameters(mBuild), "index", 9200, metadatatest::Server(), comment));
  // Neither emptied nor added to: without an answer from CouchDB the stored confs are kept, while
  // the comment and the foreign tables are still made.
  EXPECT_EQ(storedConfs(), "kept");
  EXPECT_EQ(comment, databaseComment());
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM pg_foreign_table"), "4");
}

TEST_F(PublishBuildTest, FailuresLeaveTheCommentEmpty) {
  // 32768 is one more than an int2 holds, so the first case fails in SQL; the second fails
  // earlier, at the connection.
  const struct {
    std::string database;
    unsigned short port;
    const char* critical;
  } cases[] = {
      // int2 holds no port above 32767.
      {mBuild, 32768, "Sql error : "},
      {zqtest::UniqueName("bdr_missing"), 9200, "Fail to open postgres connection "},
  };
  for (const auto& c : cases) {
    zqtest::CapturingLog log;
    std::string comment = "old";
    EXPECT_FALSE(mKnife.publishBuild(PgParameters(c.database), "index", c.port, metadatatest::Server(), comment));
    EXPECT_EQ(comment, "");
    // Fatal, because the next line's message reads element 0 of the list.
    ASSERT_EQ(log.texts(vk::vkLogCritical).size(), 1u) << c.critical;
    EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, c.critical)) << log.texts(vk::vkLogCritical)[0];
  }
  // The failed statement left no foreign table behind, and the call below with 32767 shows that
  // the port alone made the difference.
  EXPECT_EQ(PgScalar(mBuild, "SELECT count(*) FROM pg_foreign_table"), "0");
  // The largest port that fits.
  std::string comment;
  EXPECT_TRUE(mKnife.publishBuild(PgParameters(mBuild), "index", 32767, metadatatest::Server(), comment));
}

}  // namespace
