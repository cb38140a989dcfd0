/*
 * Splits a URL into decoded parts and prints it back in encoded form, with or without credentials.
 * setUrl checks the text, lets libcurl parse it and stores the parts only when all checks pass;
 * toUrl derives a longer URL by adding path segments and query items to a copy. The base path
 * stays encoded as it was given, while segments, query items and credentials are held decoded and
 * encoded on output. mIpAddress is derived from the host and the effective port, so the setters
 * that change either rebuild it.
 */
#include "vksystem/Url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string.h>

#include "vksystem/vkHex.h"

namespace vk {

namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Keeps unreserved characters and those in `alsoKept`, and writes any other byte as "%" and its
// hex value. It works byte by byte, so a UTF-8 character of two bytes becomes two escapes.
std::string percentEncode(const std::string& text, const char* alsoKept) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The test for zero matters: strchr also finds the closing NUL of `alsoKept`, so a NUL byte
    // would otherwise be kept raw.
    if (isUnreserved(c) || (c && std::strchr(alsoKept, c))) {
      out += char(c);
    } else {
      out += '%';
      AppendHexByte(out, c, true);
    }
  }
  return out;
}

}  // namespace

Url::Url() : mPort(0), mClearStrategy(ReleaseSecrets) {}

Url::Url(ClearStrategy strategy) : mPort(0), mClearStrategy(strategy) {}

Url::Url(const std::string& text) : Url() { setUrl(text); }

Url::Url(const Url& other)
    : mScheme(other.mScheme),
      mHost(other.mHost),
      mUserName(other.mUserName),
      mPassword(other.mPassword),
      mBasePath(other.mBasePath),
      mIpAddress(other.mIpAddress),
      mQuery(other.mQuery),
      mSegments(other.mSegments),
      mPort(other.mPort),
      mClearStrategy(other.mClearStrategy) {}

// mClearStrategy is left out on purpose of the copied members: it belongs to the object, unlike in
// the copy constructor. The self-assignment test is needed because dropPassword() would empty the
// source too.
Url& Url::operator=(const Url& other) {
  if (this != &other) {
    mScheme = other.mScheme;
    mHost = other.mHost;
    mUserName = other.mUserName;
    dropPassword();
    mPassword = other.mPassword;
    mBasePath = other.mBasePath;
    mIpAddress = other.mIpAddress;
    mQuery = other.mQuery;
    mSegments = other.mSegments;
    mPort = other.mPort;
  }
  return *this;
}

Url::~Url() { dropPassword(); }

void Url::dropPassword() {
  // Overwrites the characters before the length is set to 0. explicit_bzero is used since a plain
  // memset on data no longer read may be optimised away.
  if (mClearStrategy == WipeSecrets && !mPassword.empty()) explicit_bzero(&mPassword[0], mPassword.size());
  mPassword.clear();
}

void Url::setPassword(const std::string& password) {
  dropPassword();
  mPassword = password;
}

void Url::setCredentialsOnHttpHeaders(const std::string& login, const std::string& password) {
  mUserName = login;
  setPassword(password);
}

void Url::clearCredentials() {
  mUserName.clear();
  dropPassword();
}

void Url::setScheme(const std::string& scheme) {
  mScheme = scheme;
  for (char& c : mScheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The effective port can change with the scheme: going from http to https with no port set moves
  // it from 80 to 443. For a host that is a name the address text is empty, so the address stays
  // invalid.
  mIpAddress = IpAddress(mIpAddress.getAddressAsString(), getPort());
}

void Url::setHost(const std::string& host) {
  mHost = host;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  // Brackets are removed for parsing only: "[::1]" is parsed as "::1", while mHost keeps them and
  // text() then adds no second pair.
  mIpAddress = IpAddress(bracketed ? host.substr(1, host.size() - 2) : host, getPort());
}

void Url::setPort(uint16_t port) {
  mPort = port;
  mIpAddress = IpAddress(mIpAddress.getAddressAsString(), getPort());
}

void Url::setEncodedPath(const std::string& encodedPath) {
  mSegments.clear();
  // A lone "/" is stored as empty, the same form setUrl leaves after removing trailing slashes;
  // getEncodedPath prints it as "/" again.
  mBasePath = encodedPath == "/" ? std::string() : encodedPath;
}

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; false when the URL has none.
bool GetPart(CURLU* handle, CURLUPart part, std::string& out) {
  char* value = nullptr;
  // With flags 0 libcurl returns the part without decoding it. On false `out` is left as it was,
  // so an optional part stays empty in setUrl.
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || !value) return false;
  out = value;
  curl_free(value);
  return true;
}

std::string Lowered(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool Url::setUrl(const std::string& input) {
  *this = Url();  // keeps this Url's clear strategy
  // libcurl reads a C string: a NUL would cut the text short.
  if (input.find('\0') != std::string::npos) return false;
  // Only the full form "scheme://": libcurl also takes "scheme:/host".
  const size_t schemeEnd = input.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return false;

  // A raw "@" in a password was always taken: only the last "@" of the authority
  // ends the credentials, where libcurl would stop at the first.
  std::string text = input;
  const size_t authority = schemeEnd + 3;
  const size_t authorityEnd = std::min(text.find_first_of("/?#", authority), text.size());
  // libcurl would skip a third "/" and read the host from the path.
  if (authorityEnd == authority) return false;
  // Searching backwards from the end of the authority ignores an "@" in the path or query.
  const size_t at = text.rfind('@', authorityEnd - 1);
  const size_t hostStart = at != std::string::npos && at >= authority ? at + 1 : authority;
  // libcurl decodes a percent-encoded host name, after it has read numeric
  // addresses: "127%3000" would name "127000", which reads as another address once
  // printed. A server address never needs one (an IPv6 zone is the exception).
  if (text.compare(hostStart, 1, "[") != 0 && text.find('%', hostStart) < authorityEnd) return false;
  if (hostStart > authority) {
    std::string userInfo;
    for (size_t i = authority; i + 1 < hostStart; ++i) {
      // Escapes each "@" except the one before the host: "u:p@q@h" becomes "u:p%40q@h", and
      // PercentDecode later gives back the password "p@q". The positions found above refer to the
      // text before this replacement and must not be used after it.
      userInfo += text[i] == '@' ? std::string("%40") : std::string(1, text[i]);
    }
    text.replace(authority, hostStart - 1 - authority, userInfo);
  }

  CurlUrl handle(curl_url());
  // The flag lets libcurl parse schemes it has no protocol for, such as "postgresql".
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  std::string scheme, host, zone, portText, path, query, user, password;
  // The scheme libcurl found must be the one before "://" in the input, so that both readings of
  // the text agree.
  if (!GetPart(handle.get(), CURLUPART_SCHEME, scheme) || Lowered(scheme) != Lowered(input.substr(0, schemeEnd)) ||
      !GetPart(handle.get(), CURLUPART_HOST, host) || !GetPart(handle.get(), CURLUPART_PATH, path)) {
    return false;
  }
  // libcurl gives an IPv6 address in brackets; only such a host may hold a ":" (the
  // printed form brackets a host that does).
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // The zone is put back in its encoded form, so "[fe80::1%25eth0]" is kept as "fe80::1%25eth0"
    // and prints the same once bracketed.
    if (GetPart(handle.get(), CURLUPART_ZONEID, zone)) host += "%25" + zone;
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  if (host.empty()) return false;
  unsigned long port = 0;
  if (GetPart(handle.get(), CURLUPART_PORT, portText)) {
    port = std::strtoul(portText.c_str(), nullptr, 10);
    // Port 0 is refused because mPort uses 0 for "none given".
    if (port == 0 || port > 65535) return false;
  }
  GetPart(handle.get(), CURLUPART_QUERY, query);
  GetPart(handle.get(), CURLUPART_USER, user);
  GetPart(handle.get(), CURLUPART_PASSWORD, password);
  while (!path.empty() && path.back() == '/') path.pop_back();

  QueryList items;
  size_t start = 0;
  // Splits at "&" and at the first "=" before decoding, so an encoded "%26" stays inside its
  // value. "a=1&&b" gives ("a", "1") and ("b", ""): empty items are skipped, and a name without
  // "=" gets an empty value.
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    if (!item.empty()) {
      const size_t equals = item.find('=');
      items.emplace_back(PercentDecode(item.substr(0, equals)),
                         equals == std::string::npos ? std::string() : PercentDecode(item.substr(equals + 1)));
    }
    start = end + 1;
  }

  // Members are filled only from here on, so each failure above leaves the empty Url assigned at
  // the start.
  mScheme = Lowered(scheme);
  mHost = Lowered(host);
  mUserName = PercentDecode(user);
  mPassword = PercentDecode(password);
  mBasePath = path;
  mPort = uint16_t(port);
  // Must follow the scheme and the port, since getPort() reads both.
  mIpAddress = IpAddress(mHost, getPort());
  mQuery = items;
  return true;
}

uint16_t Url::getPort() const {
  if (mPort) return mPort;
  if (mScheme == "https") return 443;
  if (mScheme == "http") return 80;
  return 0;
}

std::string Url::getEncodedPath() const {
  std::string path = mBasePath;
  for (const std::string& segment : mSegments) {
    // Adds a slash only where the path lacks one. Base "/db" with the segment "a/b" gives
    // "/db/a%2Fb": the slash inside a segment is encoded and does not split it.
    if (path.empty() || path.back() != '/') path += '/';
    path += EncodeSegment(segment);
  }
  return path.empty() ? "/" : path;
}

Url Url::toUrl(const std::string& segment, const QueryList& query) const {
  return toUrl(std::vector<std::string>{segment}, query);
}

Url Url::toUrl(const std::vector<std::string>& segments, const QueryList& query) const {
  for (const std::string& segment : segments) {
    // An empty segment would vanish when printed, so that "/db" with "" and "x" would address
    // "/db/x"; a default Url is returned instead.
    if (segment.empty()) return Url();
  }
  // The copy takes over credentials, port and clear strategy, and new segments and items go after
  // the existing ones.
  Url url(*this);
  url.mSegments.insert(url.mSegments.end(), segments.begin(), segments.end());
  url.mQuery.insert(url.mQuery.end(), query.begin(), query.end());
  return url;
}

std::string Url::text(bool withUser, bool withPassword) const {
  if (!isValid()) return std::string();
  std::string out = mScheme + "://";
  // A password without a user name is still a credential ("scheme://:password@").
  if (withUser && (!mUserName.empty() || (withPassword && !mPassword.empty()))) {
    out += EncodeQueryPart(mUserName);
    if (withPassword && !mPassword.empty()) {
      out += ':';
      out += EncodeQueryPart(mPassword);
    }
    out += '@';
  }
  // A host with a colon is an IPv6 address and needs brackets, or its last group would read as a
  // port.
  out += mHost.find(':') != std::string::npos && mHost.front() != '[' ? "[" + mHost + "]" : mHost;
  // Only a port that was set is printed; the default of the scheme is left out.
  if (mPort) out += ':' + std::to_string(mPort);
  out += getEncodedPath();
  for (size_t i = 0; i < mQuery.size(); ++i) {
    out += i ? '&' : '?';
    out += EncodeQueryPart(mQuery[i].first);
    out += '=';
    out += EncodeQueryPart(mQuery[i].second);
  }
  return out;
}

std::string Url::toEncodedUrl() const { return text(true, true); }
std::string Url::toUrlWithoutCredentials() const { return text(false, false); }
std::string Url::toDisplayableUrl() const { return text(true, false); }

std::string Url::EncodeSegment(const std::string& segment) {
  // Dot segments are resolved by libcurl before sending: "db/." would address "db".
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  // These characters may stand raw in a path segment. "/", "?", "#" and "%" are not among them, so
  // they cannot end the segment or start an escape.
  return percentEncode(segment, "!$()*,:@");
}

std::string Url::EncodeQueryPart(const std::string& part) { return percentEncode(part, ""); }

std::string Url::PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands. Decoded characters are not
    // looked at again: "%2541" gives "%41", not "A". A "+" stays a plus sign.
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out += char(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vk
