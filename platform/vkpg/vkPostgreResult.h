#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vksystem/vkExport.h"

struct pg_result;

namespace vkPgDb {

// The rows of one statement, read in text format. Rows and columns count from 0.
//
// A copy shares the same rows (read-only, so copies may be read from several
// threads). Reading outside the rows or columns never fails: it is reported like a
// NULL value (isValueNull true) and every getter gives its default (empty text,
// false, 0, empty bytes).
class VK_API vkPostgreResult {
 public:
  vkPostgreResult() = default;
  // Takes ownership of the libpq result (null gives an empty result).
  explicit vkPostgreResult(pg_result* result);

  int getRowCount() const;
  int getColumnCount() const;

  bool isValueNull(int row, int column) const;
  // The value's bytes exactly as the server sent them; "" for NULL.
  std::string getValueAsText(int row, int column) const;
  // True only for PostgreSQL's "t".
  bool getValueAsBool(int row, int column) const;
  // The decimal text as a number; 0 when the value is NULL, not a whole decimal
  // number, or out of the type's range.
  int32_t getValueAsInt32(int row, int column) const;
  int64_t getValueAsInt64(int row, int column) const;
  // The bytes of a bytea value (the server's hex or escape form decoded). False, with
  // `out` empty, for NULL or a text that does not decode.
  bool getValueAsBytea(int row, int column, std::vector<char>& out) const;
  // The elements of a one-dimensional text[] value in the server's text form
  // ({a,"b c",NULL}: quoted elements with their \\ and \" escapes; an unquoted NULL
  // is a NULL element, given as the empty text). False, with `out` empty, for NULL
  // or a text of another form (several dimensions included).
  bool getValueAsTextArray(int row, int column, std::vector<std::string>& out) const;

 private:
  const char* cell(int row, int column, int* length) const;

  std::shared_ptr<pg_result> mResult;
};

}  // namespace vkPgDb
