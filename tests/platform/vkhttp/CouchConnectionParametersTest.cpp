#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/ESConnectionParameters.h"

namespace {

using vk::couch::CouchConnectionParameters;

TEST(CouchConnectionParameters, DatabaseAndDocumentUrlsEncodeEachNameAsOneSegment) {
  const CouchConnectionParameters server("http://admin:se%3Acret@couch.example:5984/base");
  struct Case {
    std::string database;
    std::string documentId;
    std::string path;
  };
  const Case cases[] = {
      {"_replicate", "", "/base/_replicate"},
      {"proj/a+b$(c)-d_e", "", "/base/proj%2Fa%2Bb$(c)-d_e"},
      {"db", "_security", "/base/db/_security"},
      {"db", "_design/global", "/base/db/_design/global"},
      {"db", "_design/x/y", "/base/db/_design/x%2Fy"},
      {"db", "_local/a?b", "/base/db/_local/a%3Fb"},
      {"db", "_designer", "/base/db/_designer"},
      {"db", "a/_design/b", "/base/db/a%2F_design%2Fb"},
      {"db", "zq.test:projectstatus", "/base/db/zq.test:projectstatus"},
      {"db", "../x#y z", "/base/db/..%2Fx%23y%20z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database + " " + c.documentId);
    const vk::Url url = c.documentId.empty() ? server.toDatabaseUrl(c.database)
                                             : server.toDocumentUrl(c.database, c.documentId);
    EXPECT_EQ(url.getEncodedPath(), c.path);
    EXPECT_EQ(url.toUrlWithoutCredentials(), "http://couch.example:5984" + c.path);
  }
  EXPECT_EQ(server.toDocumentUrl("db", "").getEncodedPath(), "/base/db");

  // A missing name never leaves the address of what holds it (the server, the
  // database, the design documents).
  EXPECT_FALSE(server.toDatabaseUrl("").isValid());
  const std::pair<std::string, std::string> refused[] = {
      {"", ""}, {"", "x"}, {"", "_design/x"}, {"db", "_design/"}, {"db", "_local/"}};
  for (const auto& names : refused) {
    EXPECT_FALSE(server.toDocumentUrl(names.first, names.second, {{"rev", "1-a"}}).isValid())
        << names.first << " " << names.second;
  }
  EXPECT_EQ(server.toDocumentUrl("db", "d", {{"rev", "1-a"}}).toUrlWithoutCredentials(),
            "http://couch.example:5984/base/db/d?rev=1-a");

  // The credentials travel with the address (for replication bodies) but not in its display form.
  const vk::Url db = server.toDatabaseUrl("db");
  EXPECT_EQ(db.getUserName(), "admin");
  EXPECT_EQ(db.getPassword(), "se:cret");
  EXPECT_EQ(db.toDisplayableUrl().find("cret"), std::string::npos);
}

TEST(CouchConnectionParameters, CopiesShareNothing) {
  CouchConnectionParameters original("http://u:p@h:1/");
  CouchConnectionParameters copy(original);
  copy.setPassword("other");
  EXPECT_EQ(original.getPassword(), "p");
  const vk::elasticsearch::ESConnectionParameters none;
  EXPECT_FALSE(none.isValid());
  const vk::elasticsearch::ESConnectionParameters es(vk::Url("http://es:9200"));
  EXPECT_EQ(es.toUrl("_river").toUrlWithoutCredentials(), "http://es:9200/_river");
}

}  // namespace
