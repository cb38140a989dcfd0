#include "vksystem/Url.h"

#include <cctype>
#include <cstring>

namespace vk {

namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percentEncode(const std::string& text, const char* alsoKept) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c) || (c && std::strchr(alsoKept, c))) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Url::Url() : mPort(0) {}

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
      mPort(other.mPort) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) {
    mScheme = other.mScheme;
    mHost = other.mHost;
    mUserName = other.mUserName;
    mPassword = other.mPassword;
    mBasePath = other.mBasePath;
    mIpAddress = other.mIpAddress;
    mQuery = other.mQuery;
    mSegments = other.mSegments;
    mPort = other.mPort;
  }
  return *this;
}

Url::~Url() = default;

bool Url::setUrl(const std::string& input) {
  *this = Url();
  const size_t schemeEnd = input.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return false;
  std::string scheme = input.substr(0, schemeEnd);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));

  size_t pos = schemeEnd + 3;
  const size_t authorityEnd = input.find_first_of("/?#", pos);
  std::string authority = input.substr(pos, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - pos);
  std::string rest = authorityEnd == std::string::npos ? std::string() : input.substr(authorityEnd);

  std::string user, password;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userInfo.find(':');
    user = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string::npos) password = PercentDecode(userInfo.substr(colon + 1));
  }

  std::string host;
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portText = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  unsigned long port = 0;
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + unsigned(c - '0');
    if (port > 65535) return false;
  }
  if (!portText.empty() && port == 0) return false;

  std::string path = rest;
  std::string query;
  const size_t fragment = path.find('#');
  if (fragment != std::string::npos) path.erase(fragment);
  const size_t question = path.find('?');
  if (question != std::string::npos) {
    query = path.substr(question + 1);
    path.erase(question);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();

  QueryList items;
  size_t start = 0;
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

  mScheme = scheme;
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  mHost = host;
  mUserName = user;
  mPassword = password;
  mBasePath = path;
  mIpAddress = IpAddress(host, uint16_t(port ? port : getPort()));
  mQuery = items;
  mPort = uint16_t(port);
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
    path += '/';
    path += EncodeSegment(segment);
  }
  return path.empty() ? "/" : path;
}

Url Url::toUrl(const std::string& segment, const QueryList& query) const {
  return toUrl(std::vector<std::string>{segment}, query);
}

Url Url::toUrl(const std::vector<std::string>& segments, const QueryList& query) const {
  for (const std::string& segment : segments) {
    if (segment.empty()) return Url();
  }
  Url url(*this);
  url.mSegments.insert(url.mSegments.end(), segments.begin(), segments.end());
  url.mQuery.insert(url.mQuery.end(), query.begin(), query.end());
  return url;
}

std::string Url::text(bool withUser, bool withPassword) const {
  if (!isValid()) return std::string();
  std::string out = mScheme + "://";
  if (withUser && !mUserName.empty()) {
    out += EncodeQueryPart(mUserName);
    if (withPassword && !mPassword.empty()) {
      out += ':';
      out += EncodeQueryPart(mPassword);
    }
    out += '@';
  }
  out += mHost.find(':') != std::string::npos ? "[" + mHost + "]" : mHost;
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
  return percentEncode(segment, "!$()*,:@");
}

std::string Url::EncodeQueryPart(const std::string& part) { return percentEncode(part, ""); }

std::string Url::PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vk
