/*
 * Checks that packs of JSON documents survive being written and read back, and that bad ones are
 * refused. Each test works in its own temporary folder, where packs are made by the real writer or
 * put together byte by byte. A recording reader then notes which slots were called and with what.
 * Damage must be found before the first slot runs, so a caller never acts on part of a bad pack.
 * On the writing side, the pack's name must stay free until the close succeeds.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vkdocpack/JsonDocumentPackReader.h"
#include "vkdocpack/JsonDocumentPackWriter.h"
#include "vksystem/vkFile.h"

namespace {

// Records what the reader hands out; can refuse at a chosen slot.
class Recorder : public zq::JsonDocumentPackReader {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> documents;
  uint64_t announced = 0;
  // The default -1 matches no index, so nothing is refused unless a test sets it.
  int refuseDocument = -1;  // index of the document whose slot answers false
  bool refuseBegin = false;

 protected:
  bool onPackBegin(uint32_t, uint64_t documentCount) override {
    calls.push_back("begin");
    announced = documentCount;
    return !refuseBegin;
  }
  bool onDocument(const char* text, size_t length) override {
    calls.push_back("document");
    // The explicit length keeps NUL bytes inside a document.
    documents.emplace_back(text, length);
    // The document is already stored, so size - 1 is its index. A refused document therefore still
    // appears in calls and documents.
    return static_cast<int>(documents.size()) - 1 != refuseDocument;
  }
  bool onPackEnd() override {
    calls.push_back("end");
    return true;
  }
};

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zqpackXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The path is the same on each call, so a later pack replaces the earlier one within a test.
  std::string write(const std::vector<std::string>& documents, int level = 6) {
    const std::string path = dir + "/pack";
    zq::JsonDocumentPackWriter writer;
    EXPECT_TRUE(writer.initJsonDocumentPack(path, vk::vkIoDeviceDelegable::DelegableFile, level));
    for (const std::string& document : documents) EXPECT_TRUE(writer.addDocument(document));
    EXPECT_TRUE(writer.closeJsonDocumentPack());
    return path;
  }

  static std::string load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string store(const std::string& bytes) {
    const std::string path = dir + "/crafted";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // Lowest byte first: le(1, 4) gives 01 00 00 00.
  static std::string le(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
  }
  // A pack assembled by hand around `records`, with the trailer's count and
  // checksum as given.
  static std::string craft(const std::string& records, uint64_t count, uint32_t crc) {
    // compress2 reads size as the room available and sets it to the bytes used, so the body is cut
    // to that length afterwards.
    uLongf size = compressBound(records.size());
    std::string body(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&body[0]), &size, reinterpret_cast<const Bytef*>(records.data()),
              records.size(), 6);
    body.resize(size);
    // The header takes 8 + 4 = 12 bytes and the trailer 8 + 8 + 4 = 20. The offsets in
    // DamagedPacksReachNoSlot depend on this layout.
    return std::string("ZQJDPACK") + le(1, 4) + body + "ZQJDTAIL" + le(count, 8) + le(crc, 4);
  }
  // Taken over the uncompressed records, not the compressed body.
  static uint32_t crcOf(const std::string& bytes) {
    return crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  }

  std::string dir;
};

TEST_F(PackTest, RoundTripKeepsOrderBytesAndLengths) {
  // Texts with NULs, a 64-bit integer beyond what a double holds, an empty text and
  // one larger than the layer's I/O chunks, at the extreme compression levels.
  std::string big(300 * 1024, 'x');
  // The changing letters make a misplaced chunk visible, which a plain run of x would hide.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> documents = {R"({"_id":"b","ts":9223372036854775807})", std::string("a\0b", 3),
                                              "", big, R"({"_id":"a","ts":-9223372036854775808})"};
  // Level 0 stores without compressing and 9 compresses hardest.
  for (int level : {0, 9}) {
    SCOPED_TRACE(level);
    Recorder reader;
    ASSERT_TRUE(reader.readJsonDocumentPack(write(documents, level)));
    EXPECT_EQ(reader.documents, documents);
    EXPECT_EQ(reader.announced, documents.size());
    EXPECT_EQ(reader.calls.front(), "begin");
    EXPECT_EQ(reader.calls.back(), "end");
  }
}

TEST_F(PackTest, EmptyPackCallsBeginAndEndOnly) {
  Recorder reader;
  ASSERT_TRUE(reader.readJsonDocumentPack(write({})));
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"begin", "end"}));
}

TEST_F(PackTest, DamagedPacksReachNoSlot) {
  const std::string good = load(write({R"({"_id":"a"})", R"({"_id":"b","x":"0123456789"})", R"({"_id":"c"})"}));
  // The second record announces 100 bytes but only 5 follow. Count and checksum are correct for
  // these bytes, so only the length check can refuse the pack.
  const std::string records = le(4, 4) + "abcd" + le(100, 4) + "short";
  const std::string overLimit = le(zq::JsonDocumentPackWriter::kMaxDocumentBytes + 1, 4) + "x";
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  std::string badCount = good;
  // Twelve bytes from the end is the lowest byte of the count, which turns from 3 into 2.
  badCount[good.size() - 12] ^= 1;
  std::string badCrc = good;
  badCrc[good.size() - 1] ^= 1;
  std::string badVersion = good;
  // Byte 8 is the first after the 8-byte mark, so the version reads 2 instead of 1.
  badVersion[8] = 2;
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"header only", good.substr(0, 12)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"no trailer", good.substr(0, good.size() - 20)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"a byte after the trailer", good + "x"},
      {"flipped byte in the middle", flipped},
      {"trailer count", badCount},
      {"trailer checksum", badCrc},
      {"format version", badVersion},
      {"foreign file", "{\"docs\":[]}" + good},
      {"length past the end", craft(records, 2, crcOf(records))},
      {"length over the limit", craft(overLimit, 1, crcOf(overLimit))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder reader;
    EXPECT_FALSE(reader.readJsonDocumentPack(store(c.bytes)));
    // Even "begin" must be absent: the pack has to be verified as a whole before anything is
    // handed out.
    EXPECT_TRUE(reader.calls.empty());
  }
  Recorder missing;
  EXPECT_FALSE(missing.readJsonDocumentPack(dir + "/none"));
  EXPECT_TRUE(missing.calls.empty());
}

TEST_F(PackTest, FalseFromASlotStopsTheRead) {
  const std::string path = write({"1", "2", "3"});
  Recorder refusesSecond;
  // Index 1 is the second document, so the third is not delivered and "end" is not called.
  refusesSecond.refuseDocument = 1;
  EXPECT_FALSE(refusesSecond.readJsonDocumentPack(path));
  EXPECT_EQ(refusesSecond.calls, (std::vector<std::string>{"begin", "document", "document"}));
  Recorder refusesBegin;
  refusesBegin.refuseBegin = true;
  EXPECT_FALSE(refusesBegin.readJsonDocumentPack(path));
  EXPECT_EQ(refusesBegin.calls, (std::vector<std::string>{"begin"}));
}

TEST_F(PackTest, WriterRefusesWhatItCannotWriteAndLeavesNoPackBehind) {
  const std::string path = dir + "/pack";
  zq::JsonDocumentPackWriter writer;
  // Adding or closing before a successful init is refused.
  EXPECT_FALSE(writer.addDocument("{}"));
  EXPECT_FALSE(writer.closeJsonDocumentPack());
  EXPECT_FALSE(writer.initJsonDocumentPack(path, static_cast<vk::vkIoDeviceDelegable::DelegableType>(0x104), 6));
  EXPECT_FALSE(writer.initJsonDocumentPack(path, vk::vkIoDeviceDelegable::DelegableFile, 10));
  // zlib itself takes -1 as its default level, but the writer accepts only 0 to 9.
  EXPECT_FALSE(writer.initJsonDocumentPack(path, vk::vkIoDeviceDelegable::DelegableFile, -1));
  EXPECT_FALSE(writer.initJsonDocumentPack(dir + "/no/such/folder/pack", vk::vkIoDeviceDelegable::DelegableFile, 6));
  // None of the refused calls may have created a file.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  {
    // A pack abandoned before its close (a failed dump) leaves nothing a reader takes.
    zq::JsonDocumentPackWriter abandoned;
    ASSERT_TRUE(abandoned.initJsonDocumentPack(path, vk::vkIoDeviceDelegable::DelegableFile, 6));
    EXPECT_TRUE(abandoned.addDocument("{}"));
    // Until the close, nothing stands under the final name.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Leaving the block destroyed the writer, which must also have removed its unfinished file.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A link planted at the partial name beforehand is replaced, not written through:
// the file it points at keeps its bytes and the pack stands under its own name.
TEST_F(PackTest, LinkPlantedAtThePartialNameIsNotFollowed) {
  const std::string outside = dir + "/outside";
  std::ofstream(outside) << "keep";
  std::filesystem::create_symlink(outside, dir + "/pack.partial");
  const std::string path = write({"{\"a\":1}"});
  std::string content;
  EXPECT_TRUE(vk::ReadWholeFile(outside, content));
  EXPECT_EQ(content, "keep");
  // symlink_status looks at the entry itself; status would follow a link and report its target as
  // a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir + "/pack.partial")));
  Recorder reader;
  EXPECT_TRUE(reader.readJsonDocumentPack(path));
  EXPECT_EQ(reader.documents, (std::vector<std::string>{"{\"a\":1}"}));
}

}  // namespace
