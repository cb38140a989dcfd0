#include "tessaryn/xwBuildProperties.h"

#include "vkjson/Json2Variant.h"

namespace xw {

bool xwBuildProperties::initFromJson(const std::string& text) {
  // Convert leaves the map empty when the text is not an object.
  return vk::json::Json2Variant::Convert(text, mProperties);
}

}  // namespace xw
