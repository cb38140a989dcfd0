// Document packs, two ways. Input byte 0 even: the rest is a pack file as found on
// disk; the reader either refuses it without calling a slot or hands out documents
// that, written again by the writer, read back the same. Byte 0 odd: the rest is a
// list of documents (split at '\n') that the writer packs at level (byte 0 / 2) % 10;
// the pack must read back exactly those documents, and the same pack cut short at a
// point the input picks, or with a byte after its trailer, must reach no slot.

#include <unistd.h>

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
  if (data[0] % 2 == 0) {
    Store(rest);
    Recorder reader;
    if (Read(reader)) CheckReadsBack(reader.documents, 6);
    return 0;
  }

  std::vector<std::string> documents;
  for (size_t from = 0;;) {
    const size_t end = rest.find('\n', from);
    documents.push_back(rest.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  CheckReadsBack(documents, (data[0] / 2) % 10);
  const std::string pack = Load();
  CheckRefused(pack.substr(0, size % pack.size()), "a pack cut short was accepted");
  CheckRefused(pack + char(data[0]), "a pack with bytes after its trailer was accepted");
  return 0;
}
