#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/KestruneExport.h"
#include "kestrune/proxydb/BuildPackStatus.h"
#include "kestrune/proxydb/ProxyReplicationLink.h"
#include "kestrune/proxydb/ProxySource.h"
#include "torvane/proxydb/ProxyDb.h"
#include "torvane/proxydb/ProxyDbGenerationProject.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkhttp/ESConnectionParameters.h"
#include "vksystem/Url.h"
#include "vksystem/vkVariant.h"

namespace vkPgDb {
class vkPostgreConnection;
class vkPostgreConnectionPool;
}  // namespace vkPgDb

namespace zq {
namespace proxy {

// The proxy administration database of a Morvanta proxy (dynamic, static or
// generator): what ProxyDb keeps, plus the proxy's sources, replication links,
// daemon heartbeat, directory address, the PostgreSQL roles of directory users and
// the generation tables.
//
// Role gates: every member operation first tests, in this order, the connection,
// the directory id and the proxy's role, and returns at once (no log line, no
// statement) where its comment says. The database operations of sources, links,
// roles and generation log each failure at the critical level. Multi-statement
// changes run as one transaction: on failure nothing of them remains and the
// connection serves the next call.
//
// The directory address is cached; the cache is read again after a notification of
// a new address (bit DirectoryUrlAdded), when it is incomplete, and once the row's
// validity has passed. The notification only reaches the object when its owner has
// called registerCallbacks once and calls clearAndUpdateNotificationFlags in its
// loop, as for ProxyDb; without them the validity still ends the use of a cached
// address.
//
// Threads: no lock inside; one object serves one thread at a time.
class KESTRUNE_API ProxyDbExtended : public ProxyDb {
 public:
  // Stored form: {"buildrequested":<bool>,"forcebuild":<bool>}.
  struct KESTRUNE_API BuildPolicy {
    BuildPolicy();
    std::string toJson() const;
    // Both flags from the text: a missing key gives false, a boolean is taken as
    // it is, any other value through vkVariant::toBool. Text that is no JSON object
    // gives both false.
    void fromJson(const std::string& json);

    bool buildRequested;
    bool forceBuild;
  };

  // Connects to nothing: open through openProxyConnection. The parameters' database
  // name becomes "MorvantaProxy"; the role list is MorvantaProxies().
  ProxyDbExtended(const vkPgDb::vkPostgreConnectionParameters& parameters, const vk::Url& fileServerUrl,
                  const vk::couch::CouchConnectionParameters& couchConnectionParameters,
                  const vk::elasticsearch::ESConnectionParameters& esConnectionParameters,
                  const std::string& directoryId, uint16_t directoryPort, const std::string& daemonVersion);
  ~ProxyDbExtended() override;

  // --- Accessors ---------------------------------------------------------------------

  // "major.minor" of the server (vkPostgreConnection::getServerMajorMinorVersion);
  // empty without an open connection.
  std::string getServerMajorMinorVersion() const;
  // The object's copy of the daemon information row, as the last syncDaemonInfos
  // read it (empty, false and 0 before and after clearDaemonInfos).
  const std::string& getDaemonInfosDaemonVersion() const { return daemonInfosDaemonVersion; }
  const std::string& getDaemonInfosHttpServerVersion() const { return daemonInfosHttpServerVersion; }
  const std::string& getDaemonInfosElasticVersion() const { return daemonInfosElasticVersion; }
  const std::string& getDaemonInfosCouchVersion() const { return daemonInfosCouchVersion; }
  bool isDaemonInfosHttpOnline() const { return daemonInfosOnline & kHttpOnline; }
  bool isDaemonInfosCouchOnline() const { return daemonInfosOnline & kCouchOnline; }
  bool isDaemonInfosElasticOnline() const { return daemonInfosOnline & kElasticOnline; }
  bool isDaemonInfosDaemonOnline() const { return daemonInfosOnline & kDaemonOnline; }
  int32_t getDaemonInfosLogErrorLevel() const { return daemonInfosLogErrorLevel; }
  // The proxy's own servers. syncDaemonInfos sets their paths (and the CouchDB
  // credentials, see there).
  const vk::couch::CouchConnectionParameters& getCouchConnectionParameters() const {
    return couchConnectionParameters;
  }
  const vk::Url& getHttpConnectionParameters() const { return fileServerUrl; }
  const vk::elasticsearch::ESConnectionParameters& getESConnectionParameters() const {
    return esConnectionParameters;
  }
  // Empties the copy of the daemon information and removes the CouchDB credentials;
  // the three paths stay.
  void clearDaemonInfos();

  // --- Directory address ("DirectoryUrl") -----------------------------------------------

  // Records this session's client address (as the server sees it, host() form) + ":"
  // + the directory port, with `proxyId`, valid for `validityMinutes`. A new address
  // or id replaces the row (which notifies "I_Dir"); the same pair only extends its
  // validity. A session over a local socket records the empty address. No
  // connection: false. A proxy id above INT64_MAX does not fit the column: false.
  bool setDirectoryUrlForProxy(uint64_t proxyId, uint32_t validityMinutes);
  // Deletes the row whose address is this session's own; true also when none did.
  bool clearDirectoryUrlForProxy();
  // The valid row's address and proxy id (`proxyId` may be null). Outputs emptied
  // first; true only when both are set (non-empty address, non-zero id).
  bool getDirectoryUrlForProxy(std::string& url, uint64_t* proxyId);
  // {"directoryurl":"<address>","proxyid":<id>} of the valid row; false as above.
  bool getDirectoryInfoJsonForProxy(std::string& json);
  static bool DirectoryInfoToJson(const std::string& url, uint64_t proxyId, std::string& json);
  // Any JSON object holding both members; false (outputs empty, 0) otherwise. True
  // also for an empty address or id 0: callers judge those.
  static bool DirectoryInfoFromJson(std::string& url, uint64_t& proxyId, const std::string& json);
  // The event as compact JSON with the value of every top-level member outside the
  // whitelist replaced by "****". Only the top level is examined: a secret nested
  // under a whitelisted key (inside "proxies" or "projectids") is printed as it is,
  // so callers must not nest secrets there.
  static std::string ServiceEventToPrintableString(const vk::vkVariant::vkVariantMapImpl& event);

  // --- Daemon information and heartbeat ("DaemonInfo") -----------------------------------

  // The heartbeat into `schema`."DaemonInfo" (schema and column names are quoted as
  // identifiers, values as literals). `create`: the row is replaced (the stored
  // level kept unless `level` is above it, 0 for a negative level); a failed
  // creation empties `uuid`. Otherwise, when `changed` is given, the row must belong
  // to `uuid` (else true with isOwner and *changed false and nothing written), and
  // *changed tells whether the update changes anything; then the row is refreshed
  // (lasttick now, or 'epoch' when `stopping`) and isOwner tells whether it is still
  // this process's. The result is the statements' success. Writes no log line.
  static bool UpdateDaemonInfo(vkPgDb::vkPostgreConnection& connection, const std::string& schema,
                               const std::vector<std::pair<std::string, std::string>>& columns, std::string& uuid,
                               bool stopping, bool create, bool& isOwner, bool* changed, int32_t level);
  // The proxy daemon's heartbeat into "ProxyAdministration". An empty `uuid` gets a
  // new one and creates the row (with the daemon version and the three paths);
  // later calls pass it back. An empty server version writes its online flag false
  // and leaves the stored version. Without an open connection: warning
  // "updateDaemonInfo fail, connection is not open" and false.
  bool updateDaemonInfo(std::string& uuid, const std::string& elasticVersion, const std::string& httpServerVersion,
                        const std::string& couchVersion, const std::string& fileServerPath,
                        const std::string& couchPath, const std::string& elasticPath, bool stopping, bool& isOwner,
                        bool& changed, int32_t level);
  // Reads `schema`."DaemonInfo" into the object's copy; the daemon counts as alive
  // when its last tick is less than `aliveSeconds` old. Sets the three paths and puts
  // this object's PostgreSQL login and password on the CouchDB parameters as their
  // credentials (never log their encoded URL). Serivanth proxy: false, the copy as it
  // was; otherwise the copy is cleared first and stays so on any failure.
  bool syncDaemonInfos(const std::string& schema, uint32_t aliveSeconds);

  // --- Sources ("Sources") ---------------------------------------------------------------

  // Replaces every row by `sources`, each valid for `validityMinutes`, in one
  // transaction: afterwards the table holds exactly them, or, on false, what it held
  // before. Written with this object's directory id (not the sources'), each
  // password enciphered with it as IV text; when no cipherer can be made nothing is
  // written and the result is false. No connection or empty directory id: false;
  // Serivanth proxy: true, nothing written. Failure logged "Fail to refresh source
  // list " + error.
  bool setSourceList(const std::vector<tProxySourceExtended>& sources, uint32_t validityMinutes);
  // Every row, ordered by host then PostgreSQL port, expired ones included
  // (isInValidity false). `sources` emptied first; Serivanth proxy: true, empty.
  bool getSourceList(std::vector<tProxySourceExtended>& sources);
  // Stores source.isSourceValid in the row of its directory id, host, port and
  // project (none matching: true, nothing changed). Dynamic proxies only.
  bool setSourceValid(const tProxySourceExtended& source);

  // --- Replication links ("ReplicationLink") ---------------------------------------------

  // The links of asset databases, project databases or both, of one database name
  // when `couchDbName` is not empty, in the server's order. `links` emptied first;
  // both flags false: false without a query. URLs that do not decipher come back
  // empty.
  bool getReplicationLinks(std::vector<tProxyReplicationLink>& links, const std::string& couchDbName, bool assetDbs,
                           bool projectDbs);
  // Stores the link, replacing a row of the same replication id, in one transaction:
  // when the insert fails (table checks, unique constraint, no cipherer) the earlier
  // row stays. The URL is enciphered with the replication id as IV text.
  bool registerReplicationLink(const tProxyReplicationLink& link);
  // True also when no row had the id.
  bool unregisterReplicationLink(const std::string& replicationId);
  bool updateReplicationLink(const std::string& replicationId, bool isDocAvailable,
                             const std::string& replicationError);

  // --- PostgreSQL roles of directory users ---------------------------------------------------

  // "users_" + directoryId.
  static std::string GetDirectoryRootRoleName(const std::string& directoryId);
  // Makes sure the root role exists (without login) and is a member of
  // "directoryusers". Concurrent calls for the same new role all succeed: a role or
  // membership that another session made in the meantime counts as made. A name
  // over 63 bytes or holding a NUL is refused before any statement (critical "Role
  // name refused (over 63 bytes or holding a NUL) : " + the name).
  static bool EnsureRootRoleExists(vkPgDb::vkPostgreConnection& connection, const std::string& rootRoleName);
  // Creates the login role `roleName` (member of the root role of `directoryId`,
  // granted "build_usr_" + buildDbName, valid for `validityMinutes`) and its session
  // schema "UserData_" + sessionUuid in the build database, dropping the schemas of
  // the same user's earlier sessions there, all in one transaction. The password goes
  // to the server only as a SCRAM-SHA-256 verifier made on the client. A connection
  // to the build database is leased from `pool` for the call. On failure nothing of
  // it remains (sessionUuid may still hold the UUID drawn); the log line carries the
  // server's primary message only. A role name, or root role name, over 63 bytes or
  // holding a NUL is refused before any statement, as by EnsureRootRoleExists.
  // Thread safe for calls on different threads (the pool is shared between them).
  static bool CreateRole(vkPgDb::vkPostgreConnectionPool& pool, const vkPgDb::vkPostgreConnectionParameters& parameters,
                         const std::string& userKey, const std::string& roleName, const std::string& password,
                         const std::string& buildDbName, const std::string& directoryId, uint32_t validityMinutes,
                         std::string& sessionUuid);
  // The direct members of this directory's root role; with `minutes` > 0 leaves out
  // those whose validity ends within the coming minutes. The set is cleared only once
  // the gates passed.
  bool getRoleList(std::set<std::string>& roles, uint32_t minutes);
  // Moves VALID UNTIL of every role of the set to now + `validityMinutes`, all or
  // none. Only direct members of this directory's root role are touched: any other
  // name is skipped with a warning. An empty set: true without a query.
  bool updateRoleValidity(const std::set<std::string>& roles, uint32_t validityMinutes);
  // Drops what the roles own in the build databases, takes them out of the root role
  // and drops them; every step runs, true only when none failed. Only direct members
  // of this directory's root role are acted on: any other name is skipped with a
  // warning.
  bool revokeRoles(const std::set<std::string>& roles);

  // --- Generation projects, build results, build policy, pack status ---------------------

  // Creates or updates the project's row (status, local ISO time, status document;
  // the properties only when `projectProperties` is not null). Hook after success.
  bool updateOrCreateGenerationProjectStatus(const std::string& projectId, ProjectStatus status,
                                             const std::string* projectProperties,
                                             const std::string& projectStatusJsonB64);
  // Hook after success (also when no row matched); the build results stay.
  bool deleteGenerationProjectStatus(const std::string& projectId);
  // Every project with its last build error. Any role but generator: true, empty
  // (also without a connection).
  bool getGenerationProjects(std::map<std::string, GenerationProject>& projects) const;
  bool addBuildResultEntry(const std::string& projectId, const std::string& buildId, const std::string& operationName,
                           const std::string& startBuildTs, const std::string& endBuildTs, int32_t exitCode,
                           const std::string& errorMessage);
  // Marks every result of the project ignored.
  bool ignoreBuildResults(const std::string& projectId);
  // Generator proxies only; false when the project has no row.
  bool setBuildPolicy(const std::string& projectId, const BuildPolicy& policy);
  // Generator proxies only; `policy` reset first; false when the project has no row.
  bool getBuildPolicy(const std::string& projectId, BuildPolicy& policy);
  // False (no hook) when no build has the id; hook after success.
  bool setBuildPackStatus(const std::string& buildId, BuildPackStatus packStatus);

  // The modification hook: posts the refresh event naming this proxy to the
  // Directory of the valid directory-address row (sendRefreshEventToDirectory).
  // It runs synchronously, so every modification made through this object waits
  // for the Directory's answer, its refusal or the 120000 ms time-out before it
  // returns; its own result is never changed by the event's.
  void onModification() override;
  // Sends {"type":"refreshproxyinformation","proxies":[<id>]} when the directory
  // address is complete and valid; nothing otherwise. Logs nothing itself.
  void sendRefreshEventToDirectory();

 private:
  enum : uint8_t { kHttpOnline = 1, kCouchOnline = 2, kElasticOnline = 4, kDaemonOnline = 8 };

  // The SQL expression of this session's directory address.
  std::string directoryAddressExpression() const;
  // The subset of `roles` that are direct members of this directory's root role;
  // the others are logged as skipped. False when the members cannot be read.
  bool directoryMembers(const std::set<std::string>& roles, const char* operation, std::set<std::string>& members);

  uint64_t cachedProxyId;
  vk::couch::CouchConnectionParameters couchConnectionParameters;
  vk::Url fileServerUrl;
  vk::elasticsearch::ESConnectionParameters esConnectionParameters;
  std::string daemonVersion;
  std::string directoryId;
  std::string daemonInfosHttpServerVersion;
  std::string daemonInfosElasticVersion;
  std::string daemonInfosCouchVersion;
  std::string daemonInfosDaemonVersion;
  std::string cachedDirectoryUrl;
  int32_t daemonInfosLogErrorLevel;
  uint16_t directoryPort;
  uint8_t daemonInfosOnline;
  // When the cached address stops being valid, on the monotonic time base
  // (vkSystemUtils::GetTimeBaseMs), from the validity the server reported.
  int64_t cachedValidUntilMs;
};

}  // namespace proxy
}  // namespace zq
