#include "vkpg/vkPostgreSynchronousBinaryQuery.h"

#include <libpq-fe.h>

#include <limits>

namespace vkPgDb {

namespace {

// Network byte order, as PostgreSQL's binary formats want it.
void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += char((value >> shift) & 0xff);
}

}  // namespace

void vkPostgreSynchronousBinaryQuery::setStatement(const std::string& sql, const std::vector<ParamType>& types) {
  mStatement = sql;
  mTypes = types;
  mValues.assign(types.size(), std::string());
  mIsSet.assign(types.size(), false);
}

bool vkPostgreSynchronousBinaryQuery::store(int number, ParamType type, std::string bytes) {
  if (number < 1 || size_t(number) > mTypes.size() || mTypes[size_t(number) - 1] != type) return false;
  if (bytes.size() > size_t(std::numeric_limits<int32_t>::max())) return false;
  mValues[size_t(number) - 1] = std::move(bytes);
  mIsSet[size_t(number) - 1] = true;
  return true;
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsText(int number, const std::string& value) {
  return store(number, ParamType::Text, value);
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsInt32(int number, int32_t value) {
  std::string bytes;
  AppendBigEndian(bytes, uint32_t(value), 4);
  return store(number, ParamType::Int4, std::move(bytes));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsInt64(int number, int64_t value) {
  std::string bytes;
  AppendBigEndian(bytes, uint64_t(value), 8);
  return store(number, ParamType::Int8, std::move(bytes));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsBoolean(int number, bool value) {
  return store(number, ParamType::Boolean, std::string(1, value ? '\1' : '\0'));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsBytea(int number, const std::vector<char>& value) {
  return store(number, ParamType::Bytea, std::string(value.begin(), value.end()));
}

bool vkPostgreSynchronousBinaryQuery::setParameterValueAsTextArray(int number, const std::vector<std::string>& value) {
  // Array binary format: ndim, has-null flag, element type, then per dimension its
  // length and lower bound, then each element as a length and its bytes.
  std::string bytes;
  AppendBigEndian(bytes, value.empty() ? 0 : 1, 4);
  AppendBigEndian(bytes, 0, 4);
  AppendBigEndian(bytes, uint32_t(ParamType::Text), 4);
  if (!value.empty()) {
    AppendBigEndian(bytes, value.size(), 4);
    AppendBigEndian(bytes, 1, 4);
  }
  for (const std::string& element : value) {
    AppendBigEndian(bytes, element.size(), 4);
    bytes += element;
  }
  return store(number, ParamType::TextArray, std::move(bytes));
}

bool vkPostgreSynchronousBinaryQuery::exec() {
  if (!begin(mStatement)) return false;
  const size_t count = mTypes.size();
  std::vector<Oid> types(count);
  std::vector<const char*> values(count);
  std::vector<int> lengths(count);
  std::vector<int> formats(count, 1);
  for (size_t i = 0; i < count; ++i) {
    types[i] = Oid(mTypes[i]);
    values[i] = mIsSet[i] ? mValues[i].data() : nullptr;
    lengths[i] = mIsSet[i] ? int(mValues[i].size()) : 0;
  }
  return finish(PQexecParams(handle(), mStatement.c_str(), int(count), types.data(), values.data(), lengths.data(),
                             formats.data(), 0));
}

}  // namespace vkPgDb
