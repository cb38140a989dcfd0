/*
 * Carries out one HTTP exchange on a connection's libcurl handle, either in one go or with the
 * body pulled piece by piece. Prepare resets the handle and points it at a Prepared, which the
 * callbacks use to fill the result and count bytes; Complete then detaches those pointers and
 * turns libcurl's code into a status or a failure. Fail empties the result and records the reason
 * in the connection too. Run does this around one blocking call, while Stream drives the handle
 * from read() and ends with finish(). After finish() or refuse() the stream's state is gone, so
 * read() must not follow.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "vkhttp/detail/HttpConnectionImpl.h"
#include "vkhttp/detail/HttpTransfer.h"
#include "vksystem/vkCancelFlag.h"

namespace vk {
namespace http {

namespace detail {

namespace {

using Slist = std::unique_ptr<curl_slist, Transfer::SlistDeleter>;

bool appendHeader(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  // curl_slist_append returns the list's head, or null with the old list untouched. From the
  // second line on, that head is the pointer already owned, so without the release, reset would
  // free the list just grown.
  list.release();
  list.reset(grown);
  return true;
}

// A callback's return other than the count it was given ends the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& prepared = *static_cast<Transfer::Prepared*>(user);
  // Refusing bytes past the bound makes libcurl stop with a write error; overBound, set by take,
  // lets Complete name the real cause.
  if (!prepared.take(size * count)) return 0;
  prepared.result->getAnswerText().append(data, size * count);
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
  auto& prepared = *static_cast<Transfer::Prepared*>(user);
  if (!prepared.take(size * count)) return 0;
  auto& headers = prepared.result->editHeaders();
  const std::string line(data, size * count);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new status line: the headers of an interim answer (100 Continue) are over.
    headers.clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  // libcurl also passes the blank line that ends the headers. It has no colon and is skipped, yet
  // its full count must be returned or the transfer would end.
  if (colon == std::string::npos || colon == 0) return size * count;
  std::string name = trimmed(line.substr(0, colon));
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string value = trimmed(line.substr(colon + 1));
  auto inserted = headers.emplace(name, value);
  // A repeated header is joined to the first: "Vary: a" and "Vary: b" give "a, b".
  if (!inserted.second) inserted.first->second += ", " + value;
  return size * count;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Complete
// reports as cancelled while the flag is still set.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return vk::IsCancelled(static_cast<const bool*>(user)) ? 1 : 0;
}

}  // namespace

void Transfer::SlistDeleter::operator()(curl_slist* list) const { curl_slist_free_all(list); }

bool Transfer::Prepared::take(size_t bytes) {
  // answerBytes never exceeds maxAnswerBytes, so the subtraction cannot wrap as a sum could. With
  // a bound of 100 and 90 counted, 10 more are taken and 11 refused; a refused piece is not
  // counted.
  if (bytes > maxAnswerBytes - answerBytes) {
    overBound = true;
    return false;
  }
  answerBytes += bytes;
  return true;
}

// Sets the handle up for one request; the body goes to `result` unless the caller
// sets another write function afterwards. False (with the reason) when it cannot.
bool Transfer::Prepare(HttpConnection& connection, const vk::Url& url, const Request& request,
                       HttpHelpers::HttpResult& result, Prepared& prepared, std::string& reason) {
  HttpConnection::Impl& impl = *connection.mImpl;
  if (!impl.handle) return reason = "no HTTP handle could be made", false;
  if (vk::IsCancelled(request.cancel)) return reason = "cancelled", false;
  if (!url.isValid()) return reason = "invalid URL", false;

  CURL* handle = impl.handle;
  // Back to the defaults for this request; the kept-alive connections stay.
  curl_easy_reset(handle);
  // Emptied first, the buffer cannot show Complete the message of an earlier request; if it stays
  // empty, Complete falls back on libcurl's general text for the code.
  impl.errorBuffer[0] = '\0';

  prepared.target = url.toUrlWithoutCredentials();
  prepared.result = &result;
  prepared.maxAnswerBytes = request.maxAnswerBytes;
  const std::string method = request.method;
  const bool hasBody = request.body && request.bodyLength > 0;

  Slist& headers = prepared.headers;
  // A bare "Expect:" removes the header libcurl may add by itself, so a larger body is sent
  // without waiting for a 100 Continue answer.
  bool ok = appendHeader(headers, "Accept: application/json") && appendHeader(headers, "Expect:");
  if (method == "PUT" || method == "POST") {
    // Without a content type of ours libcurl would announce a form.
    ok = ok && appendHeader(headers, hasBody ? "Content-Type: application/json" : "Content-Type:");
  }
  if (!ok) return reason = "out of memory", false;

  // libcurl copies string options such as this one, but not the header list, the error buffer or
  // the body, which must live until the exchange is over.
  curl_easy_setopt(handle, CURLOPT_URL, prepared.target.c_str());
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
    // An empty text, not null, stands for no body: with null, libcurl would ask its read function
    // for the data, which by default reads standard input.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hasBody ? request.body : "");
    if (method == "PUT") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &prepared);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &prepared);
  if (request.cancel) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<bool*>(request.cancel));
  }
  return true;
}

bool Transfer::Complete(HttpConnection& connection, int curlCode, const Request& request, const Prepared& prepared,
                        HttpHelpers::HttpResult& result) {
  const CURLcode code = static_cast<CURLcode>(curlCode);
  HttpConnection::Impl& impl = *connection.mImpl;
  CURL* handle = impl.handle;
  // The handle must not keep pointers to this call's buffers and lists.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);

  // Looked at before the code, since a refused piece would otherwise be reported as a plain write
  // error. In a stream the bound can also be passed in read(), with no error from libcurl at all.
  if (prepared.overBound)
    return Fail(connection, result, "the answer is larger than " + std::to_string(prepared.maxAnswerBytes) + " bytes");
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK && vk::IsCancelled(request.cancel)) return Fail(connection, result, "cancelled");
    std::string reason = trimmed(impl.errorBuffer);
    if (reason.empty()) reason = curl_easy_strerror(code);
    return Fail(connection, result, reason);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // When a stream is ended before its headers came, libcurl has no error to give and the status is
  // still 0.
  if (status <= 0) return Fail(connection, result, "no HTTP answer");
  result.setStatusCode(int(status));
  return true;
}

// Leaves no half-filled answer: headers and text collected before the failure go, and only the
// reason stays, with passwords in URLs masked.
bool Transfer::Fail(HttpConnection& connection, HttpHelpers::HttpResult& result, const std::string& reason) {
  HttpConnection::Impl& impl = *connection.mImpl;
  impl.lastError = HttpHelpers::MaskUrlPasswords(reason);
  result.setStatusCode(0);
  result.editHeaders().clear();
  result.getAnswerText().clear();
  result.getErrorText() = impl.lastError;
  return false;
}

bool Transfer::Run(HttpConnection& connection, const vk::Url& url, const Request& request,
                   HttpHelpers::HttpResult& result) {
  result.clear();
  connection.mImpl->lastError.clear();
  Prepared prepared;
  std::string reason;
  if (!Prepare(connection, url, request, result, prepared, reason)) return Fail(connection, result, reason);
  return Complete(connection, curl_easy_perform(connection.mImpl->handle), request, prepared, result);
}

// ---------------------------------------------------------------------------
// A body read as it arrives: the handle runs in a multi handle of its own, driven
// from read(), so that the caller's thread pulls the bytes.

struct Transfer::Stream::State {
  HttpConnection& connection;
  const Request& request;
  HttpHelpers::HttpResult& result;
  Prepared prepared;
  CURLM* multi = nullptr;
  bool done = false;
  CURLcode code = CURLE_OK;
  std::string failure;     // a reason found before the transfer ran
  std::string pending;     // body bytes received and not yet read
  // Bytes of `pending` already handed out; never more than its size, and equal to it when new ones
  // are needed.
  size_t pendingRead = 0;
  bool statusChecked = false;
  bool successStatus = false;

  State(HttpConnection& c, const Request& r, HttpHelpers::HttpResult& res) : connection(c), request(r), result(res) {}
};

namespace {

size_t onStreamBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Transfer::Stream::Stream(HttpConnection& connection, const vk::Url& url, const Request& request,
                         HttpHelpers::HttpResult& result)
    : mState(new State(connection, request, result)) {
  result.clear();
  connection.mImpl->lastError.clear();
  State& state = *mState;
  if (!Prepare(connection, url, request, result, state.prepared, state.failure)) {
    state.done = true;
    return;
  }
  CURL* handle = connection.mImpl->handle;
  // Replaces the onBody that Prepare set, so the body waits in `pending` uncounted; headers still
  // go through onHeader and its bound.
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onStreamBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state.pending);
  state.multi = curl_multi_init();
  if (!state.multi || curl_multi_add_handle(state.multi, handle) != CURLM_OK) {
    state.failure = "out of memory";
    state.done = true;
  }
}

Transfer::Stream::~Stream() { finish(); }

// Runs the transfer until more body bytes came or it ended.
void Transfer::Stream::pump() {
  State& state = *mState;
  // Unread bytes end the loop at once, so libcurl is asked for more only when the last bytes were
  // used up, which keeps what is held small.
  while (!state.done && state.pendingRead == state.pending.size()) {
    state.pending.clear();
    state.pendingRead = 0;
    int running = 0;
    if (curl_multi_perform(state.multi, &running) != CURLM_OK) {
      state.code = CURLE_OUT_OF_MEMORY;
      state.done = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(state.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        state.code = message->data.result;
        state.done = true;
      }
    }
    // Nothing came yet: waits for the link, a second at most, so that curl_multi_perform runs
    // again and a cancel is noticed without traffic.
    if (!state.done && state.pending.empty()) curl_multi_poll(state.multi, nullptr, 0, 1000, nullptr);
  }
}

size_t Transfer::Stream::read(char* buffer, size_t capacity) {
  State& state = *mState;
  pump();
  if (!state.statusChecked && (state.pendingRead < state.pending.size() || state.done)) {
    // The first body bytes come after the headers: the status is known. The body
    // of a failure is kept whole, for its error object, within the answer's bound.
    state.statusChecked = true;
    long status = 0;
    curl_easy_getinfo(state.connection.mImpl->handle, CURLINFO_RESPONSE_CODE, &status);
    state.successStatus = status >= 200 && status < 300;
    if (!state.successStatus) {
      std::string& answer = state.result.getAnswerText();
      for (;;) {
        // onStreamBody does not count, so the error body is held to the bound here. A refusal ends
        // the loop and Complete reports it; otherwise the loop goes on until the transfer is over.
        if (!state.prepared.take(state.pending.size() - state.pendingRead)) break;
        answer.append(state.pending, state.pendingRead, std::string::npos);
        state.pendingRead = state.pending.size();
        if (state.done) break;
        pump();
      }
    }
  }
  if (!state.successStatus) return 0;
  // With 10 bytes pending, 4 of them read and a capacity of 8, 6 are copied; the next call then
  // fetches more.
  const size_t count = std::min(capacity, state.pending.size() - state.pendingRead);
  std::memcpy(buffer, state.pending.data() + state.pendingRead, count);
  state.pendingRead += count;
  return count;
}

bool Transfer::Stream::finish() {
  if (!mState) return mFinished;
  State& state = *mState;
  bool answered;
  if (!state.failure.empty()) {
    answered = Fail(state.connection, state.result, state.failure);
  } else {
    // Abandoned before its end (the reader stopped or refused the body), libcurl
    // closes the link rather than keep it alive; the status came with the headers.
    curl_multi_remove_handle(state.multi, state.connection.mImpl->handle);
    // A transfer still running has no code of its own and is taken as CURLE_OK, so the status
    // decides whether an answer came.
    answered = Complete(state.connection, state.done ? state.code : CURLE_OK, state.request, state.prepared,
                        state.result);
  }
  if (state.multi) curl_multi_cleanup(state.multi);
  mState.reset();
  mFinished = answered;
  return answered;
}

bool Transfer::Stream::refuse(const std::string& reason) {
  if (!mState) return false;
  // Both references are taken first, since finish() frees the state that holds them.
  HttpConnection& connection = mState->connection;
  HttpHelpers::HttpResult& result = mState->result;
  finish();
  // finish() may have recorded an answer; later calls of it must return false too.
  mFinished = false;
  return Fail(connection, result, reason);
}

}  // namespace detail

}  // namespace http
}  // namespace vk
