// The proxy's sources ("ProxyAdministration"."Sources").

#include <memory>
#include <vector>

#include "kestrune/proxydb/ProxyDbExtended.h"
#include "kestrune/proxydb/ProxyDbExtendedInternal.h"
#include "torvane/cipher/CreateCipherer.h"
#include "vkpg/vkPostgreTransaction.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace proxy {

namespace {

using P = vkPgDb::vkPostgreParameter;

// Replaces and reads the list of sources, and records whether a source is valid. setSourceList
// enciphers the passwords first and then swaps the table's content in one transaction, giving the
// rows a common expiry; getSourceList returns them with a flag for that expiry, and setSourceValid
// updates a single row. The methods share the object's connection, but the role decides
// differently in each. This message starts the failure log of both the writing and the reading
// method, so the error text after it tells them apart.
const char kRefreshFailed[] = "Fail to refresh source list ";

}  // namespace

// Under SerivanthRole the list is not stored, yet the call counts as successful. An empty list is
// valid too and simply empties the table.
bool ProxyDbExtended::setSourceList(const std::vector<tProxySourceExtended>& sources, uint32_t validityMinutes) {
  if (!connection) return false;
  if (directoryId.empty()) return false;
  if (role == SerivanthRole) return true;

  // Without a cipherer nothing is written: a row with an empty password would be a
  // source the proxy can never reach.
  std::unique_ptr<AesCipherer> cipherer;
  if (!createCipherer(cipherer, directoryId)) return false;
  // Runs parallel to sources by index. Enciphering everything before the transaction opens means
  // that a failure here leaves the stored list untouched.
  std::vector<std::vector<char>> passwords(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // A source without a password is legitimate and keeps empty bytes; only a failure to encipher
    // an existing password stops the refresh.
    const std::string& password = sources[i].pgConnectionParameters.getPassword();
    if (!password.empty() && !EncipherText(cipherer, password, passwords[i])) return false;
  }

  // The interval is part of the text and not a parameter: 15 minutes are passed as 900 seconds.
  // Since now() is fixed within the transaction, all rows expire at the same moment. issourcevalid
  // is left to the column's default until setSourceValid sets it.
  const std::string insert =
      "INSERT INTO \"ProxyAdministration\".\"Sources\"( directoryid, url, pgport, pglogin, pgpwdciphered, couchport, "
      "httpport, elasticsearchport, fileserverpath, couchserverpath, elasticsearchserverpath, projectid, "
      "isassetandprojectdb, validuntil) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, now() + " +
      SecToPgInterval(uint32_t(validityMinutes * 60u)) + ");";
  vkPgDb::vkPostgreTransaction transaction(*connection);
  vkPgDb::vkPostgreStatementResult run;
  // There is no WHERE clause: the new list replaces the whole table, whichever directory the
  // earlier rows named.
  if (transaction.isActive()) run = execStatement("DELETE FROM \"ProxyAdministration\".\"Sources\";");
  // Stops at the first failed insert, which also keeps the commit below from being tried.
  for (std::size_t i = 0; run && i < sources.size(); ++i) {
    const tProxySourceExtended& source = sources[i];
    run = execStatement(insert, {P::Text(directoryId), P::Text(source.pgConnectionParameters.getHost()),
                                 P::Int4(source.pgConnectionParameters.getPort()),
                                 P::Text(source.pgConnectionParameters.getLogin()), P::Bytea(passwords[i]),
                                 P::Int4(source.couchConnectionParameters.getPort()),
                                 P::Int4(source.fileServerUrl.getPort()), P::Int4(source.esConnectionParameters.getPort()),
                                 P::Text(source.fileServerUrl.getEncodedPath()),
                                 P::Text(source.couchConnectionParameters.getEncodedPath()),
                                 P::Text(source.esConnectionParameters.getEncodedPath()), P::Text(source.projectId),
                                 P::Boolean(source.dbKind == AssetAndProjectDb)});
  }
  if (run && transaction.commit()) return true;
  vk::vkCritical() << kRefreshFailed << TransactionError(run, transaction);
  return false;
}

// SerivanthRole gets an empty list and true, matching setSourceList, which stores nothing for it.
bool ProxyDbExtended::getSourceList(std::vector<tProxySourceExtended>& sources) {
  sources.clear();
  if (!connection) return false;
  if (role == SerivanthRole) return true;
  // Expired sources are returned as well; the last column is computed at reading time and tells
  // whether the row is still within its validity.
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "SELECT directoryid, url, pgport, pglogin, pgpwdciphered, couchport, httpport, elasticsearchport, "
      "fileserverpath, couchserverpath, elasticsearchserverpath, projectid, isassetandprojectdb, issourcevalid, "
      "validuntil >= now() FROM \"ProxyAdministration\".\"Sources\" ORDER BY (url,pgport)");
  if (!run) {
    vk::vkCritical() << kRefreshFailed << run.error;
    return false;
  }
  for (int row = 0; row < run.rows.getRowCount(); ++row) {
    sources.emplace_back();
    sources.back().updateFromResult(run.rows, unsigned(row));
  }
  return true;
}

// Reserved to DynamicRole. Directory, host, port and project together pick the row, the host being
// what setSourceList stored in the url column. A source no longer in the table still gives true,
// as the update merely matches nothing.
bool ProxyDbExtended::setSourceValid(const tProxySourceExtended& source) {
  if (!connection) return false;
  if (role != DynamicRole) return false;
  return bool(execStatement(
      "UPDATE \"ProxyAdministration\".\"Sources\" SET issourcevalid=$5 WHERE directoryid=$1 AND url=$2 AND "
      "pgport=$3 AND projectid=$4;",
      {P::Text(source.directoryId), P::Text(source.pgConnectionParameters.getHost()),
       P::Int4(source.pgConnectionParameters.getPort()), P::Text(source.projectId), P::Boolean(source.isSourceValid)}));
}

}  // namespace proxy
}  // namespace zq
