// The proxy's CouchDB replication links ("ProxyAdministration"."ReplicationLink").

#include <memory>
#include <vector>

#include "kestrune/proxydb/ProxyDbExtended.h"
#include "kestrune/proxydb/ProxyDbExtendedInternal.h"
#include "torvane/cipher/CreateCipherer.h"
#include "torvane/cipher/SecureWipe.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace proxy {

namespace {

using P = vkPgDb::vkPostgreParameter;

// Stores the proxy's replication links, one row for each replication id, with the URL enciphered
// under a cipherer made from that id. registerReplicationLink replaces a row by deleting and
// inserting inside a transaction, updateReplicationLink later records availability and error text,
// and getReplicationLinks reads the rows back and deciphers the URLs. The methods share the
// object's connection and refuse to work without one or under SerivanthRole. This delete statement
// serves both registering and unregistering.
const char kDeleteLink[] = "DELETE FROM \"ProxyAdministration\".\"ReplicationLink\" WHERE replicationid=$1";

}  // namespace

// These defaults matter for links a caller fills in for registration; getReplicationLinks
// overwrites all three flags from the row.
tProxyReplicationLink::tProxyReplicationLink()
    : url(vk::Url::WipeSecrets), isPull(true), isAssetDb(false), isDocAvailable(false) {}

bool ProxyDbExtended::getReplicationLinks(std::vector<tProxyReplicationLink>& links, const std::string& couchDbName,
                                          bool assetDbs, bool projectDbs) {
  links.clear();
  if (!connection) return false;
  if (role == SerivanthRole) return false;
  // Asking for neither kind must be refused here: with both flags false the condition below would
  // read isassetdb=false OR isassetdb=true and return every link.
  if (!assetDbs && !projectDbs) return false;
  // The two flags select the kinds without changing the SQL. Asset only (true, false) compares
  // isassetdb with true twice; project only (false, true) compares it with false twice; both
  // (true, true) accepts true or false.
  std::string sql =
      "SELECT replicationid, couchdbname, projectid, urlciphered, sourcedescriptor, replicationerror, ispull, "
      "isassetdb, isdocavailable FROM \"ProxyAdministration\".\"ReplicationLink\" "
      "WHERE (isassetdb=$1 OR isassetdb = (not $2))";
  std::vector<vkPgDb::vkPostgreParameter> parameters = {P::Boolean(assetDbs), P::Boolean(projectDbs)};
  // The name filter is $3, so its parameter has to be pushed after the two flags. An empty name
  // means links of any database.
  if (!couchDbName.empty()) {
    sql += " AND couchdbname=$3";
    parameters.push_back(P::Text(couchDbName));
  }
  const vkPgDb::vkPostgreStatementResult run = execStatement(sql, parameters);
  if (!run) {
    vk::vkCritical() << "Fail to retrieve replication link list " << run.error;
    return false;
  }
  const vkPgDb::vkPostgreResult& rows = run.rows;
  for (int row = 0; row < rows.getRowCount(); ++row) {
    tProxyReplicationLink link;
    link.replicationId = rows.getValueAsText(row, 0);
    link.couchDbName = rows.getValueAsText(row, 1);
    link.projectId = rows.getValueAsText(row, 2);
    std::vector<char> ciphered;
    rows.getValueAsBytea(row, 3, ciphered);
    std::unique_ptr<AesCipherer> cipherer;
    // The same id served as the cipherer's input at registration, so a row whose replicationid was
    // altered would no longer decipher.
    createCipherer(cipherer, link.replicationId);
    WipedBuffer<std::string> url;
    // The result is not checked: a link whose URL cannot be deciphered is still listed, with its
    // other columns filled in.
    DecipherToString(cipherer, ciphered, url.value);
    link.url.fromEncodedUtf8String(url.value);
    link.sourceDescriptor = rows.getValueAsText(row, 4);
    link.replicationError = rows.getValueAsText(row, 5);
    link.isPull = rows.getValueAsBool(row, 6);
    link.isAssetDb = rows.getValueAsBool(row, 7);
    link.isDocAvailable = rows.getValueAsBool(row, 8);
    links.push_back(link);
  }
  return true;
}

// Replaces any row with the same replication id. The cipherer's creation is not checked here,
// because the insert is what rejects an empty URL value.
bool ProxyDbExtended::registerReplicationLink(const tProxyReplicationLink& link) {
  if (!connection) return false;
  if (role == SerivanthRole) return false;
  std::unique_ptr<AesCipherer> cipherer;
  createCipherer(cipherer, link.replicationId);
  std::vector<char> ciphered;
  {
    // The inner scope ends the life of the clear URL before any database work starts; the
    // enciphered bytes alone outlive it.
    WipedBuffer<std::string> url;
    url.value = link.url.toEncodedUrl();
    // No cipherer leaves the bytes empty, which the table refuses below.
    EncipherText(cipherer, url.value, ciphered);
  }
  // The earlier row goes only together with the new one's arrival.
  vkPgDb::vkPostgreTransaction transaction(*connection);
  // Stays unsuccessful when the transaction could not begin, so both statements and the commit are
  // skipped and the error text comes from the transaction.
  vkPgDb::vkPostgreStatementResult run;
  if (transaction.isActive()) run = execStatement(kDeleteLink, {P::Text(link.replicationId)});
  if (run) {
    // replicationerror is not among the columns, so a link registered again does not carry over
    // the error recorded on its earlier row.
    run = execStatement(
        "INSERT INTO \"ProxyAdministration\".\"ReplicationLink\" (replicationid, couchdbname, projectid, "
        "urlciphered, sourcedescriptor, ispull, isassetdb, isdocavailable) VALUES ($1,$2,$3,$4,$5,$6,$7,$8)",
        {P::Text(link.replicationId), P::Text(link.couchDbName), P::Text(link.projectId), P::Bytea(ciphered),
         P::Text(link.sourceDescriptor), P::Boolean(link.isPull), P::Boolean(link.isAssetDb),
         P::Boolean(link.isDocAvailable)});
  }
  // The commit is attempted only after both statements succeeded; a refused commit falls through
  // to the log line like a failed statement.
  if (run && transaction.commit()) return true;
  vk::vkCritical() << "Fail to regiter replication link " << link.replicationId << " error was "
                   << TransactionError(run, transaction);
  return false;
}

// An id without a row is no failure: the delete matches nothing and true is returned.
bool ProxyDbExtended::unregisterReplicationLink(const std::string& replicationId) {
  if (!connection) return false;
  if (role == SerivanthRole) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(kDeleteLink, {P::Text(replicationId)});
  if (!run) vk::vkCritical() << "Fail to unregiter replication link " << replicationId << " error was " << run.error;
  return run.ok;
}

// Both columns are overwritten, so passing an empty error text clears an earlier one. True means
// the statement ran, not that a link with this id exists.
bool ProxyDbExtended::updateReplicationLink(const std::string& replicationId, bool isDocAvailable,
                                            const std::string& replicationError) {
  if (!connection) return false;
  if (role == SerivanthRole) return false;
  const vkPgDb::vkPostgreStatementResult run = execStatement(
      "UPDATE \"ProxyAdministration\".\"ReplicationLink\" SET isdocavailable=$1, replicationerror=$2 WHERE "
      "replicationid=$3",
      {P::Boolean(isDocAvailable), P::Text(replicationError), P::Text(replicationId)});
  if (!run) vk::vkCritical() << "Fail to update replication link" << run.error;
  return run.ok;
}

}  // namespace proxy
}  // namespace zq
