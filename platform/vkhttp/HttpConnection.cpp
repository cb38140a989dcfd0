#include "vkhttp/HttpConnection.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "vkhttp/detail/HttpTransfer.h"
#include "vksystem/vkCancelFlag.h"

namespace vk {
namespace http {

struct HttpConnection::Impl {
  CURL* handle = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string lastError;
};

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

namespace detail {

namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool appendHeader(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<HttpHelpers::HttpResult*>(user)->getAnswerText().append(data, size * count);
  return size * count;
}

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = static_cast<HttpHelpers::HttpResult*>(user)->editHeaders();
  const std::string line(data, size * count);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new status line: the headers of an interim answer (100 Continue) are over.
    headers.clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return size * count;
  std::string name = trimmed(line.substr(0, colon));
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string value = trimmed(line.substr(colon + 1));
  auto inserted = headers.emplace(name, value);
  if (!inserted.second) inserted.first->second += ", " + value;
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return vk::IsCancelled(static_cast<const bool*>(user)) ? 1 : 0;
}

}  // namespace

bool Transfer::Run(HttpConnection& connection, const vk::Url& url, const Request& request,
                   HttpHelpers::HttpResult& result) {
  result.clear();
  HttpConnection::Impl& impl = *connection.mImpl;
  impl.lastError.clear();
  auto fail = [&](const std::string& reason) {
    impl.lastError = HttpHelpers::MaskUrlPasswords(reason);
    result.setStatusCode(0);
    result.editHeaders().clear();
    result.getAnswerText().clear();
    result.getErrorText() = impl.lastError;
    return false;
  };
  if (!impl.handle) return fail("no HTTP handle could be made");
  if (vk::IsCancelled(request.cancel)) return fail("cancelled");
  if (!url.isValid()) return fail("invalid URL");

  CURL* handle = impl.handle;
  // Back to the defaults for this request; the kept-alive connections stay.
  curl_easy_reset(handle);
  impl.errorBuffer[0] = '\0';

  const std::string target = url.toUrlWithoutCredentials();
  const std::string method = request.method;
  const bool hasBody = request.body && request.bodyLength > 0;

  Slist headers;
  bool ok = appendHeader(headers, "Accept: application/json") && appendHeader(headers, "Expect:");
  if (method == "PUT" || method == "POST") {
    // Without a content type of ours libcurl would announce a form.
    ok = ok && appendHeader(headers, hasBody ? "Content-Type: application/json" : "Content-Type:");
  }
  if (!ok) return fail("out of memory");

  curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, impl.errorBuffer);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, request.requestTimeoutMs > 0 ? request.requestTimeoutMs : 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs > 0 ? request.connectTimeoutMs : 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (!url.getUserName().empty() || !url.getPassword().empty()) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(handle, CURLOPT_USERNAME, url.getUserName().c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, url.getPassword().c_str());
  }
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT" || method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hasBody ? request.bodyLength : 0));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hasBody ? request.body : "");
    if (method == "PUT") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result);
  if (request.cancel) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<bool*>(request.cancel));
  }

  const CURLcode code = curl_easy_perform(handle);
  // The handle must not keep pointers to this call's buffers and lists.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);

  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK && vk::IsCancelled(request.cancel)) return fail("cancelled");
    std::string reason = trimmed(impl.errorBuffer);
    if (reason.empty()) reason = curl_easy_strerror(code);
    return fail(reason);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) return fail("no HTTP answer");
  result.setStatusCode(int(status));
  return true;
}

}  // namespace detail

}  // namespace http
}  // namespace vk
