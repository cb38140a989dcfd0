/*
 * Turns one row of the source list query into the addresses and credentials that reach the source,
 * and gives plain sources their order and equality. The row is read strictly by position, columns
 * 0 to 14, so the query's column list and this code must change together. The one host of column 1
 * goes to the PostgreSQL parameters and to the three HTTP addresses, while each of the four has a
 * port column of its own.
 */
#include "kestrune/proxydb/ProxySource.h"

#include <memory>
#include <vector>

#include "kestrune/proxydb/ProxyDbExtendedInternal.h"
#include "torvane/cipher/CreateCipherer.h"
#include "torvane/cipher/SecureWipe.h"
#include "vkpg/vkPostgreResult.h"

namespace zq {
namespace proxy {

tProxySource::tProxySource() : id(0), kind(2), value(0) {}

// Uses the same two fields as operator==, so an ordered set treats two sources as one exactly when
// they are equal: (1, "a") and (1, "b") are two entries, while two that differ only in kind are
// one.
bool tProxySource::operator<(const tProxySource& other) const {
  if (id != other.id) return id < other.id;
  return name < other.name;
}

bool tProxySource::operator==(const tProxySource& other) const { return id == other.id && name == other.name; }

tProxySourceExtended::tProxySourceExtended()
    : fileServerUrl(vk::Url::WipeSecrets), dbKind(UnknownDbKind), isInValidity(false), isSourceValid(false) {}

unsigned tProxySourceExtended::updateFromResult(const vkPgDb::vkPostgreResult& result, unsigned row) {
  const int r = int(row);
  directoryId = result.getValueAsText(r, 0);
  const std::string host = result.getValueAsText(r, 1);
  pgConnectionParameters.setHost(host);
  // The URL types carry 16-bit ports: the column's value is cut to its low bits.
  pgConnectionParameters.setPort(uint16_t(result.getValueAsInt32(r, 2)));
  pgConnectionParameters.setLogin(result.getValueAsText(r, 3));
  std::vector<char> ciphered;
  result.getValueAsBytea(r, 4, ciphered);
  couchConnectionParameters.setPort(uint16_t(result.getValueAsInt32(r, 5)));
  fileServerUrl.setPort(uint16_t(result.getValueAsInt32(r, 6)));
  esConnectionParameters.setPort(uint16_t(result.getValueAsInt32(r, 7)));
  fileServerUrl.setEncodedPath(result.getValueAsText(r, 8));
  couchConnectionParameters.setEncodedPath(result.getValueAsText(r, 9));
  esConnectionParameters.setEncodedPath(result.getValueAsText(r, 10));
  projectId = result.getValueAsText(r, 11);
  dbKind = result.getValueAsBool(r, 12) ? AssetAndProjectDb : SingleDb;
  isSourceValid = result.getValueAsBool(r, 13);
  isInValidity = result.getValueAsBool(r, 14);

  std::unique_ptr<AesCipherer> cipherer;
  createCipherer(cipherer, directoryId);
  // Starts as the present password, so a decipher that leaves the string alone writes the same
  // value back.
  std::string password = pgConnectionParameters.getPassword();
  DecipherToString(cipherer, ciphered, password);
  pgConnectionParameters.setPassword(password);
  SecureWipe(password);
  SetUrlHost(couchConnectionParameters, host);
  SetUrlHost(fileServerUrl, host);
  SetUrlHost(esConnectionParameters, host);
  fileServerUrl.setScheme("https");
  couchConnectionParameters.setScheme("https");
  esConnectionParameters.setScheme("https");
  // Counts columns 0 to 14; a further column read above must raise it.
  return 15;
}

}  // namespace proxy
}  // namespace zq
