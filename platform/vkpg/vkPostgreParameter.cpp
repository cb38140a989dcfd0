#include "vkpg/vkPostgreParameter.h"

namespace vkPgDb {

namespace {

// Network byte order, as PostgreSQL's binary formats want it.
void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += char((value >> shift) & 0xff);
}

}  // namespace

vkPostgreParameter vkPostgreParameter::Text(const std::string& value) {
  return vkPostgreParameter(vkPostgreParamType::Text, value);
}

vkPostgreParameter vkPostgreParameter::Int4(int32_t value) {
  std::string bytes;
  AppendBigEndian(bytes, uint32_t(value), 4);
  return vkPostgreParameter(vkPostgreParamType::Int4, std::move(bytes));
}

vkPostgreParameter vkPostgreParameter::Int8(int64_t value) {
  std::string bytes;
  AppendBigEndian(bytes, uint64_t(value), 8);
  return vkPostgreParameter(vkPostgreParamType::Int8, std::move(bytes));
}

vkPostgreParameter vkPostgreParameter::Boolean(bool value) {
  return vkPostgreParameter(vkPostgreParamType::Boolean, std::string(1, value ? '\1' : '\0'));
}

vkPostgreParameter vkPostgreParameter::Bytea(const std::vector<char>& value) {
  return vkPostgreParameter(vkPostgreParamType::Bytea, std::string(value.begin(), value.end()));
}

vkPostgreParameter vkPostgreParameter::TextArray(const std::vector<std::string>& value) {
  // Array binary format: ndim, has-null flag, element type, then per dimension its
  // length and lower bound, then each element as a length and its bytes.
  std::string bytes;
  AppendBigEndian(bytes, value.empty() ? 0 : 1, 4);
  AppendBigEndian(bytes, 0, 4);
  AppendBigEndian(bytes, uint32_t(vkPostgreParamType::Text), 4);
  if (!value.empty()) {
    AppendBigEndian(bytes, value.size(), 4);
    AppendBigEndian(bytes, 1, 4);
  }
  for (const std::string& element : value) {
    AppendBigEndian(bytes, element.size(), 4);
    bytes += element;
  }
  return vkPostgreParameter(vkPostgreParamType::TextArray, std::move(bytes));
}

}  // namespace vkPgDb
