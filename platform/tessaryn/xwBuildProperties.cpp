#include "tessaryn/xwBuildProperties.h"

#include "vkjson/Json2Variant.h"

namespace xw {

bool xwBuildProperties::initFromJson(const std::string& text) {
  // Convert leaves the map empty when the text is not an object.
  return vk::json::Json2Variant::Convert(text, mProperties);
}

std::string xwBuildProperties::textOf(const char* key) const {
  const auto found = mProperties.find(key);
  if (found == mProperties.end()) return std::string();
  return found->second.toString();
}

std::string xwBuildProperties::getBuildVersion() const { return textOf("buildversion"); }
std::string xwBuildProperties::getProjectId() const { return textOf("projectid"); }
std::string xwBuildProperties::getSourceModelMirrorVersion() const { return textOf("sourcemodelmirrorversion"); }

}  // namespace xw
