/*
 * Turns the text cells of a libpq result into C++ values. Copies share the result through a
 * shared_ptr, so PQclear runs once, when the last copy goes. Each value getter reaches its data
 * through cell(), which folds a bad index and an SQL NULL into one null pointer, and then parses
 * the text or falls back to its default.
 */
#include "vkpg/vkPostgreResult.h"

#include <libpq-fe.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace vkPgDb {

namespace {

// The whole text must be a number: "42" gives 42, while "42.5" stops at the point and is refused.
// errno is cleared first because strtoll sets it on overflow but does not reset it on success.
bool ParseInt64(const char* text, int64_t& out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = value;
  return true;
}

}  // namespace

vkPostgreResult::vkPostgreResult(pg_result* result) {
  if (result) mResult.reset(result, PQclear);
}

int vkPostgreResult::getRowCount() const { return mResult ? PQntuples(mResult.get()) : 0; }

int vkPostgreResult::getColumnCount() const { return mResult ? PQnfields(mResult.get()) : 0; }

const char* vkPostgreResult::cell(int row, int column, int* length) const {
  // The row and column counts are 0 without a result, so this test also keeps a null mResult away
  // from the libpq calls below.
  if (row < 0 || column < 0 || row >= getRowCount() || column >= getColumnCount()) return nullptr;
  if (PQgetisnull(mResult.get(), row, column)) return nullptr;
  if (length) *length = PQgetlength(mResult.get(), row, column);
  return PQgetvalue(mResult.get(), row, column);
}

bool vkPostgreResult::isValueNull(int row, int column) const { return cell(row, column, nullptr) == nullptr; }

std::string vkPostgreResult::getValueAsText(int row, int column) const {
  int length = 0;
  const char* value = cell(row, column, &length);
  return value ? std::string(value, size_t(length)) : std::string();
}

bool vkPostgreResult::getValueAsBool(int row, int column) const { return getValueAsText(row, column) == "t"; }

int32_t vkPostgreResult::getValueAsInt32(int row, int column) const {
  int64_t value = 0;
  if (!ParseInt64(cell(row, column, nullptr), value)) return 0;
  // Parsing in 64 bits first lets 3000000000 be seen as too large and become 0 instead of being
  // cut to a wrong number.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return 0;
  return int32_t(value);
}

int64_t vkPostgreResult::getValueAsInt64(int row, int column) const {
  int64_t value = 0;
  return ParseInt64(cell(row, column, nullptr), value) ? value : 0;
}

bool vkPostgreResult::getValueAsBytea(int row, int column, std::vector<char>& out) const {
  out.clear();
  const char* value = cell(row, column, nullptr);
  if (!value) return false;
  size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &length);
  if (!bytes) return false;
  out.assign(bytes, bytes + length);
  // The decoded buffer belongs to libpq, so it is copied into `out` and then released with libpq's
  // own function.
  PQfreemem(bytes);
  return true;
}

bool vkPostgreResult::getValueAsTextArray(int row, int column, std::vector<std::string>& out) const {
  out.clear();
  const char* value = cell(row, column, nullptr);
  if (!value) return false;
  const std::string text(value);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  if (text.size() == 2) return true;
  const std::size_t last = text.size() - 1;  // the closing brace
  std::size_t i = 1;
  while (true) {
    std::string element;
    if (text[i] == '"') {
      for (++i; i < last && text[i] != '"'; ++i) {
        // Steps over the backslash so that the character after it is taken as it is; an escaped
        // quote therefore does not end the element.
        if (text[i] == '\\' && i + 1 < last) ++i;
        element += text[i];
      }
      if (i >= last) break;
      ++i;
    } else {
      // The text ends in "}" and i is at most `last`, so a delimiter is found. In {a,b} the first
      // pass takes "a" from index 1 and stops at the comma at 2.
      const std::size_t end = text.find_first_of(",}", i);
      element = text.substr(i, end - i);
      // An empty element comes from texts such as {a,}, and a "{" from a nested array such as
      // {{a},{b}}; both are refused.
      if (element.empty() || element.find_first_of("{\"\\") != std::string::npos) break;
      if (element == "NULL") element.clear();
      i = end;
    }
    out.push_back(element);
    if (i == last) return true;
    if (text[i] != ',') break;
    ++i;
  }
  // Elements may have been added before the bad one, so they are removed to keep `out` empty on
  // failure.
  out.clear();
  return false;
}

}  // namespace vkPgDb
