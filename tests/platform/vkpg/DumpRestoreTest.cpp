// The dump and restore facilities: what they hand their programs (a stand-in
// program that records it), then a real round trip through the server's own
// programs.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "PgTestSupport.h"
#include "common/CapturingLog.h"
#include "vkpg/vkPostgreClientPrograms.h"
#include "vkpg/vkPostgreDump.h"
#include "vkpg/vkPostgreRestore.h"

namespace {

using vk::vkIoDeviceDelegable;

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A folder of the test's own, removed at the end.
struct TemporaryFolder {
  std::string path;
  TemporaryFolder() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place. On failure `path` stays empty, and the destructor then removes nothing.
    char name[] = "/tmp/zq-vkpg-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TemporaryFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// A program folder whose pg_dump and pg_restore record their arguments, their
// environment and the password file they were handed, then exit with `status`.
class RecordingPrograms {
 public:
  explicit RecordingPrograms(int status) {
    for (const char* program : {"pg_dump", "pg_restore"}) {
      const std::string path = mFolder.path + "/" + program;
      // The stream is a temporary that closes the script at the end of this statement. It has to
      // be closed before it runs, since Linux refuses to execute a file that is still open for
      // writing.
      std::ofstream(path) << "#!/bin/sh\n"
                             "dir=$(dirname \"$0\")\n"
                             "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
                             "env > \"$dir/env\"\n"
                             "if [ -n \"$PGPASSFILE\" ]; then cat \"$PGPASSFILE\" > \"$dir/pass\";"
                             " stat -c %a \"$PGPASSFILE\" > \"$dir/mode\"; echo \"$PGPASSFILE\" > \"$dir/passpath\";"
                             " stat -c %a \"$(dirname \"$PGPASSFILE\")\" > \"$dir/foldermode\"; fi\n"
                             "echo 'first line' >&2; echo 'second line' >&2; echo 'archive'\n"
                             "exit "
                          << status << "\n";
      ::chmod(path.c_str(), 0700);
    }
    // The folder is set through a static call and applies beyond this object, so the destructor
    // has to undo it for the tests that follow.
    vkPgDb::vkPostgreClientPrograms::setFolder(mFolder.path);
  }
  // Runs before mFolder is destroyed, so the setting is reset before the folder it names is
  // removed.
  ~RecordingPrograms() { vkPgDb::vkPostgreClientPrograms::setFolder(""); }
  // Gives what the latest run wrote under that name, as the scripts overwrite their records.
  // "pass", "mode", "foldermode" and "passpath" are written only when PGPASSFILE is set.
  std::string recorded(const char* what) const { return ReadFile(mFolder.path + "/" + what); }

 private:
  TemporaryFolder mFolder;
};

// Values chosen to need quoting: the password holds a colon, a backslash and a space, and the
// database name has a quote and a space after which "host=evil" would read as a further connection
// option if left unescaped.
vkPgDb::vkPostgreConnectionParameters Secret() {
  vkPgDb::vkPostgreConnectionParameters parameters;
  parameters.setHost("db.example");
  parameters.setPort(6543);
  parameters.setLogin("builder");
  parameters.setPassword("pa:ss\\word s3cret");
  parameters.setDatabaseName("{a}' host=evil");
  return parameters;
}

}  // namespace

TEST(PostgreDump, HandsTheConnectionOverThroughTheEnvironmentOnly) {
  RecordingPrograms programs(0);
  TemporaryFolder output;
  vkPgDb::vkPostgreDump dump;
  // Schema names must arrive in double quotes with inner quotes doubled, so Tes"saryn becomes
  // "Tes""saryn". pg_dump treats the name as a pattern and would fold an unquoted "Metadata" to
  // lower case.
  ASSERT_TRUE(dump.dump({"Metadata", "Tes\"saryn"}, Secret(), vkIoDeviceDelegable::DelegableFile, 9,
                        output.path + "/-out.pg", true, false))
      << dump.getLastError();
  // No path on the command line: the archive is what the program writes to its output.
  EXPECT_EQ(programs.recorded("args"),
            "--no-password\n--dbname=dbname='{a}\\' host=evil'\n--format=custom\n--compress=9\n--strict-names\n"
            "--schema=\"Metadata\"\n--schema=\"Tes\"\"saryn\"\n");
  // The script echoes "archive" to its standard output, so finding it here shows that the output
  // was sent to this file, even with a name that begins with a dash.
  EXPECT_EQ(ReadFile(output.path + "/-out.pg"), "archive\n");
  const std::string environment = programs.recorded("env");
  for (const char* line : {"PGHOST=db.example\n", "PGPORT=6543\n", "PGUSER=builder\n", "LC_ALL=C\n"})
    EXPECT_NE(environment.find(line), std::string::npos) << line;
  // Looks for a part of the password that needs no escaping, so it would be found under whatever
  // variable name it was passed.
  EXPECT_EQ(environment.find("s3cret"), std::string::npos);
  EXPECT_EQ(environment.find("PGPASSWORD"), std::string::npos);
  // The password only in a file of this user alone, in a folder that only this user
  // may enter, both gone once the program ended.
  const struct {
    const char* recorded;
    const char* expected;
  } passwordFile[] = {
      {"pass", "*:*:*:*:pa\\:ss\\\\word s3cret\n"}, {"mode", "600\n"}, {"foldermode", "700\n"}};
  // In a password file a colon separates fields and a backslash escapes, so pa:ss\word has to be
  // stored as pa\:ss\\word. The four stars match any host, port, database and user.
  for (const auto& row : passwordFile) EXPECT_EQ(programs.recorded(row.recorded), row.expected) << row.recorded;
  std::string passPath = programs.recorded("passpath");
  // Drops the newline that echo added. With it left on, the path would name a file that never
  // existed, and the check below would pass without proving anything.
  passPath.pop_back();
  EXPECT_FALSE(std::filesystem::exists(passPath));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(passPath).parent_path()));

  // Without data, with drop statements.
  ASSERT_TRUE(dump.dump({"Metadata"}, Secret(), vkIoDeviceDelegable::DelegableFile, 0, output.path + "/x.pg", false,
                        true));
  // The last two arguments are now false and true: leaving out the data adds --schema-only, and
  // the drop statements add --clean with --if-exists.
  EXPECT_NE(programs.recorded("args").find("--schema-only\n--clean\n--if-exists\n"), std::string::npos);
}

TEST(PostgreRestore, BoundsTheJobsAndReportsTheProgramsMessages) {
  RecordingPrograms programs(0);
  vkPgDb::vkPostgreRestore restore;
  // The job count is kept between 1 and 64: 0 is raised to 1, 8 passes unchanged, and -1 cast to
  // unsigned long, the largest value there is, comes down to 64.
  const struct {
    unsigned long jobs;
    const char* argument;
  } cases[] = {{0, "--jobs=1"}, {8, "--jobs=8"}, {static_cast<unsigned long>(-1), "--jobs=64"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(restore.restore(Secret(), "-in.pg", c.jobs, false));
    // The "--" ends the options, so the archive name "-in.pg" is taken as a file and not as a
    // switch.
    EXPECT_EQ(programs.recorded("args"), std::string("--no-password\n--dbname=dbname='{a}\\' host=evil'\n--no-owner\n"
                                                     "--no-privileges\n--exit-on-error\n") +
                                             c.argument + "\n--\n-in.pg\n");
  }

  // Created after the successful restores, so the log holds just the messages of the failing calls
  // below.
  zqtest::CapturingLog log;
  // Its constructor points the program folder at the scripts that exit with 3, while `programs` is
  // still alive.
  RecordingPrograms failing(3);
  EXPECT_FALSE(restore.restore(Secret(), "/in.pg", 1, false));
  // The script writes two lines to its error output; they are joined with a space, so the message
  // stays on one line.
  EXPECT_EQ(restore.getLastError(), "pg_restore exited with status 3: first line second line");
  EXPECT_EQ(log.texts(vk::vkLogWarning),
            std::vector<std::string>{"Restore into {a}' host=evil failed: pg_restore exited with status 3: first line"
                                     " second line"});
  vkPgDb::vkPostgreDump dump;
  TemporaryFolder output;
  EXPECT_FALSE(dump.dump({"Metadata"}, Secret(), vkIoDeviceDelegable::DelegableFile, 9, output.path + "/x.pg", true,
                         false));
  EXPECT_EQ(dump.getLastError(), "pg_dump exited with status 3: first line second line");
  // Refused before any program runs.
  EXPECT_FALSE(dump.dump({"Metadata"}, Secret(), vkIoDeviceDelegable::DelegableType(0), 9, "/x.pg", true, false));
  // Compression 9 is accepted above; 10 is out of range.
  EXPECT_FALSE(dump.dump({"Metadata"}, Secret(), vkIoDeviceDelegable::DelegableFile, 10, "/x.pg", true, false));
  // An empty schema list is an error and does not mean the whole database.
  EXPECT_FALSE(dump.dump({}, Secret(), vkIoDeviceDelegable::DelegableFile, 9, "/x.pg", true, false));
}

TEST(PostgreDumpRestore, CopiesSchemasWithTheirRowsAndFunctionsOnTheServersPrograms) {
  ZQ_NEED_PG();
  zqtest::CapturingLog log;
  // No folder set: the one of the server's own version.
  vkPgDb::vkPostgreClientPrograms::setFolder("");
  vkpgtest::ScratchDatabase source("dr_source");
  vkpgtest::ScratchDatabase target("dr_target");
  ASSERT_TRUE(source.created() && target.created());
  // "Mixed" needs its quotes to keep the capital letter. The schema `other` and the comment on the
  // database are there to show what must not be copied when only "Mixed" is dumped.
  ASSERT_TRUE(zqtest::PgExec(source.name(),
                             "CREATE SCHEMA \"Mixed\"; CREATE SCHEMA other;"
                             "CREATE TABLE \"Mixed\".t AS SELECT g AS x FROM generate_series(1, 1000) g;"
                             "CREATE FUNCTION \"Mixed\".f() RETURNS int LANGUAGE sql AS 'SELECT 7';"
                             "CREATE TABLE other.t (x int);"
                             "COMMENT ON DATABASE " + vkPgDb::QuotedIdentifier(source.name()) + " IS 'stays'"));
  TemporaryFolder folder;
  const std::string path = folder.path + "/data.pg";
  vkPgDb::vkPostgreDump dump;
  ASSERT_TRUE(dump.dump({"Mixed"}, vkpgtest::Parameters(source.name()), vkIoDeviceDelegable::DelegableFile, 9, path,
                        true, false))
      << dump.getLastError();
  vkPgDb::vkPostgreRestore restore;
  // Four jobs work on one archive, which pg_restore allows for the custom format that the dump
  // writes.
  ASSERT_TRUE(restore.restore(vkpgtest::Parameters(target.name()), path, 4, false)) << restore.getLastError();
  // The numbers 1 to 1000 add up to 1000 * 1001 / 2 = 500500, so a lost or repeated row would
  // show.
  EXPECT_EQ(zqtest::PgScalar(target.name(), "SELECT sum(x) FROM \"Mixed\".t"), "500500");
  EXPECT_EQ(zqtest::PgScalar(target.name(), "SELECT \"Mixed\".f()"), "7");
  // to_regnamespace gives NULL for a schema that does not exist, where a cast to regnamespace
  // would raise an error.
  EXPECT_EQ(zqtest::PgScalar(target.name(), "SELECT to_regnamespace('other') IS NULL"), "t");
  // The target keeps its own lack of a comment: 'stays' belongs to the source database and must
  // not travel with the schema.
  EXPECT_EQ(zqtest::PgScalar(target.name(), "SELECT shobj_description(oid, 'pg_database') IS NULL FROM pg_database"
                                            " WHERE datname = current_database()"),
            "t");
  // Restored twice: the objects exist, the first error stops it.
  EXPECT_FALSE(restore.restore(vkpgtest::Parameters(target.name()), path, 1, false));
  EXPECT_NE(restore.getLastError().find("already exists"), std::string::npos) << restore.getLastError();
  // With drop statements it goes through.
  EXPECT_TRUE(restore.restore(vkpgtest::Parameters(target.name()), path, 1, true)) << restore.getLastError();
  // Still 1000 and not 2000: the table was dropped and filled again, not appended to.
  EXPECT_EQ(zqtest::PgScalar(target.name(), "SELECT count(*) FROM \"Mixed\".t"), "1000");

  // The schema name is matched exactly: "mixed" does not exist.
  EXPECT_FALSE(dump.dump({"mixed"}, vkpgtest::Parameters(source.name()), vkIoDeviceDelegable::DelegableFile, 9,
                         path, true, false));
  // The search relies on pg_dump's English wording, which the LC_ALL=C checked in the first dump
  // test keeps independent of the machine's locale.
  EXPECT_NE(dump.getLastError().find("no matching schemas"), std::string::npos) << dump.getLastError();
}
