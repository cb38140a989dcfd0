/*
 * Builds the container in one pass: initJsonDocumentPack writes the plain header and opens a
 * deflate stream, addDocument pushes length-prefixed records through it, and closeJsonDocumentPack
 * ends the stream and adds the plain trailer. Records go through writeCompressed, which also keeps
 * the CRC; header and trailer go straight to writeRaw and stay out of both. An open descriptor in
 * mFile marks a pack in progress.
 */
#include "vkdocpack/JsonDocumentPackWriter.h"

#include <cstring>

#include "vkdocpack/detail/PackFormat.h"
#include "vksystem/vkLogObject.h"

namespace zq {

namespace {
constexpr size_t kOutChunk = 64 * 1024;
}

JsonDocumentPackWriter::~JsonDocumentPackWriter() { abandon(); }

bool JsonDocumentPackWriter::initJsonDocumentPack(const std::string& path,
                                                  vk::vkIoDeviceDelegable::DelegableType deviceType,
                                                  int compressionLevel) {
  if (mFile.fd() >= 0 || deviceType != vk::vkIoDeviceDelegable::DelegableFile || compressionLevel < 0 ||
      compressionLevel > 9 || path.empty())
    return false;
  std::string error;
  if (!mFile.create(path, ".partial", false, 0666, &error)) {
    vk::vkCritical() << "Document pack: " << error;
    return false;
  }
  mStream = z_stream{};
  if (deflateInit(&mStream, compressionLevel) != Z_OK) {
    abandon();
    return false;
  }
  // From here on abandon() must also free the zlib state; after a failed deflateInit there is none
  // to free.
  mStreamOpen = true;
  mFailed = false;
  mCount = 0;
  mCrc = crc32(0L, Z_NULL, 0);
  unsigned char header[pack::kHeaderBytes];
  std::memcpy(header, pack::kHeaderMagic, sizeof pack::kHeaderMagic);
  pack::PutLe(header + 8, pack::kFormatVersion, 4);
  if (!writeRaw(header, sizeof header)) {
    abandon();
    return false;
  }
  return true;
}

bool JsonDocumentPackWriter::addDocument(const std::string& jsonText) {
  // A text refused here has written nothing, so mFailed stays false and the pack can still take
  // other documents.
  if (mFile.fd() < 0 || mFailed || jsonText.size() > kMaxDocumentBytes) return false;
  unsigned char length[4];
  pack::PutLe(length, jsonText.size(), 4);
  const auto* text = reinterpret_cast<const unsigned char*>(jsonText.data());
  if (!writeCompressed(length, sizeof length, Z_NO_FLUSH) || !writeCompressed(text, jsonText.size(), Z_NO_FLUSH)) {
    // The stream may now hold half a record, so the flag blocks further documents and makes the
    // close discard the file.
    mFailed = true;
    return false;
  }
  ++mCount;
  return true;
}

bool JsonDocumentPackWriter::closeJsonDocumentPack() {
  if (mFile.fd() < 0) return false;
  bool ok = !mFailed && writeCompressed(nullptr, 0, Z_FINISH);
  if (ok) {
    unsigned char trailer[pack::kTrailerBytes];
    std::memcpy(trailer, pack::kTrailerMagic, sizeof pack::kTrailerMagic);
    pack::PutLe(trailer + 8, mCount, 8);
    pack::PutLe(trailer + 16, mCrc, 4);
    ok = writeRaw(trailer, sizeof trailer);
  }
  // Ended on success and failure alike; clearing the flag keeps the destructor's abandon() from
  // ending the stream twice.
  deflateEnd(&mStream);
  mStreamOpen = false;
  if (!ok) {
    mFile.discard();
    return false;
  }
  std::string error;
  if (mFile.commit(&error)) return true;
  vk::vkCritical() << "Document pack: " << error;
  return false;
}

bool JsonDocumentPackWriter::writeCompressed(const unsigned char* data, size_t size, int flush) {
  // The Z_FINISH call passes null, for which crc32_z returns its initial value: without the test
  // the CRC would be reset just before the trailer stores it.
  if (data) mCrc = crc32_z(mCrc, data, size);
  unsigned char out[kOutChunk];
  // zlib's avail_in is 32 bits wide; documents are bounded far below that.
  mStream.next_in = const_cast<unsigned char*>(data);
  mStream.avail_in = static_cast<uInt>(size);
  for (;;) {
    mStream.next_out = out;
    mStream.avail_out = sizeof out;
    const int rc = deflate(&mStream, flush);
    if (rc == Z_STREAM_ERROR) return false;
    const size_t produced = sizeof out - mStream.avail_out;
    if (produced && !writeRaw(out, produced)) return false;
    // A completely filled chunk may leave output pending inside zlib, so the loop runs again until
    // deflate leaves room in the chunk, or reports Z_STREAM_END when finishing. An extra round
    // with nothing left gives Z_BUF_ERROR, which is harmless and ends the loop.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (mStream.avail_in == 0 && mStream.avail_out != 0)) return true;
  }
}

bool JsonDocumentPackWriter::writeRaw(const void* data, size_t size) {
  std::string error;
  if (mFile.write(data, size, &error)) return true;
  vk::vkCritical() << "Document pack: " << error;
  return false;
}

void JsonDocumentPackWriter::abandon() {
  if (mStreamOpen) deflateEnd(&mStream);
  mStreamOpen = false;
  mFile.discard();
}

}  // namespace zq
