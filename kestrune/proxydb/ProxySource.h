#pragma once

#include <cstdint>
#include <string>

#include "kestrune/KestruneExport.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vkpg/vkPostgreConnectionParameters.h"
#include "vksystem/Url.h"

namespace vkPgDb {
class vkPostgreResult;
}

namespace zq {
namespace proxy {

// A source's kind of CouchDB databases ("Sources".isassetandprojectdb).
enum SourceDbKind : int32_t {
  AssetAndProjectDb = 0,  // TRUE
  SingleDb = 1,           // FALSE
  UnknownDbKind = 2,      // not known yet; written as FALSE
};

// A source as the daemons name it; no operation of this library reads or writes
// it. A plain value.
struct KESTRUNE_API tProxySource {
  tProxySource();

  uint64_t id;
  std::string name;
  int32_t kind;
  uint64_t value;

  // By id, then by name (byte order, a proper prefix first).
  bool operator<(const tProxySource& other) const;
  // Same id and name; kind and value take no part.
  bool operator==(const tProxySource& other) const;
};

// One row of "ProxyAdministration"."Sources" in the form the proxy uses to reach the
// source: the url column is the host of the PostgreSQL server and of the three HTTP
// addresses. A plain value that holds the source's PostgreSQL password in clear.
struct KESTRUNE_API tProxySourceExtended {
  tProxySourceExtended();

  vkPgDb::vkPostgreConnectionParameters pgConnectionParameters;
  vk::Url fileServerUrl;
  vk::couch::CouchConnectionParameters couchConnectionParameters;
  vk::elasticsearch::ESConnectionParameters esConnectionParameters;
  std::string projectId;
  std::string directoryId;
  SourceDbKind dbKind;
  bool isInValidity;   // validuntil not earlier than the reading query's now()
  bool isSourceValid;  // the proxy's own verdict, set through setSourceValid

  // Fills the record from row `row` of the getSourceList query and returns 15, the
  // number of columns read. The password is deciphered with libKestrune's key phrase
  // and the row's directoryid as IV text; when that fails the password keeps its
  // previous value (empty in a fresh record). An IPv6 host is put in brackets in the
  // three HTTP addresses, which all get the scheme "https".
  unsigned updateFromResult(const vkPgDb::vkPostgreResult& result, unsigned row);
};

}  // namespace proxy
}  // namespace zq
