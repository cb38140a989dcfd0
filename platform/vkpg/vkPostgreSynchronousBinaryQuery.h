#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vkpg/vkPostgreParameter.h"
#include "vkpg/vkPostgreQueryInterface.h"

namespace vkPgDb {

// One statement with typed parameters $1..$n, sent apart from the statement text in
// binary form with their types and lengths, so any value (bytes with NUL, quotes,
// any UTF-8 text) reaches the server unchanged and never becomes SQL. Results come
// back in text format, read through vkPostgreResult. Rules of
// vkPostgreQueryInterface (execSynchronous runs a text without parameters).
//
// Use: setStatement, then one setter per parameter, then exec. A parameter left
// unset goes as SQL NULL. The values stay set for further exec calls until the next
// setStatement.
class vkPostgreSynchronousBinaryQuery : public vkPostgreQueryInterface {
 public:
  // The declared parameter types, by their PostgreSQL type id.
  using ParamType = vkPostgreParamType;

  explicit vkPostgreSynchronousBinaryQuery(vkPostgreConnection& connection) : vkPostgreQueryInterface(connection) {}

  // A single statement; types[i] is the type of $(i+1). Clears every value.
  void setStatement(const std::string& sql, const std::vector<ParamType>& types);

  // Each setter takes the parameter number from 1. False, with nothing changed, when
  // the number is out of range, the parameter was declared with another type, or the
  // value is longer than PostgreSQL's 2 GB message limit.
  bool setParameterValueAsText(int number, const std::string& value);
  bool setParameterValueAsInt32(int number, int32_t value);
  bool setParameterValueAsInt64(int number, int64_t value);
  bool setParameterValueAsBoolean(int number, bool value);
  bool setParameterValueAsBytea(int number, const std::vector<char>& value);
  // A one-dimensional text[] with lower bound 1 (an empty list gives an empty
  // array); no element is NULL.
  bool setParameterValueAsTextArray(int number, const std::vector<std::string>& value);
  // The value with its own type, which must be the declared one.
  bool setParameter(int number, const vkPostgreParameter& value);

  // Runs the statement and waits; true when the server executed it. A text of
  // several statements is refused by the server.
  bool exec();

 private:
  std::string mStatement;
  std::vector<ParamType> mTypes;
  std::vector<std::string> mValues;
  std::vector<bool> mIsSet;
};

}  // namespace vkPgDb
