#pragma once

#include <string>

namespace vk {
namespace json {

// JSON text checked and written again without variants in between, for text handed
// on as JSON (a literal of a page's script) whose order matters to its reader: each
// object keeps its members in their order, duplicate keys included.
class JsonText {
 public:
  // True when `text` is one JSON value under Json2Variant's reading rules; `out`
  // then holds it compact (no blanks), members and elements in their order, numbers
  // and texts written as Json2Variant writes them. False, with `out` empty,
  // otherwise. Thread safe.
  static bool Compact(const std::string& text, std::string& out);
};

}  // namespace json
}  // namespace vk
