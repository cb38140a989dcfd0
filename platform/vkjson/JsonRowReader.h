#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "vksystem/vkVariant.h"

namespace vk {
namespace json {

// Reads a large JSON body (a view's or _all_docs' "rows", _changes' "results",
// Elasticsearch's "hits/hits") row by row as it arrives, so that memory stays
// bounded by one row instead of the whole body. The rules are Json2Variant's:
// standard JSON, valid UTF-8, kMaxDepth levels counted from the body's root, the
// last of duplicate keys winning, the same numbers.
//
// Thread safe (no shared state); the callbacks run on the caller's thread.
class JsonRowReader {
 public:
  // Puts up to `capacity` bytes of the body into `buffer` and gives their count;
  // 0 at the end of the body.
  using Source = std::function<size_t(char* buffer, size_t capacity)>;
  // Called with each row, in the body's order; it may move from the row. Return
  // false to stop reading.
  using RowCallback = std::function<bool(vkVariant& row)>;

  // The body must be a JSON object whose member at `rowsPath` (keys split at "/")
  // is an array; each element of that array is a row. The rest of the body (the
  // array left empty) goes to `envelope` when it is not null, once the body is
  // read. A body that repeats a key of the path after the array is refused
  // (read whole, its last occurrence would win over rows handed out already).
  //
  // True when the whole body was read and valid and held the array, and also
  // when the callback stopped the reading (then the rest of the body is not read
  // and `envelope` stays empty). False otherwise; rows handed out before the fault
  // was found stay handed out. `envelope` is empty on failure.
  static bool Read(const Source& source, const std::string& rowsPath, const RowCallback& onRow,
                   vkVariant::vkVariantMapImpl* envelope = nullptr);
};

}  // namespace json
}  // namespace vk
