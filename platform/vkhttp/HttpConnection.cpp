#include "vkhttp/HttpConnection.h"

#include <curl/curl.h>

#include <mutex>

#include "vkhttp/detail/HttpConnectionImpl.h"

namespace vk {
namespace http {

HttpConnection::HttpConnection(const std::vector<std::string>& /*options*/) : mImpl(new Impl) {
  // libcurl's global set-up is not safe to race with; do it once per process
  // and keep it for the process' lifetime.
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  mImpl->handle = curl_easy_init();
}

HttpConnection::~HttpConnection() {
  if (mImpl->handle) curl_easy_cleanup(mImpl->handle);
}

const std::string& HttpConnection::getLastErrorMsg() const { return mImpl->lastError; }

}  // namespace http
}  // namespace vk
