#pragma once

#include <string>

#include "vksystem/Url.h"
#include "vksystem/vkExport.h"

namespace vk {
namespace elasticsearch {

// The address of an Elasticsearch server with its credentials: a vk::Url. A
// default-constructed one names no server (callers that need only CouchDB pass it).
class VK_API ESConnectionParameters : public vk::Url {
 public:
  ESConnectionParameters() = default;
  ESConnectionParameters(const vk::Url& url) : vk::Url(url) {}  // NOLINT: a server URL is one
  explicit ESConnectionParameters(const std::string& text) : vk::Url(text) {}
  ESConnectionParameters(const ESConnectionParameters&) = default;
  ESConnectionParameters& operator=(const ESConnectionParameters&) = default;
  // Out of line: the class's vtable and type information then live with its
  // other members, in the one library that exports them.
  ~ESConnectionParameters() override;
};

}  // namespace elasticsearch
}  // namespace vk
