#include "vkjson/JsonText.h"

#include "vkjson/detail/JsonWriting.h"
#include "vkjson/detail/RapidJson.h"
#include "vkjson/detail/ReadWhole.h"
#include "vkjson/detail/VariantBuilder.h"

namespace vk {
namespace json {

namespace {

using CompactWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Hands each part rapidjson reads straight to the writer, with the checks the
// variant builder makes: numbers in range, no text from a lone surrogate escape,
// at most Json2Variant::kMaxDepth levels. Under kParseNumbersAsStringsFlag every
// number arrives as RawNumber, so the base's other number calls are never made.
class Rewriter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Rewriter> {
 public:
  explicit Rewriter(CompactWriter& writer) : mWriter(writer) {}

  bool Null() { return mWriter.Null(); }
  bool Bool(bool value) { return mWriter.Bool(value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    vkVariant number;
    if (!detail::NumberFromText(text, length, number)) return false;
    return number.type() == vkVariant::Integer ? mWriter.Int64(number.toInteger())
                                               : detail::WriteReal(mWriter, number.toReal());
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return !detail::HoldsEncodedSurrogate(text, length) && mWriter.String(text, length);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    return !detail::HoldsEncodedSurrogate(text, length) && mWriter.Key(text, length);
  }
  bool StartObject() { return open() && mWriter.StartObject(); }
  bool StartArray() { return open() && mWriter.StartArray(); }
  bool EndObject(rapidjson::SizeType) {
    --mDepth;
    return mWriter.EndObject();
  }
  bool EndArray(rapidjson::SizeType) {
    --mDepth;
    return mWriter.EndArray();
  }

 private:
  bool open() {
    if (mDepth >= Json2Variant::kMaxDepth) return false;
    ++mDepth;
    return true;
  }

  CompactWriter& mWriter;
  int mDepth = 0;
};

}  // namespace

bool JsonText::Compact(const std::string& text, std::string& out) {
  out.clear();
  rapidjson::StringBuffer buffer;
  CompactWriter writer(buffer);
  Rewriter rewriter(writer);
  if (!detail::ReadWhole(text.data(), text.size(), rewriter) || !writer.IsComplete()) return false;
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

}  // namespace json
}  // namespace vk
