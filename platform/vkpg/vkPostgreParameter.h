#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vksystem/vkExport.h"

namespace vkPgDb {

// The declared type of a statement parameter, by its PostgreSQL type id.
enum class vkPostgreParamType : uint32_t {
  Text = 25,
  Int4 = 23,
  Int8 = 20,
  Boolean = 16,
  Bytea = 17,
  TextArray = 1009,
};

// One typed value for a parameter $n, already in PostgreSQL's binary form. It is
// sent apart from the statement text with its type and length, so any value
// (bytes with NUL, quotes, any UTF-8 text) reaches the server unchanged and never
// becomes SQL. A plain value: copy it freely.
class VK_API vkPostgreParameter {
 public:
  static vkPostgreParameter Text(const std::string& value);
  static vkPostgreParameter Int4(int32_t value);
  static vkPostgreParameter Int8(int64_t value);
  static vkPostgreParameter Boolean(bool value);
  static vkPostgreParameter Bytea(const std::vector<char>& value);
  // A one-dimensional text[] with lower bound 1 (an empty list gives an empty
  // array); no element is NULL.
  static vkPostgreParameter TextArray(const std::vector<std::string>& value);

  vkPostgreParamType getType() const { return mType; }
  // The value as it goes on the wire.
  const std::string& getBytes() const { return mBytes; }

 private:
  vkPostgreParameter(vkPostgreParamType type, std::string bytes) : mType(type), mBytes(std::move(bytes)) {}

  vkPostgreParamType mType;
  std::string mBytes;
};

}  // namespace vkPgDb
