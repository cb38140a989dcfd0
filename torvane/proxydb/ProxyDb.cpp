/*
 * Opens, holds and releases the connection to the proxy administration database and derives the
 * proxy's role from it. Both openProxyConnection forms first close what is held, then fill the
 * connection handle, one with a new connection and the other with a pool lease, and on success
 * finish in openProxyConnectionImpl, which reads the role and raises the flag words. Statements
 * run through execStatement, which needs a filled handle.
 */
#include "torvane/proxydb/ProxyDb.h"

#include <memory>
#include <utility>

#include "mavrolet/pgdeploy/ProxyAdministrationDbName.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreConnectionPool.h"
#include "vkpg/vkPostgreStatement.h"
#include "vksystem/vkLogObject.h"
#include "vksystem/vkStringUtils.h"

namespace zq {
namespace proxy {

namespace {

std::string failureText(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& error) {
  return "ProxyDb " + parameters.getHost() + ":" + vk::vkStringUtils::fromInt(parameters.getPort(), 1) + " " + error;
}

}  // namespace

ProxyDb::ProxyDb(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::vector<ProxyRole>& roles)
    : parameters(parameters),
      roles(roles),
      role(NoRole),
      notificationFlags(0),
      changedFlags(0),
      consumedFlags(0) {
  // Without this-> the name would mean the constructor's const argument, not the member copy.
  this->parameters.setDatabaseName(zq::deployment::kProxyAdministrationDbName);
}

ProxyDb::~ProxyDb() { closeProxyConnection(); }

bool ProxyDb::openProxyConnection(bool* libraryFlag, bool* openedFlag, std::string* error) {
  closeProxyConnection();
  bool localLibraryFlag = false;
  bool localOpenedFlag = false;
  // Null pointers are redirected to locals, so the code below can write through both without
  // further tests.
  if (!libraryFlag) libraryFlag = &localLibraryFlag;
  if (!openedFlag) openedFlag = &localOpenedFlag;
  *libraryFlag = false;
  *openedFlag = false;

  connection = vkPgDb::vkPostgreConnectionHandle(std::make_unique<vkPgDb::vkPostgreConnection>(parameters));
  if (connection->open(libraryFlag)) *openedFlag = true;
  // The result of open only feeds openedFlag; isOpen decides whether the role is read or the
  // failure path runs.
  if (connection->isOpen()) return openProxyConnectionImpl();

  // Must be built before closeProxyConnection, which lets go of the connection that holds the
  // error.
  std::string text = failureText(parameters, connection->getLastError());
  if (error) {
    *error = std::move(text);
  } else {
    vk::vkCritical() << text;
  }
  closeProxyConnection();
  return false;
}

bool ProxyDb::openProxyConnection(vkPgDb::vkPostgreConnectionPool& pool, bool* libraryFlag, bool* lockedFlag) {
  closeProxyConnection();
  if (lockedFlag) *lockedFlag = false;
  std::string error;
  connection = vkPgDb::vkPostgreConnectionHandle::lease(pool, parameters, true, &error, libraryFlag);
  if (!connection) {
    vk::vkCritical() << failureText(parameters, error);
    return false;
  }
  if (lockedFlag) *lockedFlag = true;
  return openProxyConnectionImpl();
}

bool ProxyDb::openProxyConnectionImpl() {
  if (!connection) return false;
  if (!connection->isOpen()) {
    closeProxyConnection();
    return false;
  }
  role = NoRole;
  const vkPgDb::vkPostgreStatementResult run =
      execStatement("SELECT rIsGenerator,rIsStatic, rIsSerivanth FROM \"ProxyAdministration\".getProxyRole()");
  if (run && run.rows.getRowCount() == 1) {
    const vkPgDb::vkPostgreResult& result = run.rows;
    // The generator flag wins over the static one, and the Serivanth flag counts only together
    // with static: false, true, true gives SerivanthRole, but false, false, true gives
    // DynamicRole.
    if (result.getValueAsBool(0, 0)) {
      role = GeneratorRole;
    } else if (result.getValueAsBool(0, 1)) {
      role = result.getValueAsBool(0, 2) ? SerivanthRole : StaticRole;
    } else {
      role = DynamicRole;
    }
  }
  // ~0 has every bit set, so it covers any mask without naming the bits.
  notificationFlags = ~0;
  changedFlags = ~0;
  consumedFlags = ~0;
  return true;
}

void ProxyDb::closeProxyConnection() {
  // Comes before the reset, while the connection the callbacks were registered on is still held.
  unregisterCallbacks();
  connection.reset();
  role = NoRole;
}

bool ProxyDb::isConnectionOpen() const { return connection && connection->isOpen(); }

ProxyRole ProxyDb::getProxyRole() const { return role; }

const vkPgDb::vkPostgreConnectionParameters& ProxyDb::getConnectionParameters() const { return parameters; }

void ProxyDb::onModification() {}

vkPgDb::vkPostgreStatementResult ProxyDb::execStatement(const std::string& sql,
                                                        const std::vector<vkPgDb::vkPostgreParameter>& parameters) const {
  if (!connection) {
    vkPgDb::vkPostgreStatementResult none;
    // Callers get an ordinary failed result here, since *connection below would dereference an
    // empty handle.
    none.error = "no connection to the proxy administration database";
    return none;
  }
  return vkPgDb::ExecStatement(*connection, sql, parameters);
}

std::vector<ProxyRole> ProxyDb::SerivanthProxy() { return {SerivanthRole}; }

std::vector<ProxyRole> ProxyDb::MorvantaProxies() { return {DynamicRole, StaticRole, GeneratorRole}; }

std::vector<ProxyRole> ProxyDb::AllProxies() { return {DynamicRole, StaticRole, GeneratorRole, SerivanthRole}; }

}  // namespace proxy
}  // namespace zq
