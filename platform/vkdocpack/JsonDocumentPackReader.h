#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {

// Reads a document pack made by JsonDocumentPackWriter (the container is described
// there) and hands its documents to the slots of a derived class.
//
// The whole pack is verified before the first slot is called: every record must be
// complete, the record count and the CRC-32 in the trailer must match, the zlib
// stream must end cleanly and nothing may follow the trailer. A truncated, corrupted
// or foreign file therefore reaches no slot at all, so a restore is never half done
// because of a damaged pack. The pack is then read a second time to hand the
// documents out, one at a time (memory holds one document, whatever the pack's size).
class JsonDocumentPackReader {
 public:
  // Takes documents up to the container's limit (JsonDocumentPackWriter::kMaxDocumentBytes).
  JsonDocumentPackReader();
  // Takes documents up to `maxDocumentBytes` (the container's limit holds above it).
  // A pack that holds a larger one is refused as a damaged one is, as soon as that
  // document's length is read: a small pack that announces huge documents costs
  // neither their memory nor the time to inflate them.
  explicit JsonDocumentPackReader(size_t maxDocumentBytes);
  virtual ~JsonDocumentPackReader() = default;
  JsonDocumentPackReader(const JsonDocumentPackReader&) = delete;
  JsonDocumentPackReader& operator=(const JsonDocumentPackReader&) = delete;

  // Verifies the pack at `path`, then calls onPackBegin, onDocument once per document
  // in the order they were written, and onPackEnd. True only when the pack is sound
  // and every slot returned true; no slot is called after one returned false. A pack
  // that is unreadable or damaged is logged (critical) and calls no slot; a pack that
  // changes under the second read fails there.
  bool readJsonDocumentPack(const std::string& path);

 protected:
  // The pack's format version and its number of documents, before the first document.
  virtual bool onPackBegin(uint32_t formatVersion, uint64_t documentCount) = 0;
  // One document's JSON text: `length` bytes at `text`, not NUL-terminated. The
  // bytes are valid only during the call.
  virtual bool onDocument(const char* text, size_t length) = 0;
  virtual bool onPackEnd() = 0;

 private:
  const size_t mMaxDocumentBytes;
};

}  // namespace zq
