// Document packs, three ways, after input byte 0 (its value / 3 % 10 is a
// compression level):
//   byte 0 % 3 == 0: the rest is a pack file as found on disk; the reader either
//     refuses it without calling a slot or hands out documents that, written again
//     by the writer, read back the same;
//   == 1: the rest is a list of documents (split at '\n') that the writer packs;
//     the pack must read back exactly those documents, and the same pack cut short
//     at a point the input picks, or with a byte after its trailer, reach no slot;
//   == 2: the rest is the inflated record bytes, packed here with a trailer whose
//     count (byte 0 / 30 odd) or checksum (byte 0 / 60 odd) may be off by one; the
//     reader, given a small bound on a document for an odd input size, accepts
//     exactly the packs whose records end with the stream, fit the bound and have
//     the right trailer, and hands out the records' texts.

#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vkdocpack/JsonDocumentPackReader.h"
#include "vkdocpack/JsonDocumentPackWriter.h"
#include "vksystem/vkLog.h"

namespace {

// Every refused pack logs a critical line; writing them would only slow the run.
class QuietLog : public vk::vkLog {
 public:
  void Write(const std::string&, vk::vkLogType, const std::string&) override {}
};

class Recorder : public zq::JsonDocumentPackReader {
 public:
  Recorder() = default;
  explicit Recorder(size_t maxDocumentBytes) : zq::JsonDocumentPackReader(maxDocumentBytes) {}
  bool begun = false;
  bool ended = false;
  uint64_t announced = 0;
  std::vector<std::string> documents;

 protected:
  bool onPackBegin(uint32_t formatVersion, uint64_t documentCount) override {
    if (begun || formatVersion != 1) std::abort();
    begun = true;
    announced = documentCount;
    return true;
  }
  bool onDocument(const char* text, size_t length) override {
    if (!begun || ended) std::abort();
    documents.emplace_back(text, length);
    return true;
  }
  bool onPackEnd() override {
    if (!begun || ended) std::abort();
    ended = true;
    return true;
  }
};

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_document_pack: %s\n", what);
    std::abort();
  }
}

std::string gFolder;

std::string PackPath() { return gFolder + "/pack"; }

void Store(const std::string& bytes) {
  std::ofstream(PackPath(), std::ios::binary | std::ios::trunc) << bytes;
}

std::string Load() {
  std::ifstream in(PackPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Write(const std::vector<std::string>& documents, int level) {
  zq::JsonDocumentPackWriter writer;
  if (!writer.initJsonDocumentPack(PackPath(), vk::vkIoDeviceDelegable::DelegableFile, level)) return false;
  for (const std::string& document : documents)
    if (!writer.addDocument(document)) return false;
  return writer.closeJsonDocumentPack();
}

// A refused pack reaches no slot; an accepted one reaches each slot in order.
bool Read(Recorder& reader) {
  const bool read = reader.readJsonDocumentPack(PackPath());
  if (!read) {
    Check(!reader.begun && reader.documents.empty(), "a refused pack reached a slot");
    return false;
  }
  Check(reader.begun && reader.ended, "an accepted pack skipped a slot");
  Check(reader.announced == reader.documents.size(), "the announced count is not the count handed out");
  return true;
}

void CheckReadsBack(const std::vector<std::string>& documents, int level) {
  Check(Write(documents, level), "the writer refused documents");
  Recorder reader;
  Check(Read(reader), "a written pack does not read");
  Check(reader.documents == documents, "a written pack reads back other documents");
}

void CheckRefused(const std::string& bytes, const char* what) {
  Store(bytes);
  Recorder reader;
  Check(!Read(reader), what);
}

std::string Le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += char(value >> (8 * i));
  return out;
}

// The records cut apart as the container describes them; false when they do not
// end exactly with a record or one is longer than the bound.
bool SplitRecords(const std::string& records, size_t bound, std::vector<std::string>& documents) {
  for (size_t at = 0; at < records.size();) {
    if (records.size() - at < 4) return false;
    uint64_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | uint8_t(records[at + size_t(i)]);
    if (length > bound || records.size() - at - 4 < length) return false;
    documents.push_back(records.substr(at + 4, length));
    at += 4 + length;
  }
  return true;
}

// A pack assembled here around inflated record bytes, its checksum spoiled on request.
std::string Craft(const std::string& records, uint64_t count, bool checksumOff, int level) {
  uLongf size = compressBound(records.size());
  std::string body(size, '\0');
  const auto* in = reinterpret_cast<const Bytef*>(records.data());
  Check(compress2(reinterpret_cast<Bytef*>(&body[0]), &size, in, records.size(), level) == Z_OK, "compress failed");
  body.resize(size);
  const uLong checksum = crc32(0L, in, uInt(records.size())) ^ (checksumOff ? 1 : 0);
  return "ZQJDPACK" + Le(1, 4) + body + "ZQJDTAIL" + Le(count, 8) + Le(checksum, 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static QuietLog log;
  vk::vkLog::msInstance = &log;
  // Memory-backed when there is such a folder: the run is bound by file writes.
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
  std::string pattern = base + "/zq-fuzz-pack-XXXXXX";
  if (!mkdtemp(&pattern[0])) std::abort();
  gFolder = pattern;
  std::atexit([] {
    std::remove(PackPath().c_str());
    std::remove((PackPath() + ".partial").c_str());
    rmdir(gFolder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int level = (data[0] / 3) % 10;
  // From byte 0 = 128 on, a first document of nearly 64 KiB makes the next record
  // start 12 bytes before to 3 bytes after the reader's first chunk boundary, so
  // that its length field or its text is cut by it.
  const std::string filler(data[0] >= 128 ? 65536 - 4 - 12 + size % 16 : 0, 'x');
  if (data[0] % 3 == 0) {
    Store(rest);
    Recorder reader;
    if (Read(reader)) CheckReadsBack(reader.documents, 6);
    return 0;
  }

  if (data[0] % 3 == 2) {
    const std::string records = filler.empty() ? rest : Le(filler.size(), 4) + filler + rest;
    // An odd input size makes the reader's bound on a document small.
    const size_t bound = size % 2 ? size % 64 : zq::JsonDocumentPackWriter::kMaxDocumentBytes;
    std::vector<std::string> documents;
    const bool whole = SplitRecords(records, bound, documents);
    const bool countOff = (data[0] / 30) % 2 != 0;
    const bool checksumOff = (data[0] / 60) % 2 != 0;
    Store(Craft(records, documents.size() + countOff, checksumOff, level));
    Recorder reader(bound);
    const bool read = Read(reader);
    Check(read == (whole && !countOff && !checksumOff), read ? "a damaged pack was accepted" : "a sound pack was refused");
    if (read) Check(reader.documents == documents, "a crafted pack handed out other documents");
    return 0;
  }

  std::vector<std::string> documents;
  if (!filler.empty()) documents.push_back(filler);
  for (size_t from = 0;;) {
    const size_t end = rest.find('\n', from);
    documents.push_back(rest.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  CheckReadsBack(documents, level);
  const std::string pack = Load();
  CheckRefused(pack.substr(0, size % pack.size()), "a pack cut short was accepted");
  CheckRefused(pack + char(data[0]), "a pack with bytes after its trailer was accepted");
  return 0;
}
