#include <gtest/gtest.h>

#include "vksystem/Url.h"

using vk::Url;

TEST(Url, ParsesPartsAndEffectivePort) {
  Url url("http://admin:s%40cret@127.0.0.1:5984/couchdb/");
  ASSERT_TRUE(url.isValid());
  EXPECT_EQ(url.getScheme(), "http");
  EXPECT_EQ(url.getHost(), "127.0.0.1");
  EXPECT_EQ(url.getPort(), 5984);
  EXPECT_EQ(url.getUserName(), "admin");
  EXPECT_EQ(url.getPassword(), "s@cret");
  EXPECT_EQ(url.getEncodedPath(), "/couchdb");
  EXPECT_EQ(url.getIpAddress().getAddressAsString(), "127.0.0.1");

  EXPECT_EQ(Url("http://example.org").getPort(), 80);
  EXPECT_EQ(Url("https://example.org/x").getPort(), 443);
  EXPECT_EQ(Url("http://[::1]:9200").getHost(), "::1");
  EXPECT_EQ(Url("http://[::1]:9200").toUrlWithoutCredentials(), "http://[::1]:9200/");
  for (const char* bad : {"", "localhost:5984", "http://", "http://h:0", "http://h:99999", "http://h:12a",
                          "http://h:99999999999999999999999"}) {
    EXPECT_FALSE(Url(bad).isValid()) << bad;
  }
}

// Each accepted text prints (with its credentials) to a text that parses back to the
// same parts. The rows include what fuzz/UrlFuzzer.cpp found.
TEST(Url, PrintedFormParsesBackToTheSameParts) {
  const char* const accepted[] = {
      "http://admin:s%40cret@127.0.0.1:5984/couchdb/",
      "http://:pw@h:1/x",  // a password without a user name was dropped when printed
      "http://u:p@x@h/",   // a raw "@" in the password: the last "@" ends the credentials
      "https://[::1]:9200/es?x==/a/b&y",
      "http://[fe80::1%25eth0]:80/",
      "http://h/a%2Fb/c?k=%26&=v#fragment",
      "HTTP://Example.ORG",
      "http://127.1/",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    const Url url(text);
    ASSERT_TRUE(url.isValid());
    const Url again(url.toEncodedUrl());
    ASSERT_TRUE(again.isValid()) << url.toEncodedUrl();
    EXPECT_EQ(again.getScheme(), url.getScheme());
    EXPECT_EQ(again.getHost(), url.getHost());
    EXPECT_EQ(again.getPort(), url.getPort());
    EXPECT_EQ(again.getUserName(), url.getUserName());
    EXPECT_EQ(again.getPassword(), url.getPassword());
    EXPECT_EQ(again.getEncodedPath(), url.getEncodedPath());
    EXPECT_EQ(again.getQuery(), url.getQuery());
    EXPECT_EQ(again.toEncodedUrl(), url.toEncodedUrl());
  }
  const Url noUser("http://:pw@h:1/x");
  EXPECT_EQ(noUser.getPassword(), "pw");
  EXPECT_EQ(noUser.toEncodedUrl(), "http://:pw@h:1/x");
  EXPECT_EQ(noUser.toDisplayableUrl(), "http://h:1/x");
  const Url rawAt("http://u:p@x@h/");
  EXPECT_EQ(rawAt.getHost(), "h");
  EXPECT_EQ(rawAt.getPassword(), "p@x");
  EXPECT_EQ(Url("http://[fe80::1%25eth0]:80/").getHost(), "fe80::1%25eth0");
  EXPECT_EQ(Url("HTTP://Example.ORG").toUrlWithoutCredentials(), "http://example.org/");
}

// Texts that name no address libcurl would send as read.
TEST(Url, RefusedTexts) {
  const std::string refused[] = {
      "http://hhttps:655351]:9200/es?x==/a/b\x81?lti1*i",  // a ":" in a host outside brackets
      "http://a:b:80",
      ".://%%a]%a]@7.%7F/",  // a percent-encoded host
      "http://127%3000/",    // decoded, it would print as "127000", another address
      std::string("http://h\0x/", 11),  // libcurl would read the text only up to the NUL
      "http:/h/x",
      "http:///htt%s://h//h/a",  // no host before the path
      "http://h/a b",
      "http://[fe80::1/",
  };
  for (const std::string& text : refused) {
    Url url("http://stale/");
    EXPECT_FALSE(url.setUrl(text)) << text;
    EXPECT_FALSE(url.isValid()) << text;
    EXPECT_EQ(url.getHost(), "") << text;
  }
}

TEST(Url, SegmentsStayOneSegment) {
  const Url base("http://u:p@h:1/base");
  EXPECT_EQ(base.toUrl("a/b").toUrlWithoutCredentials(), "http://h:1/base/a%2Fb");
  EXPECT_EQ(base.toUrl("q?x#y%z+w v").toUrlWithoutCredentials(), "http://h:1/base/q%3Fx%23y%25z%2Bw%20v");
  EXPECT_EQ(base.toUrl(std::vector<std::string>{"db", "doc:1"}).toUrlWithoutCredentials(),
            "http://h:1/base/db/doc:1");
  // A dot segment would be resolved away by libcurl ("/db/." goes out as "/db/").
  EXPECT_EQ(base.toUrl("..").toUrlWithoutCredentials(), "http://h:1/base/%2E%2E");
  EXPECT_EQ(base.toUrl(std::vector<std::string>{".", "x"}).toUrlWithoutCredentials(), "http://h:1/base/%2E/x");
  EXPECT_EQ(base.toUrl("...").toUrlWithoutCredentials(), "http://h:1/base/...");
  EXPECT_EQ(base.toUrl("\xc3\xa9").toUrlWithoutCredentials(), "http://h:1/base/%C3%A9");
  EXPECT_EQ(base.toUrl("v", {{"limit", "0"}, {"k", "a&b"}}).toUrlWithoutCredentials(),
            "http://h:1/base/v?limit=0&k=a%26b");
}

// An empty name would leave the parent's address ("/base/" is "/base").
TEST(Url, AnEmptySegmentGivesAnInvalidUrl) {
  const Url base("http://u:p@h:1/base");
  const std::vector<std::vector<std::string>> refused = {{""}, {"", "x"}, {"db", ""}, {"db", "", "x"}};
  for (const std::vector<std::string>& segments : refused) {
    const Url url = base.toUrl(segments, {{"k", "v"}});
    EXPECT_FALSE(url.isValid()) << segments.size();
    EXPECT_EQ(url.toUrlWithoutCredentials(), "");
    EXPECT_FALSE(url.toUrl("more").isValid());
  }
  EXPECT_FALSE(base.toUrl("").isValid());
  // No segment at all only adds the query.
  EXPECT_EQ(base.toUrl(std::vector<std::string>{}, {{"k", "v"}}).toUrlWithoutCredentials(), "http://h:1/base?k=v");
}

TEST(Url, CredentialsOnlyInTheEncodedForm) {
  const Url url("http://admin:p%3Aw@h:1");
  EXPECT_EQ(url.toEncodedUrl(), "http://admin:p%3Aw@h:1/");
  EXPECT_EQ(url.toDisplayableUrl().find("p%3Aw"), std::string::npos);
  EXPECT_EQ(url.toDisplayableUrl(), "http://admin@h:1/");
  EXPECT_EQ(url.toUrlWithoutCredentials(), "http://h:1/");
}

TEST(Url, CopyIsDeep) {
  Url original("http://admin:pw@h:1/x");
  Url copy(original);
  copy.setPassword("other");
  copy.setUserName("u2");
  Url appended = copy.toUrl("seg");
  EXPECT_EQ(original.getPassword(), "pw");
  EXPECT_EQ(original.getUserName(), "admin");
  EXPECT_EQ(original.getEncodedPath(), "/x");
  EXPECT_EQ(appended.getEncodedPath(), "/x/seg");
  Url assigned;
  assigned = original;
  EXPECT_EQ(assigned.toEncodedUrl(), original.toEncodedUrl());
}

TEST(Url, SettersKeepTheAddressConsistent) {
  vk::Url url(vk::Url::WipeSecrets);
  url.setScheme("HTTPS");
  url.setHost("[::1]");
  url.setPort(8443);
  url.setEncodedPath("/files/");
  url.setCredentialsOnHttpHeaders("user", "p:w");
  EXPECT_EQ(url.toEncodedUrl(), "https://user:p%3Aw@[::1]:8443/files/");
  EXPECT_EQ(url.toDisplayableUrl(), "https://user@[::1]:8443/files/");
  EXPECT_EQ(url.getIpAddress().getAddressAsString(), "::1");
  EXPECT_EQ(url.toUrl("db").getEncodedPath(), "/files/db");
  url.clearCredentials();
  EXPECT_EQ(url.toEncodedUrl(), "https://[::1]:8443/files/");
  url.setEncodedPath("/");
  EXPECT_EQ(url.getEncodedPath(), "/");

  vk::Url parsed;
  EXPECT_TRUE(parsed.fromEncodedUtf8String("http://a:b@[fe80::1]:81/x"));
  EXPECT_EQ(parsed.getHost(), "fe80::1");
  EXPECT_EQ(parsed.toEncodedUrl(), "http://a:b@[fe80::1]:81/x");
  EXPECT_FALSE(parsed.fromEncodedUtf8String(""));
  EXPECT_FALSE(parsed.isValid());
}

TEST(IpAddress, TypeAndParsingByKind) {
  vk::IpAddress address;
  EXPECT_EQ(address.getType(), vk::IpAddress::AnyType);
  EXPECT_TRUE(address.fromStringAddress("::1", vk::IpAddress::AnyType));
  EXPECT_EQ(address.getType(), vk::IpAddress::IPv6);
  EXPECT_TRUE(address.fromStringAddress("10.1.2.3", vk::IpAddress::IPv4));
  EXPECT_EQ(address.getType(), vk::IpAddress::IPv4);
  EXPECT_FALSE(address.fromStringAddress("10.1.2.3", vk::IpAddress::IPv6));
  EXPECT_FALSE(address.fromStringAddress("host.example", vk::IpAddress::AnyType));
  EXPECT_FALSE(address.isValid());
}
