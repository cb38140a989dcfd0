/*
 * Reads a compressed document pack in two passes and hands its documents to the reader's
 * virtual-style hooks. PackPass does the work of both: it inflates the file chunk by chunk, cuts
 * the output into length-prefixed records and compares count and checksum with the trailer. The
 * first pass has no sink and only checks, so a pack that is damaged from the start reaches no
 * hook. The second repeats the checks while it delivers each document.
 */
#include "vkdocpack/JsonDocumentPackReader.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "vkdocpack/JsonDocumentPackWriter.h"
#include "vkdocpack/detail/PackFormat.h"
#include "vksystem/vkLogObject.h"

namespace zq {

namespace {

constexpr size_t kChunk = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct InflateEnder {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

using DocumentSink = std::function<bool(const char*, size_t)>;

// One pass over a pack. Without a sink it only checks the pack; with one it hands
// each complete record to it and stops at the first false. `error` is set only for a
// damaged or unreadable pack, never for a sink's false.
class PackPass {
 public:
  // Path and sink are kept by reference and pointer, so both must outlive the pass.
  PackPass(const std::string& path, size_t maxDocumentBytes, const DocumentSink* sink)
      : mPath(path), mMaxDocumentBytes(maxDocumentBytes), mSink(sink) {}

  // Good for one call per object: the document count and record state start from the member
  // initialisers and are not reset here. `count` is set only on success.
  bool run(uint64_t& count, std::string& error) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(mPath.c_str(), "rb"));
    if (!file) {
      error = std::string("cannot open: ") + std::strerror(errno);
      return false;
    }
    unsigned char header[pack::kHeaderBytes];
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header ||
        std::memcmp(header, pack::kHeaderMagic, sizeof pack::kHeaderMagic) != 0) {
      error = "not a document pack";
      return false;
    }
    if (pack::GetLe(header + 8, 4) != pack::kFormatVersion) {
      error = "unknown format version " + std::to_string(pack::GetLe(header + 8, 4));
      return false;
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
      error = "cannot start decompression";
      return false;
    }
    // Created only after inflateInit succeeded, so that each return from here on ends the stream.
    // The z_stream itself lives on the stack; the deleter frees only what zlib holds.
    std::unique_ptr<z_stream, InflateEnder> streamGuard(&stream);
    unsigned char in[kChunk];
    unsigned char out[kChunk];
    mCrc = crc32(0L, Z_NULL, 0);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      // Refills only when the input is used up, since inflate can stop on a full output buffer
      // with input left over, which the next round must still get.
      if (stream.avail_in == 0) {
        const size_t got = std::fread(in, 1, sizeof in, file.get());
        if (got == 0) {
          error = std::ferror(file.get()) ? std::string("read error: ") + std::strerror(errno) : "truncated pack";
          return false;
        }
        stream.next_in = in;
        stream.avail_in = static_cast<uInt>(got);
      }
      stream.next_out = out;
      stream.avail_out = sizeof out;
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        error = "corrupted pack (decompression: " + std::string(stream.msg ? stream.msg : "error") + ")";
        return false;
      }
      if (!consume(out, sizeof out - stream.avail_out, error)) return false;
    }
    // The compressed stream may end only between two records. A nonzero mHave here means that a
    // length prefix was cut off.
    if (mState != State::Length || mHave != 0) {
      error = "truncated pack (last document incomplete)";
      return false;
    }
    // What is left of the file after the stream must be exactly the trailer.
    unsigned char trailer[pack::kTrailerBytes + 1];
    // The last read usually took in bytes beyond the compressed stream, so the trailer may lie
    // partly in the input buffer and partly in the file. The array has one byte to spare: a file
    // with anything after the trailer fills it, and the size comparison then fails.
    size_t have = std::min<size_t>(stream.avail_in, sizeof trailer);
    std::memcpy(trailer, stream.next_in, have);
    if (stream.avail_in > sizeof trailer) have = sizeof trailer;
    else have += std::fread(trailer + have, 1, sizeof trailer - have, file.get());
    if (have != pack::kTrailerBytes || std::memcmp(trailer, pack::kTrailerMagic, sizeof pack::kTrailerMagic) != 0) {
      error = have < pack::kTrailerBytes ? "truncated pack (no trailer)" : "corrupted pack (trailer)";
      return false;
    }
    if (pack::GetLe(trailer + 8, 8) != mCount) {
      error = "corrupted pack (document count)";
      return false;
    }
    if (pack::GetLe(trailer + 16, 4) != mCrc) {
      error = "corrupted pack (checksum)";
      return false;
    }
    count = mCount;
    return true;
  }

  bool stoppedBySink() const { return mSinkRefused; }

 private:
  enum class State { Length, Text };

  bool consume(const unsigned char* data, size_t size, std::string& error) {
    // The checksum covers the decompressed bytes, length prefixes included.
    mCrc = crc32_z(mCrc, data, size);
    while (size > 0) {
      if (mState == State::Length) {
        // A prefix can be split between two output chunks: with 3 bytes at the end of one, mHave
        // stays 3 and the next call takes just 1.
        const size_t take = std::min<size_t>(4 - mHave, size);
        std::memcpy(mLength + mHave, data, take);
        mHave += take;
        data += take;
        size -= take;
        if (mHave < 4) break;
        mExpected = pack::GetLe(mLength, 4);
        // The format's own limit is tested first, so a length beyond it is reported as damage, and
        // one that only exceeds this reader's bound as too large.
        if (mExpected > JsonDocumentPackWriter::kMaxDocumentBytes) {
          error = "corrupted pack (document length " + std::to_string(mExpected) + ")";
          return false;
        }
        if (mExpected > mMaxDocumentBytes) {
          // mCount holds the completed documents, so after two of them the message speaks of
          // document 3.
          error = "document " + std::to_string(mCount + 1) + " of " + std::to_string(mExpected) +
                  " bytes is larger than the bound of " + std::to_string(mMaxDocumentBytes) + " bytes";
          return false;
        }
        mHave = 0;
        mState = State::Text;
        // The text grows as its bytes arrive: the length read is only a claim until
        // they did.
        if (mSink) mText.clear();
      }
      // Not an else branch: an empty document whose prefix ends the chunk has to be completed in
      // this same round, as the loop stops once size is 0.
      if (mState == State::Text) {
        const size_t take = std::min<size_t>(mExpected - mHave, size);
        if (mSink) mText.append(reinterpret_cast<const char*>(data), take);
        mHave += take;
        data += take;
        size -= take;
        if (mHave < mExpected) break;
        ++mCount;
        mHave = 0;
        mState = State::Length;
        // The text buffer is reused for the next record, so the pointer is good only during the
        // call.
        if (mSink && !(*mSink)(mText.data(), mText.size())) {
          mSinkRefused = true;
          return false;
        }
      }
    }
    return true;
  }

  const std::string& mPath;
  const size_t mMaxDocumentBytes;
  const DocumentSink* mSink;
  State mState = State::Length;
  unsigned char mLength[4] = {};
  // Bytes gathered of the current part, prefix or text; it must go back to 0 at each change of
  // state.
  size_t mHave = 0;
  size_t mExpected = 0;
  uint64_t mCount = 0;
  uLong mCrc = 0;
  std::string mText;
  bool mSinkRefused = false;
};

}  // namespace

JsonDocumentPackReader::JsonDocumentPackReader() : mMaxDocumentBytes(JsonDocumentPackWriter::kMaxDocumentBytes) {}

JsonDocumentPackReader::JsonDocumentPackReader(size_t maxDocumentBytes) : mMaxDocumentBytes(maxDocumentBytes) {}

// Returns false without a log line when a hook refuses, and logs when the pack itself is at fault.
bool JsonDocumentPackReader::readJsonDocumentPack(const std::string& path) {
  uint64_t count = 0;
  std::string error;
  if (!PackPass(path, mMaxDocumentBytes, nullptr).run(count, error)) {
    vk::vkCritical() << "Document pack " << path << ": " << error;
    return false;
  }
  // The count is already known from the first pass, before the first document is delivered.
  if (!onPackBegin(pack::kFormatVersion, count)) return false;
  const DocumentSink sink = [this](const char* text, size_t length) { return onDocument(text, length); };
  PackPass delivery(path, mMaxDocumentBytes, &sink);
  uint64_t delivered = 0;
  if (!delivery.run(delivered, error)) {
    if (!delivery.stoppedBySink()) vk::vkCritical() << "Document pack " << path << ": " << error;
    return false;
  }
  // The file is opened anew for the second pass and could be another intact pack by then. The
  // documents have been delivered at this point, so only a true onPackEnd tells the receiver that
  // they are complete.
  if (delivered != count) {
    vk::vkCritical() << "Document pack " << path << ": changed while it was read";
    return false;
  }
  return onPackEnd();
}

}  // namespace zq
