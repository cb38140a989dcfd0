#pragma once

#include <string>

#include "vksystem/vkExport.h"
#include "vksystem/vkVariant.h"

namespace xw {

// The properties of a build as the generation engine writes them into the build
// database's comment: one JSON object, kept here as a variant map.
//
// A plain value; one thread at a time per object.
class VK_API xwBuildProperties {
 public:
  // Nothing set.
  xwBuildProperties() = default;

  // Replaces the properties with those of the JSON text. True when the text is a
  // JSON object; otherwise false, with nothing set.
  bool initFromJson(const std::string& text);

  bool isEmpty() const { return mProperties.empty(); }
  const vk::vkVariant::vkVariantMapImpl& getProperties() const { return mProperties; }

 private:
  vk::vkVariant::vkVariantMapImpl mProperties;
};

}  // namespace xw
