#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vksystem/vkExport.h"

namespace vk {
namespace http {

namespace detail {
class Transfer;
}

// One HTTP client connection: a single libcurl handle reused for every request,
// so that requests to the same server share one kept-alive TCP (or TLS) link.
// TLS peer and host verification stay on (libcurl's default); only http and https
// URLs are requested, and redirects are not followed.
//
// Threads: not thread safe. One thread uses a connection at a time; threads that
// work in parallel each hold their own connection.
class VK_API HttpConnection {
 public:
  // Per-request settings. A call given no parameters uses these defaults.
  struct ConnectionParameters {
    static constexpr int kDefaultRequestTimeoutSec = 300;
    static constexpr int kDefaultConnectTimeoutSec = 30;
    // Room for the largest answer a caller reads whole: a _bulk_get of 50 documents
    // of the largest size a CouchDB server accepts by default (8,000,000 bytes).
    static constexpr size_t kDefaultMaxAnswerBytes = size_t(512) * 1024 * 1024;

    // Longest time for the whole exchange, connection included, in seconds; 0 or
    // less: no limit. A one-shot CouchDB replication answers only when it is done,
    // so its caller sets 900 (15 minutes).
    int requestTimeoutSec = kDefaultRequestTimeoutSec;
    // Longest time to establish the connection, in seconds; 0 or less: libcurl's
    // own limit (300 s).
    int connectTimeoutSec = kDefaultConnectTimeoutSec;
    // Most bytes an answer may bring, headers and body together: a server that goes
    // past them fails the request (status 0, the error text "the answer is larger
    // than <N> bytes") instead of filling the memory until the time-out. A view
    // read row by row (FetchCouchDbView, which takes its bound as a parameter) is
    // held one row at a time: the bound counts its headers, the body of an error
    // answer, and each row on its own.
    size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
  };

  // `options` is reserved for connection settings; none is defined and the list is
  // ignored (callers pass an empty one).
  explicit HttpConnection(const std::vector<std::string>& options);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Why the last request got no HTTP answer (connection refused, time-out, TLS
  // failure, cancelled...); empty when the last request was answered. The text
  // names at most the host and port: the request URL given to libcurl never holds
  // credentials, and no body is ever quoted.
  const std::string& getLastErrorMsg() const;

 private:
  friend class detail::Transfer;
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace http
}  // namespace vk
