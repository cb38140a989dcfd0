#include "vkjson/JsonRowReader.h"

#include <string>
#include <utility>
#include <vector>

#include "vkjson/detail/RapidJson.h"
#include "vkjson/detail/Utf8.h"
#include "vkjson/detail/VariantBuilder.h"

namespace vk {
namespace json {

namespace {

using detail::VariantBuilder;

// A rapidjson input stream over the source, checking UTF-8 a chunk at a time. A
// sequence cut by the chunk's end waits for the next chunk. After a fault (invalid
// UTF-8, a NUL byte) it reads as ended, so that rapidjson stops.
class SourceStream {
 public:
  typedef char Ch;

  explicit SourceStream(const JsonRowReader::Source& source) : mSource(source), mBuffer(kChunk + 4) {}

  char Peek() {
    if (mPos == mEnd && !refill()) return '\0';
    return mBuffer[mPos];
  }
  char Take() {
    const char c = Peek();
    if (mPos != mEnd) {
      ++mPos;
      ++mRead;
    }
    return c;
  }
  size_t Tell() const { return mRead; }
  // Only for in-place parsing, which a stream cannot do.
  char* PutBegin() { return nullptr; }
  void Put(char) {}
  void Flush() {}
  size_t PutEnd(char*) { return 0; }

  // True when every byte of the source was valid and taken.
  bool consumedWhole() {
    return !mFault && Peek() == '\0' && mPos == mEnd && mEnded;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  bool refill() {
    if (mFault || mEnded) return false;
    // Bytes held back from the last chunk (a cut sequence) come first.
    size_t filled = mHeld;
    for (size_t i = 0; i < mHeld; ++i) mBuffer[i] = mBuffer[mEnd + i];
    mHeld = 0;
    mPos = 0;
    mEnd = 0;
    while (filled < kChunk && !mEnded) {
      const size_t got = mSource(&mBuffer[filled], kChunk - filled);
      if (got == 0) mEnded = true;
      filled += got;
      if (got) break;
    }
    size_t usable = filled;
    if (!mEnded) {
      // Hold back a sequence the chunk cuts: its lead is among the last three bytes.
      for (size_t back = 1; back <= 3 && back <= filled; ++back) {
        const unsigned char byte = static_cast<unsigned char>(mBuffer[filled - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t size = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (size > back) usable = filled - back;
        break;
      }
    }
    mHeld = filled - usable;
    if (!detail::IsUtf8(&mBuffer[0], usable) || std::memchr(&mBuffer[0], '\0', usable)) {
      mFault = true;
      return false;
    }
    mEnd = usable;
    if (mEnd == 0 && mHeld) {
      // Only a cut sequence is left and the source has more: read on.
      return refill();
    }
    return mEnd != 0;
  }

  const JsonRowReader::Source& mSource;
  std::vector<char> mBuffer;
  size_t mPos = 0;
  size_t mEnd = 0;
  size_t mHeld = 0;
  size_t mRead = 0;
  bool mEnded = false;
  bool mFault = false;
};

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> keys;
  size_t begin = 0;
  for (;;) {
    const size_t slash = path.find('/', begin);
    keys.push_back(path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
    if (slash == std::string::npos) return keys;
    begin = slash + 1;
  }
}

// Everything outside the rows goes to the envelope builder; inside the rows array
// each element is built on its own and handed out when it closes.
class RowHandler {
 public:
  RowHandler(std::vector<std::string> path, const JsonRowReader::RowCallback& onRow)
      : mPath(std::move(path)), mOnRow(onRow) {}

  bool stopped = false;
  bool foundRows = false;

  bool Null() { return mInRows ? rowDone(mRow.Null()) : value(mEnvelope.Null()); }
  bool Bool(bool b) { return mInRows ? rowDone(mRow.Bool(b)) : value(mEnvelope.Bool(b)); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return mInRows ? rowDone(mRow.RawNumber(text, length, copy)) : value(mEnvelope.RawNumber(text, length, copy));
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return mInRows ? rowDone(mRow.String(text, length, copy)) : value(mEnvelope.String(text, length, copy));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (mInRows) return mRow.Key(text, length, copy);
    // A key of the innermost object on the path so far may lead further along it.
    mPending = mEnvelope.depth() == mMatched + 1 && static_cast<size_t>(mMatched) < mPath.size() &&
               mPath[static_cast<size_t>(mMatched)].compare(0, std::string::npos, text, length) == 0;
    // Read whole, the last of duplicate keys wins, but the rows are handed out
    // already: a second path to rows is refused rather than read otherwise.
    if (mPending && foundRows) return false;
    return mEnvelope.Key(text, length, copy);
  }
  bool StartObject() {
    if (mInRows) return mRow.StartObject();
    if (mEnvelope.depth() == 0) mRootIsObject = true;
    if (mPending && static_cast<size_t>(mMatched) + 1 < mPath.size()) ++mMatched;
    mPending = false;
    return mEnvelope.StartObject();
  }
  bool EndObject(rapidjson::SizeType count) {
    if (mInRows) return rowDone(mRow.EndObject(count));
    if (mMatched > 0 && mEnvelope.depth() == mMatched + 1) --mMatched;
    return mEnvelope.EndObject(count);
  }
  bool StartArray() {
    if (mInRows) return mRow.StartArray();
    const bool rows = mPending && static_cast<size_t>(mMatched) + 1 == mPath.size();
    mPending = false;
    if (!mEnvelope.StartArray()) return false;
    if (rows) {
      mInRows = true;
      foundRows = true;
      mRow = VariantBuilder(Json2Variant::kMaxDepth - mEnvelope.depth());
    }
    return true;
  }
  bool EndArray(rapidjson::SizeType count) {
    if (mInRows && mRow.depth() == 0) {
      // The rows array closes, left empty in the envelope.
      mInRows = false;
      return mEnvelope.EndArray(0);
    }
    if (mInRows) return rowDone(mRow.EndArray(count));
    return mEnvelope.EndArray(count);
  }

  vkVariant takeEnvelope() { return mEnvelope.take(); }
  bool rootIsObject() const { return mRootIsObject; }

 private:
  bool value(bool built) {
    mPending = false;
    return built;
  }
  // Hands out the row once its outermost value is complete.
  bool rowDone(bool built) {
    if (!built) return false;
    if (mRow.depth() != 0) return true;
    vkVariant row = mRow.take();
    if (!mOnRow(row)) {
      stopped = true;
      return false;
    }
    return true;
  }

  const std::vector<std::string> mPath;
  const JsonRowReader::RowCallback& mOnRow;
  VariantBuilder mEnvelope;
  VariantBuilder mRow;
  int mMatched = 0;  // objects along the path entered so far, the root's included
  bool mPending = false;
  bool mInRows = false;
  bool mRootIsObject = false;
};

}  // namespace

bool JsonRowReader::Read(const Source& source, const std::string& rowsPath, const RowCallback& onRow,
                         vkVariant::vkVariantMapImpl* envelope) {
  if (envelope) envelope->clear();
  if (!source || !onRow) return false;
  SourceStream stream(source);
  RowHandler handler(SplitPath(rowsPath), onRow);
  rapidjson::Reader reader;
  const bool parsed = !reader.Parse<detail::kReadFlags>(stream, handler).IsError();
  if (handler.stopped) return true;
  if (!parsed || !stream.consumedWhole() || !handler.foundRows || !handler.rootIsObject()) return false;
  vkVariant whole = handler.takeEnvelope();
  if (envelope && whole.isMap()) *envelope = std::move(whole.asMap());
  return true;
}

}  // namespace json
}  // namespace vk
