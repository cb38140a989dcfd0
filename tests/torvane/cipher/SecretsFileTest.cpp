/*
 * Checks how ReadSecretsFile looks up a name, which files it refuses, and how the key phrase
 * functions reach the file through TORVANE_SECRETS_FILE. The tests write their files into a
 * TempDir and open a CapturingLog ahead of the lookup, so that its entries are caught. A refused
 * file gives false and one critical entry; a missing file or name gives false and no entry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "CipherTestSupport.h"
#include "common/CapturingLog.h"
#include "torvane/cipher/KeyPhrases.h"
#include "torvane/cipher/SecretsFile.h"

using ciphertest::ScopedEnv;
using ciphertest::TempDir;
using zq::proxy::ReadSecretsFile;

namespace {

using Lines = std::vector<std::string>;

std::string RefusalPrefix(const std::string& path) { return "Secrets file " + path + " refused"; }

}  // namespace

TEST(SecretsFile, ReadsNameValueLines) {
  struct FormatCase {
    const char* content;
    bool found;
    const char* value;
  };
  // The text is split at the first '=', so "a=b" stays whole; blanks are trimmed at both ends but
  // kept inside "v w". The last of two equal names wins. "key_phrase=" is found with an empty
  // value, while "key_phrase" without '=' is not found, so the result tells the two apart.
  const FormatCase cases[] = {
      {"key_phrase=abc\n", true, "abc"},
      {"  key_phrase =  abc  \r\n", true, "abc"},
      {"\tkey_phrase\t=\tv w\t\n", true, "v w"},
      {"# key_phrase=commented\nkey_phrase=real", true, "real"},
      {"   # key_phrase=commented\n", false, ""},
      {"key_phrase=first\nother=x\nkey_phrase=second\n", true, "second"},
      {"\n\n   \nkey_phrase=x", true, "x"},
      {"key_phrase=a=b\n", true, "a=b"},
      {"key_phrase=\n", true, ""},
      {"key_phrase\n", false, ""},
      {"key_phrase_long=1\nkey=2\n", false, ""},
      {"other=1\n", false, ""},
      {"", false, ""},
  };
  TempDir dir;
  for (const FormatCase& c : cases) {
    zqtest::CapturingLog log;
    const std::string path = dir.write("secrets.conf", c.content, 0600);
    // Not empty at the start, so that the cases without a match show the value being cleared.
    std::string value = "previous";
    EXPECT_EQ(ReadSecretsFile(path, "key_phrase", value), c.found) << c.content;
    EXPECT_EQ(value, c.value) << c.content;
    EXPECT_TRUE(log.entries().empty()) << c.content;
  }
}

TEST(SecretsFile, RefusesFilesThatGroupOrOthersCanReadOrWrite) {
  struct ModeCase {
    mode_t mode;
    bool accepted;
  };
  // A single read or write bit for group or others is enough to refuse: 0620 fails through group
  // write alone. The owner's bits do not matter here, as 0400 and 0700 pass.
  const ModeCase cases[] = {{0600, true}, {0400, true}, {0700, true},  {0640, false}, {0604, false},
                            {0620, false}, {0602, false}, {0644, false}, {0666, false}};
  TempDir dir;
  for (const ModeCase& c : cases) {
    zqtest::CapturingLog log;
    const std::string path = dir.write("secrets.conf", "key_phrase=abc\n", c.mode);
    std::string value = "previous";
    EXPECT_EQ(ReadSecretsFile(path, "key_phrase", value), c.accepted) << std::oct << c.mode;
    EXPECT_EQ(value, c.accepted ? "abc" : "") << std::oct << c.mode;
    if (c.accepted) {
      EXPECT_TRUE(log.entries().empty());
    } else {
      ASSERT_EQ(log.entries().size(), 1u) << std::oct << c.mode;
      EXPECT_EQ(log.entries()[0].level, vk::vkLogCritical);
      EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, RefusalPrefix(path))) << log.entries()[0].text;
      // The refusal must not carry the file's value into the log.
      EXPECT_EQ(log.entries()[0].text.find("abc"), std::string::npos);
    }
  }
}

TEST(SecretsFile, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  TempDir dir;
  // Mode 0600 would be accepted, so the owner is the sole ground for refusal.
  const std::string path = dir.write("secrets.conf", "key_phrase=abc\n", 0600, 65534);
  zqtest::CapturingLog log;
  std::string value;
  EXPECT_FALSE(ReadSecretsFile(path, "key_phrase", value));
  EXPECT_EQ(value, "");
  ASSERT_EQ(log.texts(vk::vkLogCritical).size(), 1u);
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, RefusalPrefix(path)));
}

TEST(SecretsFile, RefusesWhatIsNoRegularFileWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  // Opening a FIFO for reading normally waits for a writer, and none comes here: a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.path(), fifo}) {
    zqtest::CapturingLog log;
    std::string value;
    EXPECT_FALSE(ReadSecretsFile(path, "key_phrase", value)) << path;
    EXPECT_EQ(log.texts(vk::vkLogCritical).size(), 1u) << path;
    EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, RefusalPrefix(path))) << path;
  }
}

TEST(SecretsFile, AMissingFileHoldsNothingAndLogsNothing) {
  TempDir dir;
  // A regular file used below as a directory, so that the open fails for another reason than a
  // missing name, yet must count as missing too.
  const std::string file = dir.write("plain", "x", 0600);
  zqtest::CapturingLog log;
  for (const std::string& path : {dir.path() + "/absent.conf", dir.path() + "/absent/secrets.conf",
                                  file + "/secrets.conf"}) {
    std::string value = "previous";
    EXPECT_FALSE(ReadSecretsFile(path, "key_phrase", value)) << path;
    EXPECT_EQ(value, "");
  }
  EXPECT_TRUE(log.entries().empty());
}

TEST(KeyPhrases, ComeFromTheFileTheEnvironmentNamesOrTheDefault) {
  {
    ScopedEnv unset("TORVANE_SECRETS_FILE", nullptr);
    EXPECT_EQ(zq::proxy::SecretsFilePath(), "/etc/torvane/secrets.conf");
  }
  {
    // An empty variable counts as an unset one.
    ScopedEnv empty("TORVANE_SECRETS_FILE", "");
    EXPECT_EQ(zq::proxy::SecretsFilePath(), "/etc/torvane/secrets.conf");
  }
  TempDir dir;
  const std::string path = dir.write("secrets.conf", "key_phrase=KEY\niv_phrase=IV\n", 0600);
  ScopedEnv set("TORVANE_SECRETS_FILE", path);
  EXPECT_EQ(zq::proxy::SecretsFilePath(), path);
  std::string phrase = "stale";
  zq::proxy::BuildKeyPhrase(phrase);
  EXPECT_EQ(phrase, "KEY");
  zq::proxy::BuildIvPhrase(phrase);
  EXPECT_EQ(phrase, "IV");

  // Read afresh at every call: nothing is kept between calls.
  dir.write("secrets.conf", "iv_phrase=NEW\n", 0600);
  // The phrase still holds "IV"; the name is gone from the rewritten file, so the old text must be
  // cleared.
  zq::proxy::BuildKeyPhrase(phrase);
  EXPECT_EQ(phrase, "");
  zq::proxy::BuildIvPhrase(phrase);
  EXPECT_EQ(phrase, "NEW");
}
