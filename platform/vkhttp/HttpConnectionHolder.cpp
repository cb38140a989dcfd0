/*
 * Hands out one connection through mInUse, which points to the borrowed object or, after a first
 * get() without one, to mOwned.
 */
#include "vkhttp/HttpConnectionHolder.h"

#include <string>
#include <vector>

namespace vk {
namespace http {

HttpConnectionHolder::HttpConnectionHolder(HttpConnection* borrowed) : mInUse(borrowed) {}

HttpConnectionHolder::~HttpConnectionHolder() = default;

HttpConnection& HttpConnectionHolder::get() {
  if (!mInUse) {
    mOwned = std::make_unique<HttpConnection>(std::vector<std::string>());
    mInUse = mOwned.get();
  }
  return *mInUse;
}

}  // namespace http
}  // namespace vk
