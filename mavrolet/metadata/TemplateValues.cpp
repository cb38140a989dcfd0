/*
 * Escapes text byte by byte so that it can be placed inside a JSON string, bare or with its
 * quotes.
 */
#include "mavrolet/metadata/TemplateValues.h"

#include "vksystem/vkHex.h"

namespace zq {
namespace deployment {

std::string JsonStringContent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character below 0x20.
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          vk::AppendHexByte(out, byte);
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string JsonString(const std::string& text) { return "\"" + JsonStringContent(text) + "\""; }

}  // namespace deployment
}  // namespace zq
