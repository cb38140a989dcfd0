#include "torvane/proxydb/ProxyDbBuildStatusContainer.h"

#include <zlib.h>

#include <climits>

#include "tessaryn/xwBuildProperties.h"

namespace zq {
namespace proxy {

namespace {

// A real build comment is far smaller; a damaged length field must not size an
// allocation.
const uint32_t kMaxCommentBytes = 64u * 1024u * 1024u;
const size_t kLengthBytes = 4;

// Ends the inflate stream however the extraction leaves.
class InflateStream {
 public:
  InflateStream() : mStream(), mReady(inflateInit(&mStream) == Z_OK) {}
  ~InflateStream() {
    if (mReady) inflateEnd(&mStream);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  bool ready() const { return mReady; }
  z_stream& stream() { return mStream; }

 private:
  z_stream mStream;
  bool mReady;
};

// Inflates the whole stream, in one call, into exactly `length` bytes.
bool inflateExactly(const char* data, size_t size, uint32_t length, std::string& text) {
  if (size > UINT_MAX) return false;
  InflateStream inflater;
  if (!inflater.ready()) return false;
  text.assign(length, '\0');
  z_stream& stream = inflater.stream();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = uInt(size);
  stream.next_out = reinterpret_cast<Bytef*>(&text[0]);
  stream.avail_out = uInt(length);
  // A stream ending short of the announced length would hand trailing NULs on.
  return inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == length;
}

}  // namespace

ProxyDb::BuildStatusContainer::BuildStatusContainer()
    : expTime(0), status(BS_Unknown), packStatus(0), buildType(BuildTypeNone) {}

bool ProxyDb::BuildStatusContainer::operator<(const BuildStatusContainer& other) const {
  return buildId < other.buildId;
}

bool ProxyDb::BuildStatusContainer::extractBuildProperties(xw::xwBuildProperties& properties) const {
  if (buildDbCommentZip.empty()) return false;
  properties = xw::xwBuildProperties();
  if (buildDbCommentZip.size() < kLengthBytes) return false;

  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buildDbCommentZip.data());
  const uint32_t length =
      uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
  if (length > kMaxCommentBytes) return false;

  std::string text;
  if (!inflateExactly(buildDbCommentZip.data() + kLengthBytes, buildDbCommentZip.size() - kLengthBytes, length, text))
    return false;
  return properties.initFromJson(text);
}

}  // namespace proxy
}  // namespace zq
