#include "vkdocpack/JsonDocumentPackWriter.h"

#include <cerrno>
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
  if (mFile || deviceType != vk::vkIoDeviceDelegable::DelegableFile || compressionLevel < 0 ||
      compressionLevel > 9 || path.empty())
    return false;
  mPath = path;
  mPartialPath = path + ".partial";
  mFile = std::fopen(mPartialPath.c_str(), "wb");
  if (!mFile) {
    vk::vkCritical() << "Document pack: cannot create " << mPartialPath << ": " << std::strerror(errno);
    return false;
  }
  mStream = z_stream{};
  if (deflateInit(&mStream, compressionLevel) != Z_OK) {
    abandon();
    return false;
  }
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
  if (!mFile || mFailed || jsonText.size() > kMaxDocumentBytes) return false;
  unsigned char length[4];
  pack::PutLe(length, jsonText.size(), 4);
  const auto* text = reinterpret_cast<const unsigned char*>(jsonText.data());
  if (!writeCompressed(length, sizeof length, Z_NO_FLUSH) || !writeCompressed(text, jsonText.size(), Z_NO_FLUSH)) {
    mFailed = true;
    return false;
  }
  ++mCount;
  return true;
}

bool JsonDocumentPackWriter::closeJsonDocumentPack() {
  if (!mFile) return false;
  bool ok = !mFailed && writeCompressed(nullptr, 0, Z_FINISH);
  if (ok) {
    unsigned char trailer[pack::kTrailerBytes];
    std::memcpy(trailer, pack::kTrailerMagic, sizeof pack::kTrailerMagic);
    pack::PutLe(trailer + 8, mCount, 8);
    pack::PutLe(trailer + 16, mCrc, 4);
    ok = writeRaw(trailer, sizeof trailer);
  }
  deflateEnd(&mStream);
  mStreamOpen = false;
  std::FILE* file = mFile;
  mFile = nullptr;
  if (std::fclose(file) != 0) ok = false;
  if (ok && std::rename(mPartialPath.c_str(), mPath.c_str()) != 0) {
    vk::vkCritical() << "Document pack: cannot rename " << mPartialPath << " to " << mPath << ": "
                     << std::strerror(errno);
    ok = false;
  }
  if (!ok) std::remove(mPartialPath.c_str());
  return ok;
}

bool JsonDocumentPackWriter::writeCompressed(const unsigned char* data, size_t size, int flush) {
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
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (mStream.avail_in == 0 && mStream.avail_out != 0)) return true;
  }
}

bool JsonDocumentPackWriter::writeRaw(const void* data, size_t size) {
  if (std::fwrite(data, 1, size, mFile) == size) return true;
  vk::vkCritical() << "Document pack: cannot write " << mPartialPath << ": " << std::strerror(errno);
  return false;
}

void JsonDocumentPackWriter::abandon() {
  if (mStreamOpen) deflateEnd(&mStream);
  mStreamOpen = false;
  if (!mFile) return;
  std::fclose(mFile);
  mFile = nullptr;
  std::remove(mPartialPath.c_str());
}

}  // namespace zq
