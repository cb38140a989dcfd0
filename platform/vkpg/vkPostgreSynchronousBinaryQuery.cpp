/*
 * Keeps a statement with its declared types and values, and sends them through PQexecParams.
 * setStatement sizes the three parallel vectors, the typed setters all pass through setParameter,
 * and exec builds the arrays libpq wants from them. exec changes none of the stored values, so it
 * can be called again with some of them replaced.
 */
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"

#include <libpq-fe.h>

#include <limits>

#include "vkpg/vkPostgreInternal.h"

namespace vkPgDb {

void vkPostgreSynchronousBinaryQuery::setStatement(const std::string& sql, const std::vector<ParamType>& types) {
  mStatement = sql;
  mTypes = types;
  mValues.assign(types.size(), std::string());
  mIsSet.assign(types.size(), false);
}

bool vkPostgreSynchronousBinaryQuery::setParameter(int number, const vkPostgreParameter& value) {
  // The range is tested before the index is used: with two declared types, 0 and 3 are refused and
  // 2 reads mTypes[1].
  if (number < 1 || size_t(number) > mTypes.size() || mTypes[size_t(number) - 1] != value.getType()) return false;
  // exec hands lengths to libpq as int, so a longer value must be stopped here for the cast there
  // to hold.
  if (value.getBytes().size() > size_t(std::numeric_limits<int32_t>::max())) return false;
  mValues[size_t(number) - 1] = value.getBytes();
  mIsSet[size_t(number) - 1] = true;
  return true;
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsText(int number, const std::string& value) {
  return setParameter(number, vkPostgreParameter::Text(value));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsInt32(int number, int32_t value) {
  return setParameter(number, vkPostgreParameter::Int4(value));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsInt64(int number, int64_t value) {
  return setParameter(number, vkPostgreParameter::Int8(value));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsBoolean(int number, bool value) {
  return setParameter(number, vkPostgreParameter::Boolean(value));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsBytea(int number, const std::vector<char>& value) {
  return setParameter(number, vkPostgreParameter::Bytea(value));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsTextArray(int number, const std::vector<std::string>& value) {
  return setParameter(number, vkPostgreParameter::TextArray(value));
}

bool vkPostgreSynchronousBinaryQuery::exec() {
  if (!begin(mStatement)) {
    NoteFailedStatement(mConnection);
    return false;
  }
  const size_t count = mTypes.size();
  std::vector<Oid> types(count);
  std::vector<const char*> values(count);
  std::vector<int> lengths(count);
  // Format 1 marks each parameter as binary, which is why the lengths are needed: libpq does not
  // look for a closing NUL.
  std::vector<int> formats(count, 1);
  for (size_t i = 0; i < count; ++i) {
    types[i] = Oid(mTypes[i]);
    // A null pointer is how libpq is told of an SQL NULL. An empty text that was set has a
    // non-null pointer with length 0, so the two stay distinct. The pointers lead into mValues,
    // which must not change until the call returns.
    values[i] = mIsSet[i] ? mValues[i].data() : nullptr;
    lengths[i] = mIsSet[i] ? int(mValues[i].size()) : 0;
  }
  // The last argument, 0, asks for the results as text, the form vkPostgreResult parses.
  return finish(PQexecParams(handle(), mStatement.c_str(), int(count), types.data(), values.data(), lengths.data(),
                             formats.data(), 0));
}

}  // namespace vkPgDb
