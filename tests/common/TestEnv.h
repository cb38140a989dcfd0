#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Addresses and credentials of the servers that scripts/test starts, read from the
// environment. A test that needs a server which is not configured fails with a
// message naming the missing variables; it never passes silently.
namespace zqtest {

struct PgServer {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
};

// ZQ_TEST_PGHOST, ZQ_TEST_PGPORT, ZQ_TEST_PGUSER, ZQ_TEST_PGPASSWORD.
//
// A test program that works on a fixed database name (zq_add_test's RESOURCE_LOCK
// MorvantaProxy or MorvantaDirectory; ctest then sets ZQ_TEST_OWN_PG_CLUSTER) needs
// a cluster no other test uses meanwhile. Under scripts/test, ctest hands it one of
// several clusters through its resource allocation ("pgcluster" group,
// CTEST_RESOURCE_GROUP_*), and the port is ZQ_TEST_PGPORT_<cluster id>; the other
// settings are shared. Without an allocation (ctest or the program run by hand)
// the process holds an exclusive lock tied to the server's address for its whole
// life, so such programs take turns on the one server.
bool PgConfigured();
const PgServer& Pg();

// ZQ_TEST_PGBIN: the folder of the test server's own programs (pg_dump, pg_restore),
// empty when not set.
const std::string& PgBinDir();

// ZQ_TEST_COUCH_URL: the CouchDB-compatible server, with credentials in the URL.
bool CouchConfigured();
const std::string& CouchUrl();

// ZQ_TEST_ES_URL: the Elasticsearch test server, with credentials in the URL.
bool EsConfigured();
const std::string& EsUrl();

// A name no other test of any process of this run uses: prefix, process id and a
// counter, in lower case letters, digits and "_" (valid for CouchDB and PostgreSQL).
std::string UniqueName(const std::string& prefix);

extern const char* const kPgMissing;
extern const char* const kCouchMissing;
extern const char* const kEsMissing;

}  // namespace zqtest

#define ZQ_NEED_PG() ASSERT_TRUE(::zqtest::PgConfigured()) << ::zqtest::kPgMissing
#define ZQ_NEED_COUCH() ASSERT_TRUE(::zqtest::CouchConfigured()) << ::zqtest::kCouchMissing
#define ZQ_NEED_ES() ASSERT_TRUE(::zqtest::EsConfigured()) << ::zqtest::kEsMissing
