#pragma once

#include <cstdint>
#include <string>

#include <zlib.h>

#include "vksystem/vkAtomicFile.h"
#include "vksystem/vkIoDeviceDelegable.h"

namespace zq {

// Writes a document pack: a file of JSON texts, one per document, kept in the order
// they are added. The container (read back by JsonDocumentPackReader):
//
//   header   8 bytes "ZQJDPACK", then the format version as 32-bit little-endian (1)
//   body     one zlib stream (RFC 1950, at the level given to initJsonDocumentPack)
//            whose inflated bytes are the records, back to back: each a 32-bit
//            little-endian byte length followed by that many bytes of JSON text
//   trailer  8 bytes "ZQJDTAIL", the record count as 64-bit little-endian and the
//            CRC-32 of the inflated record bytes as 32-bit little-endian; nothing
//            may follow it
//
// The pack is written under the name path + ".partial" and renamed to `path` only
// by a successful closeJsonDocumentPack, after it is flushed to disk, so a pack that
// was not finished (a failed dump, a crash) never stands under its own name, and a
// writer destroyed before the close removes the partial file. Whatever stands at
// the partial name beforehand (a file left by a crash, a link) is replaced, never
// written through. One writer serves one thread at a time.
class JsonDocumentPackWriter {
 public:
  // A document above this size is refused by the writer and by the reader, which
  // holds one document in memory at a time.
  static constexpr uint32_t kMaxDocumentBytes = 256u * 1024u * 1024u;

  JsonDocumentPackWriter() = default;
  ~JsonDocumentPackWriter();
  JsonDocumentPackWriter(const JsonDocumentPackWriter&) = delete;
  JsonDocumentPackWriter& operator=(const JsonDocumentPackWriter&) = delete;

  // Starts a pack at `path`. `deviceType` must be DelegableFile and
  // `compressionLevel` 0 (stored) to 9. False (with a critical line when the file
  // cannot be made) on any other value, when a pack is already open, or when the
  // partial file cannot be created.
  bool initJsonDocumentPack(const std::string& path, vk::vkIoDeviceDelegable::DelegableType deviceType,
                            int compressionLevel);

  // Appends one document's JSON text. False when no pack is open, the text is larger
  // than kMaxDocumentBytes or the file cannot be written; after a write failure the
  // pack can only be abandoned.
  bool addDocument(const std::string& jsonText);

  // Finishes the stream, writes the trailer and gives the pack its name. False when
  // no pack is open, an earlier write failed or the file cannot be finished; the
  // partial file is then removed. The writer is closed in both cases.
  bool closeJsonDocumentPack();

 private:
  bool writeCompressed(const unsigned char* data, size_t size, int flush);
  bool writeRaw(const void* data, size_t size);
  void abandon();

  vk::vkAtomicFile mFile;
  z_stream mStream{};
  bool mStreamOpen = false;
  bool mFailed = false;
  uint64_t mCount = 0;
  uLong mCrc = 0;
};

}  // namespace zq
