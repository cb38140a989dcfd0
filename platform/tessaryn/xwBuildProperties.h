#pragma once

#include <string>

#include "vksystem/vkExport.h"
#include "vksystem/vkVariant.h"

namespace xw {

// The properties of a build as the generation engine writes them into the build
// database's comment: one JSON object, kept here as a variant map.
//
// A plain value (copyable); one thread at a time per object.
class VK_API xwBuildProperties {
 public:
  // Nothing set.
  xwBuildProperties() = default;

  // Replaces the properties with those of the JSON text. True when the text is a
  // JSON object; otherwise false, with nothing set.
  bool initFromJson(const std::string& text);

  bool isEmpty() const { return mProperties.empty(); }

  // The values of the build comment are JSON texts; each getter gives its key's
  // text as stored (another type in its variant text form), the empty text when
  // the key is missing.
  // "buildversion": the data version of the build ("5.0" for the current format).
  std::string getBuildVersion() const;
  // "projectid": the project the build belongs to.
  std::string getProjectId() const;
  // "sourcemodelmirrorversion": the version of the project's source-model mirror
  // the build was generated from; with the project id it names the build's
  // source-model pool.
  std::string getSourceModelMirrorVersion() const;
  const vk::vkVariant::vkVariantMapImpl& getProperties() const { return mProperties; }

 private:
  std::string textOf(const char* key) const;

  vk::vkVariant::vkVariantMapImpl mProperties;
};

}  // namespace xw
