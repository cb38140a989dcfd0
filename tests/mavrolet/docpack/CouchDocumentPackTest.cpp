/*
 * Exercises dumping a Couch database into a compressed document pack and restoring it, using Couch
 * and PostgreSQL test servers. A dump takes the expected ids and timestamps from the build
 * database and the documents from the source database. A restore reads the pack and uploads it in
 * batches, either with the revisions it holds or after comparing timestamps with the target. The
 * fixture makes these databases and a temporary folder for each test; tests fill packs through a
 * dump, the pack writer or raw bytes, then judge the outcome by the target's documents, the bulk
 * requests and the captured log.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/docpack/CouchDocumentPack.h"
#include "mavrolet/metadata/MetadataSwissKnife.h"
#include "platform/vkhttp/CouchTestSupport.h"
#include "vkdocpack/JsonDocumentPackReader.h"
#include "vkdocpack/JsonDocumentPackWriter.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkhttp/MultiThreadedDocumentUploader.h"
#include "vkjson/Json2Variant.h"

namespace {

using vkhttptest::Server;
using Map = vk::vkVariant::vkVariantMapImpl;
namespace helpers = vk::http::HttpHelpers;

// Id of the document whose upload by a timestamp restore turns the caller's flag to true.
const std::string kIndexMapping = "com.morvanta:indexmapping";

// Collects the raw document texts in the order the reader delivers them, and accepts whatever
// comes, so that a test can count what a pack holds.
class PackDocuments : public zq::JsonDocumentPackReader {
 public:
  std::vector<std::string> texts;

 protected:
  bool onPackBegin(uint32_t, uint64_t) override { return true; }
  bool onDocument(const char* text, size_t length) override {
    texts.emplace_back(text, length);
    return true;
  }
  bool onPackEnd() override { return true; }
};

// A pack of `count` documents of `length` bytes of one letter, written without
// holding or compressing a document whole: each 1 MiB of letters is compressed once,
// as a fragment of its own (no reference reaches out of it), and repeated.
void WriteLetterPack(const std::string& path, int count, uint32_t length) {
  // Negative window bits give raw deflate data without header or checksum, and the sync flush ends
  // on a byte boundary without a final block. That is what allows fragments to be written one
  // after another as a single stream.
  auto fragment = [](const std::string& bytes) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound is meant for a stream ended with Z_FINISH; the extra 16 bytes leave room for
    // the empty block that a sync flush appends.
    std::string out(deflateBound(&stream, bytes.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_SYNC_FLUSH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  };
  // Low byte first: le(1, 4) gives 01 00 00 00.
  auto le = [](uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
  };
  const std::string letters(1 << 20, 'a');
  const std::string lettersFragment = fragment(letters);
  // Each document is preceded by its length in 4 bytes, inside the compressed stream, so the
  // prefix counts in both checksums.
  const std::string prefix = le(length, 4);
  const std::string prefixFragment = fragment(prefix);
  auto sum = [](const std::string& bytes, bool adler) {
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    return adler ? adler32(1, data, bytes.size()) : crc32(0, data, bytes.size());
  };
  // Both checksums cover the uncompressed bytes and start from their standard values, 0 for CRC-32
  // and 1 for Adler-32. The combine functions extend them by a part's own checksum and length, so
  // the whole content never has to be in memory.
  uLong crc = 0, adler = 1;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The fragments carry no zlib header, so its two bytes are written by hand after the pack's own
  // header.
  out << "ZQJDPACK" << le(1, 4) << "\x78\xda";
  for (int document = 0; document < count; ++document) {
    out << prefixFragment;
    crc = crc32_combine(crc, sum(prefix, false), prefix.size());
    adler = adler32_combine(adler, sum(prefix, true), prefix.size());
    // Letters go out in whole MiB, so `length` must be a multiple of 1 MiB, or the text would be
    // longer than its prefix says. For 256 MiB the loop runs 256 times.
    for (uint32_t done = 0; done < length; done += letters.size()) {
      out << lettersFragment;
      crc = crc32_combine(crc, sum(letters, false), letters.size());
      adler = adler32_combine(adler, sum(letters, true), letters.size());
    }
  }
  // The final empty block, then the stream's big-endian Adler-32.
  out << std::string("\x03\x00", 2);
  // High byte first, as zlib wants it, unlike the pack's own fields, which go through le.
  for (int shift = 24; shift >= 0; shift -= 8) out << static_cast<char>(adler >> shift);
  // The trailer follows the compressed stream uncompressed: 8 bytes of mark, 8 of document count
  // and 4 of CRC, 20 in total.
  out << "ZQJDTAIL" << le(count, 8) << le(crc, 4);
}

// Peak resident bytes a call adds, measured in a child process of its own (which
// starts with this process' resident pages); `ms` is how long the child ran and
// `result` what the call returned (false as well when the child did not end by
// itself within 30 s).
size_t PeakGrowthInChild(const std::function<bool()>& call, bool& result, long& ms) {
  long pages = 0, resident = 0;
  // The second field of statm is the resident size in pages. It is read before the fork, as the
  // baseline to subtract from the child's peak.
  std::ifstream("/proc/self/statm") >> pages >> resident;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // The default action of SIGALRM ends the child, so a call that hangs cannot block the parent
    // in wait4; WIFEXITED is then false.
    alarm(30);
    // _exit skips the exit handlers and stream buffers inherited from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(call() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  // SIZE_MAX exceeds any limit a caller sets, so a failed measurement cannot pass for a small one.
  // `result` and `ms` keep the caller's values.
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return SIZE_MAX;
  ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  result = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Linux reports ru_maxrss in KiB while statm counts pages; both are turned into bytes before
  // they are compared.
  const size_t peak = static_cast<size_t>(usage.ru_maxrss) * 1024;
  const size_t before = static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The values are unsigned, so a peak below the baseline is reported as 0 instead of wrapping
  // around.
  return peak > before ? peak - before : 0;
}

zq::deployment::MetadataSwissKnife Knife() {
  return zq::deployment::MetadataSwissKnife(nullptr, Server(), nullptr, vk::elasticsearch::ESConnectionParameters());
}

// Every document of a database (design documents aside), by id.
std::map<std::string, Map> AllDocuments(const std::string& database) {
  vk::http::HttpConnection connection{std::vector<std::string>()};
  helpers::HttpResult result;
  Map answer;
  std::map<std::string, Map> out;
  // With include_docs each row carries the whole document, so one request is enough.
  helpers::HttpGetJson(connection, Server().toDatabaseUrl(database).toUrl("_all_docs", {{"include_docs", "true"}}),
                       answer, result, nullptr);
  for (const vk::vkVariant& row : answer["rows"].asList()) {
    const Map& doc = row.asMap().at("doc").asMap();
    const std::string id = doc.at("_id").asString();
    if (id.rfind("_design/", 0) != 0) out[id] = doc;
  }
  return out;
}

// `docs` holds JSON objects separated by commas, without brackets. With new_edits false Couch
// keeps the given _rev instead of assigning one, which lets tests fix revisions in advance. The
// outcome is known only once waitForEnd has returned.
bool Store(const std::string& database, const std::string& docs) {
  vk::couch::MultiThreadedDocumentUploader uploader(Server(), database, 1);
  std::string body = R"({"new_edits":false,"docs":[)" + docs + "]}";
  return uploader.sendBatch(body) && uploader.waitForEnd();
}

class DocumentPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zqtest::CouchConfigured() || !zqtest::PgConfigured()) GTEST_SKIP() << "test servers not configured";
    char pattern[] = "/tmp/zqdocpackXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    pack = dir + "/metadata.pack";
    source = zqtest::UniqueName("packsrc");
    target = zqtest::UniqueName("packdst");
    build = zqtest::UniqueName("packbuild");
    // A project database is not empty: it comes with a project status document and with the
    // _design/global views that the timestamp restore queries.
    ASSERT_TRUE(Knife().createProjectDb(source, false));
    ASSERT_TRUE(Knife().createProjectDb(target, false));
    ASSERT_TRUE(zqtest::PgExec("postgres", "CREATE DATABASE \"" + build + "\""));
    // The dump looks up its ids and timestamps in this schema. The tests put rows into Parts and
    // Links; the other two tables stay empty.
    ASSERT_TRUE(zqtest::PgExec(build,
                               "CREATE SCHEMA \"Metadata\";"
                               "CREATE TABLE \"Metadata\".\"Parts\" (docid text, ts bigint);"
                               "CREATE TABLE \"Metadata\".\"Links\" (linkname text, ts bigint);"
                               "CREATE TABLE \"Metadata\".\"AttachedDocuments\" (attacheddocname text, ts bigint);"
                               "CREATE TABLE \"Metadata\".\"ProjectDocuments\" (docid text, ts bigint);"));
  }
  void TearDown() override {
    // googletest calls TearDown after a skipped SetUp too. An empty `source` means that SetUp
    // stopped before it created anything.
    if (source.empty()) return;
    Knife().deleteCouchDb(source);
    Knife().deleteCouchDb(target);
    zqtest::PgExec("postgres", "DROP DATABASE IF EXISTS \"" + build + "\"");
    std::filesystem::remove_all(dir);
  }

  bool dump() {
    return zq::server::DumpCouchDbUtf8(Server(), source, zqtest::PgParameters(build), pack,
                                       vk::vkIoDeviceDelegable::DelegableFile, 6);
  }
  // Texts are stored without a check of their JSON, which lets tests build packs that no dump
  // would produce. A failing ASSERT leaves this helper but not the test that called it.
  void writePack(const std::vector<std::string>& texts) {
    zq::JsonDocumentPackWriter writer;
    ASSERT_TRUE(writer.initJsonDocumentPack(pack, vk::vkIoDeviceDelegable::DelegableFile, 1));
    for (const std::string& text : texts) ASSERT_TRUE(writer.addDocument(text));
    ASSERT_TRUE(writer.closeJsonDocumentPack());
  }
  // Database names are unique to a test, so the count is not mixed with requests of other tests.
  // The tests that use it never call Store on the counted database.
  size_t bulkRequests(const std::string& database) {
    return vkhttptest::RequestLog("/" + database + "/_bulk_docs", "POST").size();
  }

  std::string dir, pack, source, target, build;
};

// A source database of parts, links and confs, with the build database listing the
// parts and links; 1000 parts so that a full id batch goes out during the walk.
TEST_F(DocumentPackTest, DumpAndRestoreRoundTripEveryDocumentAndRevision) {
  std::string docs, rows;
  // Document and row get the same ts, because the dump refuses a document older than its row.
  // Revisions vary from 1 to 5: part:7 has 3-a1b2.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "part:" + std::to_string(i);
    docs += (i ? "," : "") + std::string(R"({"_id":")") + id + R"(","_rev":")" + std::to_string(1 + i % 5) +
            R"(-a1b2","type":"partmetadata","ts":)" + std::to_string(1766000000000000 + i) +
            R"(,"meta":{"n":)" + std::to_string(i) + R"(,"f":0.5,"tags":["x","y"]}})";
    rows += (i ? "," : "") + std::string("('") + id + "'," + std::to_string(1766000000000000 + i) + ")";
  }
  // The link gets a row below, the conf does not: the dump has to find confs in the source
  // database by itself.
  docs += R"(,{"_id":"link:1","_rev":"2-cc","type":"linkmetadata","ts":7},)"
          R"({"_id":"conf:1","_rev":"1-dd","type":"conf","ts":3,"label":"c"})";
  ASSERT_TRUE(Store(source, docs));
  // part:0 listed twice (the first row's ts holds), an empty id that names nothing.
  ASSERT_TRUE(zqtest::PgExec(build, "INSERT INTO \"Metadata\".\"Parts\" VALUES " + rows +
                                        ",('part:0',1766000000000000),('',5),('nots',NULL)"));
  ASSERT_TRUE(zqtest::PgExec(build, "INSERT INTO \"Metadata\".\"Links\" VALUES ('link:1',7)"));
  ASSERT_TRUE(dump());
  EXPECT_FALSE(std::filesystem::exists(pack + ".partial"));
  PackDocuments packed;
  ASSERT_TRUE(packed.readJsonDocumentPack(pack));
  // 1000 parts, one link and one conf; the repeated part:0, the empty id and the row with a NULL
  // ts add nothing and do not fail the dump.
  EXPECT_EQ(packed.texts.size(), 1002u);

  // A restore into an empty database keeps every revision.
  ASSERT_TRUE(Knife().deleteCouchDb(target));
  // The target made in SetUp already holds a document of its own; an empty database makes the
  // comparison below exact.
  ASSERT_TRUE(Knife().createEmptyDb(target));
  zqtest::CapturingLog log;
  ASSERT_TRUE(zq::server::RestoreCouchDbUtf8(pack, Server(), target, 1 << 20, 100));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogInformation, "Restore Couch metadata : upload 1002 documents in "));
  const auto restored = AllDocuments(target);
  auto original = AllDocuments(source);
  original.erase("com.morvanta:projectstatus");  // neither listed nor a conf: not dumped
  EXPECT_EQ(restored.size(), 1002u);
  EXPECT_TRUE(restored == original);
  // Ten batches of 100 documents and one of 2. At under 200 bytes a document, the limit of 1 MiB
  // is never reached.
  EXPECT_EQ(bulkRequests(target), 11u);
}

TEST_F(DocumentPackTest, DumpFailuresLeaveNoPack) {
  ASSERT_TRUE(Store(source, R"({"_id":"part:old","_rev":"1-a","type":"partmetadata","ts":-1},)"
                            R"({"_id":"part:ok","_rev":"1-a","type":"partmetadata","ts":6})"));
  struct Case {
    const char* name;
    std::string sql;   // rows for the build database
    std::string docs;  // more source documents
    std::string line;  // the critical line logged
  };
  const std::vector<Case> cases = {
      {"older than the build", "INSERT INTO \"Metadata\".\"Parts\" VALUES ('part:old',5)", "",
       "Failed to retrieve document due to timestamp inconsistency : part:old has timestamp -1 but 5 is expected"},
      {"missing document", "INSERT INTO \"Metadata\".\"Links\" VALUES ('link:gone',1)", "", "Couch error not_found"},
      {"conf without ts", "", R"({"_id":"conf:nots","_rev":"1-a","type":"conf"})",
       "Document has no timestamp conf:nots"},
      {"conf with a text ts", "", R"({"_id":"conf:text","_rev":"1-a","type":"conf","ts":"5"})",
       "Document has no valid timestamp type conf:text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows of the previous case go, so that each failure comes from its own case. part:old
    // stays in the source but does no harm while unlisted.
    ASSERT_TRUE(zqtest::PgExec(build, "TRUNCATE \"Metadata\".\"Parts\", \"Metadata\".\"Links\""));
    if (!c.sql.empty()) {
      ASSERT_TRUE(zqtest::PgExec(build, c.sql));
    }
    if (!c.docs.empty()) {
      ASSERT_TRUE(Store(source, c.docs));
    }
    zqtest::CapturingLog log;
    EXPECT_FALSE(dump());
    EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, c.line));
    EXPECT_FALSE(std::filesystem::exists(pack));
    EXPECT_FALSE(std::filesystem::exists(pack + ".partial"));
    // Confs are dumped without being listed, so the TRUNCATE above does not take them out of the
    // next dump.
    if (!c.docs.empty()) {  // the conf goes again, or it fails every later case
      Map doc;
      ASSERT_TRUE(vk::json::Json2Variant::Convert(c.docs, doc));
      vk::http::HttpConnection connection{std::vector<std::string>()};
      helpers::HttpResult result;
      // Couch deletes only when given the current revision; it is the one in the text, since Store
      // keeps revisions as written.
      ASSERT_TRUE(helpers::HttpDelete(
          connection, Server().toDocumentUrl(source, doc["_id"].asString(), {{"rev", doc["_rev"].asString()}}),
          result, nullptr));
    }
  }
  zqtest::CapturingLog log;
  EXPECT_FALSE(zq::server::DumpCouchDbUtf8(Server(), source, zqtest::PgParameters(build + "_none"), pack,
                                           vk::vkIoDeviceDelegable::DelegableFile, 6));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "DumpCouchDb : Fail to open pg connection "));
  // This database exists, so the connection opens, but it has no Metadata schema and the query
  // fails instead.
  EXPECT_FALSE(zq::server::DumpCouchDbUtf8(Server(), source, zqtest::PgParameters("postgres"), pack,
                                           vk::vkIoDeviceDelegable::DelegableFile, 6));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical,
                            "DumpCouchDb : Fail to retrieve partmetadata and linkmetadata documents "));
  EXPECT_FALSE(std::filesystem::exists(pack));
}

TEST_F(DocumentPackTest, RestoreBatchesByDocumentsAndBytes) {
  std::vector<std::string> texts;
  // Starting at 10 keeps each number at two digits, d10 to d21, so `size` holds for each text.
  for (int i = 0; i < 12; ++i) texts.push_back(R"({"_id":"d)" + std::to_string(10 + i) + R"(","_rev":"1-a","ts":1})");
  writePack(texts);
  const uint64_t size = texts[0].size();  // all of one length
  struct Case {
    uint64_t maxBytes;
    uint32_t maxDocs;
    size_t requests;
  };
  // 5 docs each: 5,5,2; a budget of exactly two texts plus nothing for the comma
  // still takes the second; maxBytes 0 and maxDocs 1 send each alone; maxDocs 0
  // first sends an empty batch.
  for (const Case& c : std::vector<Case>{{1 << 20, 5, 3}, {2 * size, 100, 6}, {2 * size - 1, 100, 12},
                                         {0, 100, 12}, {1 << 20, 1, 12}, {1 << 20, 0, 13}}) {
    SCOPED_TRACE(std::to_string(c.maxBytes) + "/" + std::to_string(c.maxDocs));
    const std::string database = zqtest::UniqueName("packbatch");
    ASSERT_TRUE(Knife().createEmptyDb(database));
    EXPECT_TRUE(zq::server::RestoreCouchDbUtf8(pack, Server(), database, c.maxBytes, c.maxDocs));
    // The byte budget counts the texts alone. With 2 * size two fit, giving 12 / 2 = 6 requests;
    // one byte less and the second no longer fits, giving 12. A text larger than the whole budget
    // still goes, alone.
    EXPECT_EQ(bulkRequests(database), c.requests);
    EXPECT_EQ(AllDocuments(database).size(), 12u);
    Knife().deleteCouchDb(database);
  }
}

TEST_F(DocumentPackTest, RestoresRefuseDamagedAndHostilePacksBeforeSendingAnything) {
  const std::string good = R"({"_id":"a","_rev":"1-a","ts":1})";
  // The valid document stands first, so a restore that uploaded while still reading would leave it
  // in the target. The third pack's text would close the docs array if pasted into a bulk body as
  // it is. A fractional ts is refused by the plain restore as well, though that one compares no
  // timestamps.
  const std::vector<std::vector<std::string>> packs = {
      {good, R"({"_id":"_design/global","_rev":"9-a","views":{}})"},
      {good, R"({"_id":"_local/x","_rev":"0-1"})"},
      {good, R"({"_id":"b"}]},{"_id":"_design/evil"})"},
      {good, R"(["not","an","object"])"},
      {good, R"({"_rev":"1-a"})"},
      {good, R"({"_id":"c","ts":1.5})"},
  };
  for (const auto& texts : packs) {
    SCOPED_TRACE(texts[1]);
    writePack(texts);
    bool flag = false;
    EXPECT_FALSE(zq::server::RestoreCouchDbUtf8(pack, Server(), target, 1 << 20, 100));
    EXPECT_FALSE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 100));
  }
  writePack({good});
  // One byte less cuts into the trailer: the document itself is still complete, but the pack is
  // not.
  std::filesystem::resize_file(pack, std::filesystem::file_size(pack) - 1);
  EXPECT_FALSE(zq::server::RestoreCouchDbUtf8(pack, Server(), target, 1 << 20, 100));
  EXPECT_EQ(bulkRequests(target), 0u);
  EXPECT_EQ(AllDocuments(target).count("a"), 0u);
}

TEST_F(DocumentPackTest, RestoresRefuseAPackOfHugeDocumentsAtOnceAndInLittleMemory) {
  WriteLetterPack(pack, 4, 256u << 20);
  // The pack unpacks to 4 * 256 MiB = 1 GiB. Its 1024 letter fragments must therefore average less
  // than 2 KiB each.
  ASSERT_LT(std::filesystem::file_size(pack), 2u << 20);
  const std::vector<std::pair<const char*, std::function<bool()>>> restores = {
      {"plain", [this] { return zq::server::RestoreCouchDbUtf8(pack, Server(), target, 1 << 20, 100); }},
      {"timestamped",
       [this] {
         bool flag = false;
         return zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 100);
       }},
  };
  for (const auto& restore : restores) {
    SCOPED_TRACE(restore.first);
    // Starts as true so that a child that could not be run fails the check below instead of
    // passing as a refusal.
    bool restored = true;
    long ms = 0;
    const size_t growth = PeakGrowthInChild(restore.second, restored, ms);
    EXPECT_FALSE(restored);
    // A child killed by the alarm also reports false; the time limit tells a real refusal from
    // that.
    EXPECT_LT(ms, 1000);
    // Unpacking a single document whole would take 256 MiB, eight times this limit.
    EXPECT_LT(growth, 32u << 20);
  }
  EXPECT_EQ(bulkRequests(target), 0u);
}

TEST_F(DocumentPackTest, RestoresTakeDocumentsUpToTheirBound) {
  const std::string head = R"({"_id":"big","_rev":"1-a","ts":1,"pad":")";
  // One byte over the default bound: the letters fill what the head and the closing quote and
  // brace leave of 8000001 bytes.
  const std::string big = head + std::string(zq::server::kDefaultRestoreMaxDocumentBytes + 1 - head.size() - 2, 'a') + "\"}";
  writePack({R"({"_id":"small","_rev":"1-a","ts":1})", big});
  const std::string refused = "Document pack " + pack + ": document 2 of 8000001 bytes is larger than the bound of ";
  for (const bool timestamped : {false, true}) {
    SCOPED_TRACE(timestamped);
    // A null bound leaves the last argument out, so that the default bound itself is tested.
    auto restore = [&](const std::string& database, const uint64_t* bound) {
      bool flag = false;
      if (timestamped) {
        return bound ? zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), database, flag, nullptr, 1 << 20, 100, *bound)
                     : zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), database, flag, nullptr, 1 << 20, 100);
      }
      return bound ? zq::server::RestoreCouchDbUtf8(pack, Server(), database, 1 << 20, 100, *bound)
                   : zq::server::RestoreCouchDbUtf8(pack, Server(), database, 1 << 20, 100);
    };
    const std::string database = zqtest::UniqueName("packbound");
    ASSERT_TRUE(Knife().createProjectDb(database, false));
    zqtest::CapturingLog log;
    EXPECT_FALSE(restore(database, nullptr));
    EXPECT_TRUE(log.has(vk::vkLogCritical, refused + "8000000 bytes"));
    // Not even the small document goes out, though it fits and comes first in the pack.
    EXPECT_EQ(bulkRequests(database), 0u);
    // Exactly the document's size: the bound is inclusive.
    const uint64_t larger = big.size();
    EXPECT_TRUE(restore(database, &larger));
    auto documents = AllDocuments(database);
    EXPECT_EQ(documents["big"]["pad"].asString().size(), big.size() - head.size() - 2);
    EXPECT_EQ(documents.count("small"), 1u);
    Knife().deleteCouchDb(database);
  }
}

TEST_F(DocumentPackTest, TimestampRestoreKeepsNewerCopiesAndReplacesOlderOnes) {
  // Revisions ending in -t belong to the target and those in -p to the pack, so the _rev read back
  // shows which copy survived.
  ASSERT_TRUE(Store(target, R"({"_id":"part:same","_rev":"2-t","type":"partmetadata","ts":5},)"
                            R"({"_id":"part:older","_rev":"3-t","type":"partmetadata","ts":3},)"
                            R"({"_id":"part:nots","_rev":"1-t","type":"partmetadata"},)"
                            R"({"_id":"com.morvanta:indexmapping","_rev":"1-t","type":"projectdocument","ts":9})"));
  writePack({R"({"_id":"part:same","_rev":"1-p","type":"partmetadata","ts":5,"v":"pack"})",
             R"({"_id":"part:older","_rev":"1-p","type":"partmetadata","ts":7,"v":"pack"})",
             R"({"_id":"part:new","_rev":"1-p","type":"partmetadata","ts":1,"v":"pack"})",
             R"({"_id":"part:nots","_rev":"1-p","type":"partmetadata","ts":99,"v":"pack"})",
             R"({"_id":"com.morvanta:indexmapping","_rev":"1-p","type":"projectdocument","ts":9,"v":"pack"})"});
  zqtest::CapturingLog log;
  bool flag = false;
  ASSERT_TRUE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 2));
  // The index mapping has ts 9 on both sides, so it is not sent and the flag is untouched.
  EXPECT_FALSE(flag);
  // The count is that of the pack's documents, including the three that were left as they are on
  // the server.
  EXPECT_TRUE(log.hasPrefix(vk::vkLogInformation, "Restore Couch metadata : upload 5 documents in "));
  auto docs = AllDocuments(target);
  // An equal ts keeps the target's copy, and so does a target copy without a ts, even against 99
  // in the pack.
  EXPECT_EQ(docs["part:same"]["_rev"].asString(), "2-t");
  EXPECT_EQ(docs["part:nots"]["_rev"].asString(), "1-t");
  EXPECT_EQ(docs[kIndexMapping]["_rev"].asString(), "1-t");
  // The replacement is a normal edit on top of the target's revision 3, so the server makes a
  // revision 4; the pack's 1-p is not used.
  EXPECT_EQ(docs["part:older"]["_rev"].asString().substr(0, 2), "4-");
  EXPECT_EQ(docs["part:older"]["v"].asString(), "pack");
  EXPECT_EQ(docs["part:new"]["_rev"].asString().substr(0, 2), "1-");
  EXPECT_EQ(docs["part:new"]["v"].asString(), "pack");

  // The index mapping document older on the server: sent, the flag stays true.
  writePack({R"({"_id":"com.morvanta:indexmapping","type":"projectdocument","ts":10})"});
  ASSERT_TRUE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 2));
  EXPECT_TRUE(flag);
  EXPECT_EQ(AllDocuments(target)[kIndexMapping]["ts"].toInteger(), 10);
}

TEST_F(DocumentPackTest, TimestampRestoreFailsOnDocumentsItCannotPlace) {
  // An untyped document is not in the timestamped view: it goes without a revision
  // and the server refuses it as a conflict, which fails the restore.
  ASSERT_TRUE(Store(target, R"({"_id":"untyped","_rev":"1-t","ts":1})"));
  writePack({R"({"_id":"untyped","ts":50})", R"({"_id":"part:fine","type":"partmetadata","ts":1})"});
  zqtest::CapturingLog log;
  bool flag = false;
  // One refused document is enough to fail the whole restore, even with an acceptable one beside
  // it.
  EXPECT_FALSE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 100));
  EXPECT_TRUE(log.hasPrefix(vk::vkLogCritical, "Bulk upload to " + target + " failed: untyped: conflict"));
  EXPECT_FALSE(log.hasPrefix(vk::vkLogInformation, "Restore Couch metadata"));

  // The restore takes the target's timestamps from this view, so an error there has to fail it
  // too. The same log is still capturing, but this message differs from those of the first
  // attempt.
  vkhttptest::Fault fault(R"({"path":"/)" + target + R"(/_design/global/_view/timestamped","status":500})");
  ASSERT_TRUE(fault.active());
  EXPECT_FALSE(zq::server::RestoreCouchDbUtf8WithTS(pack, Server(), target, flag, nullptr, 1 << 20, 100));
  EXPECT_TRUE(log.has(vk::vkLogCritical, "Failed to get timestamped view"));
}

}  // namespace
