/*
 * Tests the plain record types of the proxy database without a connection: status numbers and
 * their texts, default values and ordering, the compressed build comment, and the comparing and
 * copying of projects. The helpers build the stored comment byte by byte, intact or with a chosen
 * defect, and extractBuildProperties() has to read it or refuse it. The copy test relies on the
 * equality that the test before it checks member by member.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tessaryn/xwBuildProperties.h"
#include "torvane/proxydb/ProxyCouchDbInfo.h"
#include "torvane/proxydb/ProxyDb.h"

namespace {

using namespace zq::proxy;
using Container = ProxyDb::BuildStatusContainer;
using Project = ProxyDb::GenerationProject;

TEST(ProxyDbStatusTexts, ProjectStatus) {
  const std::vector<std::string> texts = {"",            "connectorerror", "idle",          "lockupdating",
                                          "lockpacking", "lockbuilding",   "unavailable",   "missingpgdb",
                                          "lockmigrating", "migrationerror", "lockunpacking", "needmigration"};
  // The index in the table is the status number, so the order of the texts is part of the check.
  // Both directions are tested: 2 gives "idle" and "idle" gives 2.
  for (int status = 0; status < int(texts.size()); ++status) {
    EXPECT_EQ(ProxyDb::ProjectStatusToString(status), texts[status]) << status;
    EXPECT_EQ(ProxyDb::ProjectStatusFromString(texts[status]), status) << texts[status];
  }
  // The table ends at 11, so 12 is the first number outside. It gets the same empty text as status
  // 0 and cannot be told from it.
  EXPECT_EQ(ProxyDb::ProjectStatusToString(12), "");
  EXPECT_EQ(ProxyDb::ProjectStatusToString(-1), "");
  // An additional text accepted on reading; no status from 0 to 11 is written this way.
  EXPECT_EQ(ProxyDb::ProjectStatusFromString("errorfeeding"), PS_ConnectorError);
  // Matching is exact: case and trailing blanks count.
  EXPECT_EQ(ProxyDb::ProjectStatusFromString("Idle"), PS_Unknown);
  EXPECT_EQ(ProxyDb::ProjectStatusFromString("idle "), PS_Unknown);
}

TEST(ProxyDbStatusTexts, BuildStatus) {
  const std::vector<std::string> texts = {
      "Unknown",          "Replicating",        "Restoring",        "Synchronizing metadata",
      "Publishing",       "Published",          "Replicating error", "Restoring error",
      "Synchronizing metadata error",           "Publishing error", "UnknownError",
      "Db not listed",    "Db missing",         "Bad build pg db version", "Bad project couch db version",
      "Bad project es index version",           "Missing project couch db", "Missing project es index",
      "Migrating",        "Migration error",    "Post Migrating",   "File Missing",
      "BS_CheckingForMigration"};
  // Adjacent string literals join when a comma is missing; the count catches that before the loop
  // compares shifted texts.
  ASSERT_EQ(texts.size(), 23u);
  for (int status = 0; status < int(texts.size()); ++status)
    EXPECT_EQ(ProxyDb::BuildStatusToString(status), texts[status]) << status;
  EXPECT_EQ(ProxyDb::BuildStatusToString(23), "BuildStatus unexpected value");
  EXPECT_EQ(ProxyDb::BuildStatusToString(-1), "BuildStatus unexpected value");
}

TEST(ProxyDbRecords, DefaultsAndOrder) {
  const Container container;
  EXPECT_EQ(container.expTime, 0);
  EXPECT_TRUE(container.buildId.empty() && container.buildDbCommentZip.empty() && container.pwd.empty());
  EXPECT_EQ(container.status, 0);
  EXPECT_EQ(container.packStatus, 0);
  EXPECT_EQ(container.buildType, 0);

  const tProxyCouchDbInfo info;
  EXPECT_TRUE(info.dbName.empty() && info.projectId.empty());
  EXPECT_FALSE(info.isAssetDb || info.isDbAvailable || info.isIndexAvailable);

  // Byte order: digits before upper case before lower case; nothing but the id counts.
  std::vector<Container> builds(4);
  builds[0].buildId = "{b}";
  builds[1].buildId = "{a}";
  // The statuses go against the order of the ids: a sort that looked at them first would move {a},
  // with 9, to the end.
  builds[1].status = 9;
  builds[2].buildId = "{1}";
  builds[3].buildId = "{B}";
  builds[3].status = 1;
  std::sort(builds.begin(), builds.end());
  std::vector<std::string> order;
  for (const Container& build : builds) order.push_back(build.buildId);
  EXPECT_EQ(order, (std::vector<std::string>{"{1}", "{B}", "{a}", "{b}"}));
}

// The stored form: the text's length as uint32 little-endian, then a zlib stream.
std::vector<char> Compressed(const std::string& text, uint32_t announced) {
  uLongf size = compressBound(uLong(text.size()));
  std::vector<char> out(4 + size);
  // Lowest byte first: a length of 300 (0x012c) is stored as 2c 01 00 00. The announced length may
  // differ on purpose from that of the text.
  for (int i = 0; i < 4; ++i) out[i] = char((announced >> (8 * i)) & 0xff);
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data() + 4), &size,
                      reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 9),
            Z_OK);
  out.resize(4 + size);
  return out;
}
std::vector<char> Compressed(const std::string& text) { return Compressed(text, uint32_t(text.size())); }

// A raw deflate stream (no zlib header or checksum) behind a correct length.
std::vector<char> RawDeflate(const std::string& text) {
  z_stream stream{};
  // Negative window bits ask zlib for bare deflate data, here with a 32 KiB window.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<char> out(4 + deflateBound(&stream, uLong(text.size())));
  for (int i = 0; i < 4; ++i) out[i] = char((text.size() >> (8 * i)) & 0xff);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = uInt(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + 4);
  stream.avail_out = uInt(out.size() - 4);
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(4 + stream.total_out);
  deflateEnd(&stream);
  return out;
}

// 86 bytes long, so its length fits the single byte that the garbage case below uses for it.
const std::string kJson = "{\"buildid\":\"{0c5d2f1e-8a8b-4c1d-9e3f-0123456789ab}\",\"projectid\":\"project_a\",\"size\":42}";

TEST(ProxyDbRecords, CompressedCommentRoundTrips) {
  Container container;
  container.buildDbCommentZip = Compressed(kJson);
  xw::xwBuildProperties properties;
  ASSERT_TRUE(container.extractBuildProperties(properties));
  EXPECT_EQ(properties.getProperties().value("projectid", std::string()), "project_a");
  EXPECT_EQ(properties.getProperties().at("size").toInteger(), 42);
}

TEST(ProxyDbRecords, DamagedCommentsAreRefusedAndResetTheProperties) {
  std::vector<char> cut = Compressed(kJson);
  // Removes the 4-byte checksum and the last 2 bytes of deflate data, so the stream never reaches
  // its end, while the length in front stays right.
  cut.resize(cut.size() - 6);
  const std::vector<char> valid = Compressed(kJson);
  struct Case {
    const char* name;
    std::vector<char> zip;
  };
  // Each case breaks one thing: the size of the buffer, the stream, or the announced length, such
  // as 85 or 87 for the 86 bytes of text. The last one unpacks correctly and fails only as JSON,
  // because an array is no set of named properties.
  const Case cases[] = {
      {"three bytes", std::vector<char>(valid.begin(), valid.begin() + 3)},
      {"length only", std::vector<char>(valid.begin(), valid.begin() + 4)},
      {"stream cut short", cut},
      {"length smaller than the text", Compressed(kJson, uint32_t(kJson.size() - 1))},
      {"length larger than the text", Compressed(kJson, uint32_t(kJson.size() + 1))},
      {"length over 64 MiB", Compressed(kJson, 64u * 1024u * 1024u + 1u)},
      {"length 4 GiB - 1", Compressed(kJson, 0xffffffffu)},
      {"raw deflate, no zlib header", RawDeflate(kJson)},
      {"garbage stream", {char(kJson.size()), 0, 0, 0, 'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'}},
      {"text that is no JSON object", Compressed("[1,2,3]")},
  };
  for (const Case& c : cases) {
    Container container;
    container.buildDbCommentZip = c.zip;
    xw::xwBuildProperties properties;
    // Old content must be there beforehand, or the check for emptiness would pass even if a
    // refusal left the object alone.
    ASSERT_TRUE(properties.initFromJson("{\"stale\":true}"));
    EXPECT_FALSE(container.extractBuildProperties(properties)) << c.name;
    EXPECT_TRUE(properties.isEmpty()) << c.name;
  }

  // No comment stored: the properties are not touched.
  Container empty;
  xw::xwBuildProperties properties;
  ASSERT_TRUE(properties.initFromJson("{\"kept\":true}"));
  // Also false, but the old content stays; after a false result the object is therefore not
  // necessarily empty.
  EXPECT_FALSE(empty.extractBuildProperties(properties));
  EXPECT_EQ(properties.getProperties().count("kept"), 1u);
}

TEST(ProxyDbRecords, GenerationProjectEquality) {
  EXPECT_TRUE(Project() == Project());
  const Project defaults;
  EXPECT_TRUE(defaults.isBuildable);
  EXPECT_TRUE(defaults.needRebuild);
  EXPECT_EQ(defaults.status, PS_Unknown);
  // One change per member that takes part in the comparison, each to a value other than the
  // default.
  const std::vector<std::function<void(Project&)>> changes = {
      [](Project& p) { p.projectId = "x"; },
      [](Project& p) { p.statusChangeTimestamp = "x"; },
      [](Project& p) { p.projectProperties = "x"; },
      [](Project& p) { p.projectStatusJsonB64 = "x"; },
      [](Project& p) { p.buildPolicy = "x"; },
      [](Project& p) { p.lastBuildError = "x"; },
      [](Project& p) { p.status = PS_Idle; },
      [](Project& p) { p.isBuildable = false; },
      [](Project& p) { p.needRebuild = false; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    Project changed;
    changes[i](changed);
    EXPECT_FALSE(changed == defaults) << "member " << i;
  }
}

TEST(ProxyDbRecords, CopyNonPrimarilyPgInformation) {
  Project mine;
  mine.projectId = "p";
  mine.statusChangeTimestamp = "t1";
  mine.buildPolicy = "policy";
  mine.lastBuildError = "error";
  // Starting from a copy keeps the project id equal, which the copying requires, and leaves only
  // the chosen differences.
  Project theirs = mine;
  theirs.statusChangeTimestamp = "t2";
  theirs.buildPolicy = "other policy";
  theirs.lastBuildError = "other error";

  // Only a flag differs: copied, but no change reported.
  theirs.needRebuild = false;
  EXPECT_FALSE(mine.copyNonPrimarilyPgInformation(theirs));
  EXPECT_FALSE(mine.needRebuild);

  // Each of document, status and properties counts as a change.
  const std::vector<std::function<void(Project&)>> changes = {
      [](Project& p) { p.projectStatusJsonB64 = "e30="; },
      [](Project& p) { p.status = PS_LockBuilding; },
      [](Project& p) { p.projectProperties = "props"; },
  };
  // The changes add up in theirs, but mine catches up in each round, so only one counting member
  // differs at a time. The flipped flag has to travel along.
  for (const auto& change : changes) {
    change(theirs);
    theirs.isBuildable = !theirs.isBuildable;
    EXPECT_TRUE(mine.copyNonPrimarilyPgInformation(theirs));
    EXPECT_EQ(mine.projectStatusJsonB64, theirs.projectStatusJsonB64);
    EXPECT_EQ(mine.status, theirs.status);
    EXPECT_EQ(mine.projectProperties, theirs.projectProperties);
    EXPECT_EQ(mine.isBuildable, theirs.isBuildable);
    // Nothing is left to take over, although time stamp, policy and last error still differ: they
    // do not count as changes.
    EXPECT_FALSE(mine.copyNonPrimarilyPgInformation(theirs));
  }
  // What PostgreSQL holds is never taken over.
  EXPECT_EQ(mine.statusChangeTimestamp, "t1");
  EXPECT_EQ(mine.buildPolicy, "policy");
  EXPECT_EQ(mine.lastBuildError, "error");

  // Another project: nothing is copied.
  Project other;
  other.projectId = "q";
  other.status = PS_Unavailable;
  other.needRebuild = true;
  const Project before = mine;
  EXPECT_FALSE(mine.copyNonPrimarilyPgInformation(other));
  EXPECT_TRUE(mine == before);
}

}  // namespace
