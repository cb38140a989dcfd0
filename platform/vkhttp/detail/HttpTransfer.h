#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "vkhttp/HttpConnection.h"
#include "vkhttp/HttpResult.h"
#include "vksystem/Url.h"

namespace vk {
namespace http {
namespace detail {

// One exchange on a connection's handle; the layer's calls build on it.
struct Request {
  const char* method = "GET";  // "GET", "HEAD", "PUT", "POST", "DELETE"
  const char* body = nullptr;  // sent as is; for PUT and POST only
  size_t bodyLength = 0;
  long requestTimeoutMs = 0;  // 0: no limit
  long connectTimeoutMs = 0;  // 0: no limit
  // Headers and body together; a streamed 2xx body is not counted (its reader
  // bounds what it holds).
  size_t maxAnswerBytes = HttpConnection::ConnectionParameters::kDefaultMaxAnswerBytes;
  const bool* cancel = nullptr;
};

class Transfer {
 public:
  // Empties `result`, sends the request and fills the status (0 without an answer),
  // the headers and the answer text. Without an answer the error text and the
  // connection's last error message say why. True when an answer came.
  static bool Run(HttpConnection& connection, const vk::Url& url, const Request& request,
                  HttpHelpers::HttpResult& result);

  // The same exchange with the body read as it arrives, so that a large answer is
  // never held whole. Only the body of a 2xx answer is handed out by read(); the
  // body of any other answer goes whole into the result's answer text, for its
  // error object. `request` and `result` must outlive the stream.
  class Stream {
   public:
    Stream(HttpConnection& connection, const vk::Url& url, const Request& request,
           HttpHelpers::HttpResult& result);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Up to `capacity` next bytes of the body; 0 at its end, when the transfer
    // failed or the answer is not a 2xx one (finish() tells which).
    size_t read(char* buffer, size_t capacity);
    // Ends the exchange, abandoning what is left of the body. Fills the result as
    // Run does (the answer text only for a non-2xx answer); true when an answer
    // came. Later calls give the same result.
    bool finish();
    // Ends the exchange as finish() does, then fails it with `reason` (a body its
    // reader refused): the result and the connection's last error say why. False.
    bool refuse(const std::string& reason);

   private:
    struct State;
    void pump();
    std::unique_ptr<State> mState;
    bool mFinished = false;
  };

  // The request's URL text and header list, kept while libcurl uses them, and the
  // count of the answer's bytes against the request's bound.
  struct SlistDeleter {
    void operator()(struct curl_slist* list) const;
  };
  struct Prepared {
    std::string target;
    std::unique_ptr<struct curl_slist, SlistDeleter> headers;
    HttpHelpers::HttpResult* result = nullptr;
    size_t maxAnswerBytes = 0;
    size_t answerBytes = 0;
    bool overBound = false;

    // Counts `bytes` more of the answer; false (and overBound) past the bound.
    bool take(size_t bytes);
  };

 private:
  static bool Prepare(HttpConnection& connection, const vk::Url& url, const Request& request,
                      HttpHelpers::HttpResult& result, Prepared& prepared, std::string& reason);
  static bool Complete(HttpConnection& connection, int code, const Request& request, const Prepared& prepared,
                       HttpHelpers::HttpResult& result);
  static bool Fail(HttpConnection& connection, HttpHelpers::HttpResult& result, const std::string& reason);
};

// Time-outs of a request from the caller's parameters (null: the defaults).
void ApplyParameters(const HttpConnection::ConnectionParameters* parameters, Request& request);

// True when an answer came with the expected status (0: any 2xx). Otherwise, for
// an answer, fills the error text from the body's error object (see HttpResult).
bool CheckAnswer(HttpHelpers::HttpResult& result, int expectedStatus);

}  // namespace detail
}  // namespace http
}  // namespace vk
