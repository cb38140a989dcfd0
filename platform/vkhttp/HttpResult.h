#pragma once

#include <map>
#include <string>

namespace vk {
namespace http {
namespace HttpHelpers {

// What one request of the HttpHelpers calls brought back. Every call empties it
// first (status 0, both texts emptied, no headers), so one record may serve several
// requests in turn; it always describes the last one.
//
// The error text and the answer text live in the record's own strings, or in
// strings of the caller's that the record points at (they must outlive the record's
// use). Not copyable: a copy would not know which strings it owns.
class HttpResult {
 public:
  using Headers = std::map<std::string, std::string>;

  HttpResult();
  // Null for either keeps that text in the record's own string.
  HttpResult(std::string* errorText, std::string* answerText);
  HttpResult(const HttpResult&) = delete;
  HttpResult& operator=(const HttpResult&) = delete;

  void setErrorTextStorage(std::string* errorText);
  void setAnswerTextStorage(std::string* answerText);

  // The HTTP status of the answer; 0 when no HTTP answer came (nothing listening,
  // time-out, connection dropped, cancelled, or the request was not sent).
  int getStatusCode() const { return mStatusCode; }

  // Empty after a successful call. Otherwise:
  // - no answer: the transport's reason (HttpConnection::getLastErrorMsg);
  // - an answer whose body is a CouchDB or Elasticsearch error object: its "error"
  //   and "reason" as "<error>: <reason>" (just "<error>" without a reason; for an
  //   Elasticsearch "error" object, its "type" and "reason");
  // - another answer with an unexpected status: "HTTP status <status>";
  // - a JSON getter's answer of the wrong shape: "the answer is not a JSON object"
  //   (or "... array").
  // Credentials in URLs the server quotes ("scheme://user:password@") are replaced
  // by "scheme://user:*****@" (MaskUrlPasswords).
  const std::string& getErrorText() const { return *mErrorText; }
  std::string& getErrorText() { return *mErrorText; }

  // The body of the answer as received, whatever the status; empty for HEAD and
  // when no answer came. It may quote credentials (a server that echoes a
  // replication request does): never log it, log getLoggableAnswerText().
  const std::string& getAnswerText() const { return *mAnswerText; }
  std::string& getAnswerText() { return *mAnswerText; }

  // The answer text for log lines: credentials in the URLs it quotes are masked as
  // in the error text ("scheme://user:*****@"). The error text needs no such call;
  // it is masked when it is filled.
  std::string getLoggableAnswerText() const;

  // The headers of the final answer, names in lower case, values without the
  // surrounding blanks; a header that came several times holds its values joined
  // by ", ".
  const Headers& getHeaders() const { return mHeaders; }
  // The value of a header (the name in lower case), or null when absent.
  const std::string* findHeader(const std::string& lowerCaseName) const;

  void clear();

  // Filled by the calls.
  void setStatusCode(int statusCode) { mStatusCode = statusCode; }
  Headers& editHeaders() { return mHeaders; }

 private:
  std::string mOwnErrorText;
  std::string mOwnAnswerText;
  std::string* mErrorText;
  std::string* mAnswerText;
  Headers mHeaders;
  int mStatusCode = 0;
};

// A server-supplied text made fit for a log line: the password of every
// "scheme://user:password@" it quotes becomes "*****", in each form a URL takes
// inside answers: its slashes escaped as JSON writes them ("http:\/\/", once or
// more), its user part percent-encoded ("user%3Apassword@"), a decoded password
// holding "@" (masked up to the last "@" before the host). The one masking of the
// layer: HttpResult's error text, getLoggableAnswerText() and the connection's last
// error go through it. Use it for a text taken out of an answer (a status document's
// error, say) before logging it.
std::string MaskUrlPasswords(const std::string& text);

}  // namespace HttpHelpers
}  // namespace http
}  // namespace vk
