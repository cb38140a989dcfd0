#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vksystem/IpAddress.h"
#include "vksystem/vkExport.h"

namespace vk {

// A server address: scheme, host, port, credentials and path, plus a query. Path
// segments added with toUrl are kept as texts and encoded one segment each, so a
// name given by a caller can never add a segment or a query to the address.
// A polymorphic value type; copies share nothing. One thread at a time per object;
// const members may be called from several threads at once.
class VK_API Url {
 public:
  using QueryItem = std::pair<std::string, std::string>;
  using QueryList = std::vector<QueryItem>;

  // What becomes of the password when the Url lets go of it (replaced, cleared,
  // assigned over or destroyed). A copy takes the strategy of its source; an
  // assignment keeps the target's, so a record that wipes keeps wiping.
  enum ClearStrategy {
    ReleaseSecrets = 0,  // the text is simply released
    WipeSecrets = 1,     // overwritten with zeros first, for Urls that hold live credentials
  };

  Url();
  explicit Url(ClearStrategy strategy);
  // Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]" with
  // libcurl's URL parser, so an accepted address is one libcurl sends as it was
  // read. Credentials and query items are percent-decoded (the last "@" ends the
  // credentials), dot segments of the path are resolved and the fragment dropped.
  // A text libcurl refuses gives an invalid Url, and so do port 0, a host name that
  // holds a ":" outside brackets or a percent-encoding, and a text holding a NUL.
  explicit Url(const std::string& text);
  Url(const Url& other);
  Url& operator=(const Url& other);
  virtual ~Url();

  // True when the text parsed; otherwise false and the Url is left empty (invalid).
  bool setUrl(const std::string& text);
  // The same parse, for a text that toEncodedUrl wrote (UTF-8 credentials and path).
  bool fromEncodedUtf8String(const std::string& text) { return setUrl(text); }
  bool isValid() const { return !mScheme.empty() && !mHost.empty(); }

  const std::string& getScheme() const { return mScheme; }
  const std::string& getHost() const { return mHost; }
  // The effective port: the one given, or the scheme's default (80, 443).
  uint16_t getPort() const;
  const std::string& getUserName() const { return mUserName; }
  const std::string& getPassword() const { return mPassword; }
  const QueryList& getQuery() const { return mQuery; }
  const IpAddress& getIpAddress() const { return mIpAddress; }
  // The path as it goes on the wire (encoded), "/" when empty.
  std::string getEncodedPath() const;

  void setUserName(const std::string& userName) { mUserName = userName; }
  void setPassword(const std::string& password);
  // The credentials that go with each request (as Basic authorization, never in a
  // logged text); the same as setting the user name and the password.
  void setCredentialsOnHttpHeaders(const std::string& login, const std::string& password);
  // No user name and no password any more.
  void clearCredentials();

  void setScheme(const std::string& scheme);
  // The host as it stands in the address: a name, an IPv4 address, or an IPv6
  // address in square brackets; the numeric address (getIpAddress) follows it.
  void setHost(const std::string& host);
  // 0: the scheme's default.
  void setPort(uint16_t port);
  // Replaces the whole path (segments added with toUrl included) by an already
  // encoded one, kept as given; "" and "/" both give the root.
  void setEncodedPath(const std::string& encodedPath);

  // A new Url with the segments appended to the path (each encoded as exactly one
  // segment: "/" becomes %2F) and the query items appended to the query. An empty
  // segment gives an invalid Url, on which no request is ever sent: each segment
  // stands for a name, and a missing one would leave the address of the parent
  // resource ("/db/" is the database, "/" the server).
  Url toUrl(const std::string& segment, const QueryList& query = QueryList()) const;
  Url toUrl(const std::vector<std::string>& segments, const QueryList& query = QueryList()) const;

  // The full text with the credentials, for peers that must be handed them (the
  // body of a replication). Never log it.
  std::string toEncodedUrl() const;
  // The full text without any credentials, for transport (credentials go as
  // Basic authorization) and for comparisons.
  std::string toUrlWithoutCredentials() const;
  // A text for log lines: the user name may appear, the password never does.
  std::string toDisplayableUrl() const;

  // Percent-encodes a text so that it stands as one path segment ("." and ".."
  // included, which would otherwise be resolved away).
  static std::string EncodeSegment(const std::string& segment);
  // Percent-encodes a query key or value.
  static std::string EncodeQueryPart(const std::string& part);
  static std::string PercentDecode(const std::string& text);

 private:
  std::string text(bool withUser, bool withPassword) const;
  void dropPassword();

  std::string mScheme;
  std::string mHost;
  std::string mUserName;
  std::string mPassword;
  std::string mBasePath;  // encoded; ends with "/" only when set so by setEncodedPath
  IpAddress mIpAddress;   // valid when the host is a numeric address
  QueryList mQuery;
  std::vector<std::string> mSegments;  // appended segments, not encoded
  uint16_t mPort;                      // 0 when the text had none
  ClearStrategy mClearStrategy;
};

}  // namespace vk
