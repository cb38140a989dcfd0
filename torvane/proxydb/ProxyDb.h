#pragma once

#include <map>
#include <string>
#include <vector>

#include "torvane/TorvaneExport.h"
#include "torvane/proxydb/BuildStatus.h"
#include "torvane/proxydb/BuildType.h"
#include "torvane/proxydb/ProjectStatus.h"
#include "torvane/proxydb/ProxyCouchDbInfo.h"
#include "torvane/proxydb/ProxyDbNotification.h"
#include "torvane/proxydb/ProxyRole.h"
#include "vkpg/vkPostgreConnectionHandle.h"
#include "vkpg/vkPostgreConnectionParameters.h"
#include "vkpg/vkPostgreParameter.h"
#include "vkpg/vkPostgreStatementResult.h"

namespace vkPgDb {
class vkPostgreConnection;
class vkPostgreConnectionPool;
}  // namespace vkPgDb

namespace zq {
namespace migration {
class MigrationManager;
class MigrationParameters;
}  // namespace migration

namespace proxy {

// Access to the proxy administration database "MorvantaProxy" of one proxy.
//
// One object holds at most one connection: its own, or one borrowed from a
// connection pool and handed back when it closes. Opening reads the proxy's role,
// which the role gates of the operations use. Every operation without a connection
// returns false (or its empty result) at once, without a log line; failures are
// reported by the result and, where an operation says so, by a critical log line.
// Nothing throws. A text argument holding a NUL byte, which PostgreSQL cannot store,
// makes the operation fail at the server (no change, no hook) instead of acting on
// the text cut short.
//
// Threads: no lock inside; one object serves one thread at a time.
class TORVANE_API ProxyDb {
 public:
  // Records, each defined in a header of its own (included at the end of this one).
  struct BuildStatusContainer;  // ProxyDbBuildStatusContainer.h
  struct GenerationProject;     // ProxyDbGenerationProject.h

  // How pushEvent reads its text; any other value reads as EventDataText.
  typedef int EventDataType;
  enum : EventDataType {
    EventDataText = 0,    // the text itself
    EventDataBase64 = 1,  // base64 to be decoded
    EventDataFile = 2,    // a file path whose content is the event
  };

  // Copies both; the copy of the parameters names "MorvantaProxy" whatever database
  // the caller gave. Starts closed: no connection, NoRole, every flag word 0.
  ProxyDb(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::vector<ProxyRole>& roles);
  // Closes (or hands back) the connection.
  virtual ~ProxyDb();
  ProxyDb(const ProxyDb&) = delete;
  ProxyDb& operator=(const ProxyDb&) = delete;

  // --- Connection and role ------------------------------------------------------

  // Opens a connection of the object's own (an earlier one is closed or handed back
  // first) and reads the role. `libraryFlag` goes to the connection's open;
  // `*openedFlag` tells whether that open succeeded. On failure the text
  // "ProxyDb <host>:<port> <connection error>" is moved into `*error` when given,
  // else logged critical; the object stays closed and the result is false. Each
  // pointer may be null. A role that cannot be read still opens, with NoRole.
  bool openProxyConnection(bool* libraryFlag = nullptr, bool* openedFlag = nullptr, std::string* error = nullptr);
  // Borrows a connection from `pool` (which must outlive the object's open state)
  // and reads the role. `*lockedFlag` tells whether a connection came. Failure is
  // logged critical ("ProxyDb <host>:<port> <pool error>").
  bool openProxyConnection(vkPgDb::vkPostgreConnectionPool& pool, bool* libraryFlag = nullptr,
                           bool* lockedFlag = nullptr);
  // Reads the role again on the current connection and sets every notification bit
  // (so the owner refreshes everything once after each open). False without a
  // connection, or (after closing) when it is no longer open; true otherwise, also
  // when no role could be read.
  bool openProxyConnectionImpl();
  // Closes or hands back the connection; the role becomes NoRole, the flag words
  // stay as they are. Safe when closed.
  void closeProxyConnection();
  bool isConnectionOpen() const;
  ProxyRole getProxyRole() const;
  // The stored parameters, database name already "MorvantaProxy".
  const vkPgDb::vkPostgreConnectionParameters& getConnectionParameters() const;

  // Called once after each operation that changed the administration database
  // succeeded (also when no row matched), never after a failure; its outcome does
  // not change the operation's result. Does nothing here.
  virtual void onModification();

  // Role lists, each a new vector in this order: {10}; {1, 2, 6}; {1, 2, 6, 10}.
  static std::vector<ProxyRole> SerivanthProxy();
  static std::vector<ProxyRole> MorvantaProxies();
  static std::vector<ProxyRole> AllProxies();

  // --- Change notifications ------------------------------------------------------
  // Use: open, registerCallbacks, then in the owner's loop clearAndUpdateNotificationFlags
  // followed by one isNotificationFlagSet per kind of data it refreshes (bits:
  // ProxyDbNotification). Notifications are delivered only inside
  // clearAndUpdateNotificationFlags, on the calling thread.

  // Listens on "ProxyDbChangeChannel" through the connection; nothing without one.
  void registerCallbacks();
  // Stops listening; closeProxyConnection calls it first.
  void unregisterCallbacks();
  // Called by the connection for each notification; `user` is the ProxyDb that
  // registered. Known payloads set their bit for the next update; a foreign channel
  // is logged at debug level, an unknown payload critical.
  static void PgNotifyCallback(const char* channel, const char* payload, void* user);
  // Marks changes the owner made or learnt elsewhere for the next update; works
  // without a connection.
  void setDbHasChangedFlag(int bits);
  // Has the connection deliver what arrived, then: a bit tested since the last update
  // is cleared unless a change set it again; untested bits stay. Without a
  // connection nothing happens.
  void clearAndUpdateNotificationFlags();
  // True when any of `bits` is set; marks them tested (cleared at the next update).
  bool isNotificationFlagSet(int bits);

  // --- Build status ----------------------------------------------------------------
  // Rows of "ProxyAdministration"."Builds". Ids and texts are passed quoted or as
  // parameters, never as SQL. Operations that change rows report success also when
  // no row matched, and call onModification after each success unless said
  // otherwise. With `notify`, the payload "D_BuildStatus" is sent on
  // "ProxyDbChangeChannel" in the same execution (besides the rules' own).

  // Replaces the build's row by a fresh one (status 0, empty log and comment, now);
  // `type` is stored on a Serivanth proxy only. Refused by the schema's check when
  // the descriptor does not suit the role (empty on a dynamic proxy, set elsewhere).
  bool createOrReplaceBuildStatus(const std::string& buildId, const std::string& projectId,
                                  const std::string& sourceDescriptor, BuildType type);
  // Deletes the build's row (and, on a Serivanth proxy, its credentials).
  bool dropBuildStatus(const std::string& buildId, bool notify);
  // Deletes every build in `status`.
  bool dropBuildStatus(BuildStatus status, bool notify);
  // Moves every build in `from` to `to`; statusinfo receives the text of `from`, the
  // status time stays.
  bool replaceBuildStatus(BuildStatus from, BuildStatus to, bool notify);
  // True when the build has a row; `type` gets its BuildType (BuildTypeNone on a proxy
  // that is not Serivanth). On false, `type` is unchanged except on a proxy that is
  // not Serivanth, where a query that ran always sets BuildTypeNone. No hook.
  bool hasBuildStatus(const std::string& buildId, BuildType& type);
  // No hook.
  bool updateBuildSourceDescriptor(const std::string& buildId, const std::string& sourceDescriptor);
  // Sets the error log, status, status text (BuildStatusToString, then " (info)"
  // when `info` is given) and status time (now). A null `commentZip` leaves the
  // stored comment alone; an empty one stores an empty comment.
  bool updateBuildStatus(const std::string& buildId, BuildStatus status, const std::string& errorLog,
                         const std::vector<char>* commentZip, const std::string& info);
  bool updateBuildStatus(const std::string& buildId, BuildStatus status, const std::string& errorLog,
                         const std::vector<char>& commentZip, const std::string& info);
  bool updateBuildStatus(const std::string& buildId, BuildStatus status, const std::string& errorLog,
                         const std::string& info);
  // Every build of the project (only those in `onlyFrom` unless it is 0) gets the
  // status, its text, the error log and the time now.
  bool updateBuildsStatusOfProject(const std::string& projectId, BuildStatus status, BuildStatus onlyFrom,
                                   const std::string& errorLog);
  // Serivanth proxies only: false at once on any other role. Failure logged
  // critical. No hook.
  bool setBuildType(const std::string& buildId, unsigned int type);
  // Lists the builds with the cluster's build databases ("{...}" names with a
  // comment), sorted by build id: a database without a row as BS_DbNotListed, a
  // published row whose database is gone or has no comment as BS_DbMissing (both
  // with an empty status time). Filters apply when not empty / true; `withDetails`
  // adds the comment and the error log. On a Serivanth proxy each credential gives
  // one element (with a login, only its credentials and builds without any).
  // `builds` is emptied first, also without a connection.
  bool getBuildStatus(std::vector<BuildStatusContainer>& builds, bool withDetails, const std::string& projectId,
                      bool onlyPublished, const std::string& buildId, const std::string& login);

  // The schema version row. Failure and a row count other than 1 are logged
  // critical; the outputs are 0 then (untouched without a connection).
  bool getPgDbVersion(int& major, int& minor) const;
  // "major.minor"; emptied first.
  bool getPgDbVersion(std::string& version) const;
  // Setting name to value; empty without a connection or on failure.
  std::map<std::string, std::string> getSettings();
  // The comment of a database; true when exactly one was found. Emptied first.
  bool getDbComment(const std::string& databaseName, std::string& comment);

  // A quoted interval literal "'H:MM:SS'::interval" of a duration (hours not
  // wrapped, each part at least two digits), for statement text.
  static std::string SecToPgInterval(unsigned int seconds);
  // Two lower-case hexadecimal digits per byte, no prefix.
  static std::string ByteaToHexString(const std::vector<char>& bytes);

  // --- Per-build credentials (Serivanth proxies) ------------------------------------
  // Rows of "ProxyAdministration"."BuildCredentials": for one login and one build, a
  // random 128-byte salt, the password hash enciphered with the deployment's key
  // and IV phrases (97 bytes), and an expiry in ms since the epoch. Only
  // cleanExpiredBuilds and removeUser have a role gate; the others fail on a proxy
  // whose schema has no credentials. No log line unless said otherwise.

  // SHA-512 of the password's bytes followed by a 128-byte salt area (the salt, cut
  // to 128 bytes, then zeros); hash becomes exactly 64 bytes, or empty should the
  // digest be unavailable (then createHashedPassword leaves pwd alone and
  // testCredentials matches nothing).
  void createHash(const std::vector<char>& salt, const std::string& password, std::vector<char>& hash) const;
  // pwd = the hash enciphered (AES-CBC with checksum) by the credential cipher;
  // left as it was when no cipher can be made from the deployment's phrases.
  void createHashedPassword(const std::vector<char>& salt, const std::string& password,
                            std::vector<char>& pwd) const;
  // hash = pwd deciphered, header and checksum checked; left as it was when no
  // cipher can be made, emptied when pwd does not decipher.
  void decipherHash(const std::vector<char>& pwd, std::vector<char>& hash) const;
  // Hands out a secret: phrase receives libTorvane's key phrase as the deployment's
  // secrets file holds it (empty when none is provided). The caller must overwrite
  // it with zeros before releasing it, and must never log, show or store it.
  static void GetKeyPhrase(std::string& phrase);

  // Replaces the login's credential for the build (a fresh salt each time).
  bool addCredential(const std::string& buildId, const std::string& login, const std::string& password,
                     unsigned long expiryMs);
  // Moves the expiry; true also when no credential matched.
  bool updateCredential(const std::string& buildId, const std::string& login, unsigned long expiryMs);
  // Deletes the login's credential for the build; noneLeft tells whether the build
  // has no credential left (false whenever that could not be counted). The hook runs
  // after the deletion even when the count fails and the result is false.
  bool removeCredential(const std::string& buildId, const std::string& login, bool& noneLeft);
  // Appends to buildIds (never emptied) every build for which the login's
  // credential matches the password. Expiry is not consulted: a credential matches
  // until cleanExpiredBuilds has removed it. True when the query ran, matches or not.
  bool testCredentials(const std::string& login, const std::string& password, std::vector<std::string>& buildIds);
  // Deletes expired credentials, then credentials-only builds left without any, and
  // turns public-and-credentials builds left without any into public ones, in one
  // transaction: on false nothing of it remains. True at once on any role but
  // Serivanth. Failure logged critical. No hook.
  bool cleanExpiredBuilds();
  // Serivanth proxies only (false otherwise). A login: its credentials for every
  // build go. The empty login withdraws public access: public builds go,
  // public-and-credentials builds become credentials-only (failure logged critical).
  // Then the clean-up of cleanExpiredBuilds, with its log line. All of it is one
  // transaction: on false nothing has changed. No hook.
  bool removeUser(const std::string& login);

  // --- Event queue -------------------------------------------------------------------
  // "ProxyAdministration"."Events" (not on a Serivanth proxy, where these fail).
  // Failures logged critical. No hook.

  // Queues an event: the text itself, base64 to decode, or a file whose whole
  // content is the event (EventDataType). Malformed base64 and a file that cannot
  // be read queue nothing and give false.
  bool pushEvent(const std::string& data, EventDataType type);
  // Takes the oldest event off the queue; false with data empty when there is none
  // (no log line) or on failure. Safe with several consumers on the same queue: each
  // event is handed to exactly one of them.
  bool popEvent(std::string& data);

  // --- CouchDB registry ----------------------------------------------------------------
  // "ProxyAdministration"."CouchDbs": one project database and at most one asset
  // database per project. Failures logged critical. Only syncProjectsCouchdbs calls
  // the hook.

  bool registerCouchDbInfo(const std::string& dbName, const std::string& projectId, bool isAssetDb,
                           bool isDbAvailable, bool isIndexAvailable);
  bool isCouchDbInfoRegistered(const std::string& dbName);
  // True also for an unknown name.
  bool updateCouchDbInfo(const std::string& dbName, bool isDbAvailable, bool isIndexAvailable);
  // True also for an unknown name.
  bool unregisterCouchDbInfo(const std::string& dbName);
  // The registered asset and/or project databases by name; emptied first. False
  // without a query when neither kind is asked for.
  bool getCouchDbInfoList(std::map<std::string, tProxyCouchDbInfo>& list, bool assetDbs, bool projectDbs);
  // Keeps only the registrations of the listed projects (an empty list removes all).
  bool syncProjectsCouchdbs(const std::vector<std::string>& projectIds);
  // Migrates the design of every registered database, in ascending order of name,
  // through `manager`, on a connection of its own to the proxy administration
  // database named by parameters; stops at the first failure. True when all
  // succeeded (an empty registry included).
  static bool MigrateDesignOfCouchDbs(zq::migration::MigrationManager& manager,
                                      const zq::migration::MigrationParameters& parameters);

  // --- Status texts ---------------------------------------------------------------

  // The text of a project status document; "" for PS_Unknown and values out of range.
  static std::string ProjectStatusToString(ProjectStatus status);
  // The status whose text matches exactly (case-sensitive); "errorfeeding" also gives
  // PS_ConnectorError; any other text PS_Unknown.
  static ProjectStatus ProjectStatusFromString(const std::string& text);
  // The display text stored in "Builds".statusinfo; "BuildStatus unexpected value"
  // for values out of range.
  static std::string BuildStatusToString(BuildStatus status);

 protected:
  // Runs a statement on the object's connection (vkPgDb::ExecStatement: with
  // parameters one statement with $1..$n, without them a text of one or several
  // statements). Without a connection it fails with an error text and sends
  // nothing; the operations test the connection first anyway, so that no log line
  // is written then.
  vkPgDb::vkPostgreStatementResult execStatement(const std::string& sql,
                                                 const std::vector<vkPgDb::vkPostgreParameter>& parameters = {}) const;

  // Read directly by derived classes: empty while closed; tested like a pointer and
  // reached through * and ->. Owned by the object, or leased from the pool that
  // connection.getConnectionPool() names and handed back when the object closes.
  vkPgDb::vkPostgreConnectionHandle connection;

 private:
  // The statements of cleanExpiredBuilds, run inside the caller's transaction.
  bool runExpiryCleanUp(std::string& error);

  vkPgDb::vkPostgreConnectionParameters parameters;
  std::vector<ProxyRole> roles;

 protected:
  ProxyRole role;

 private:
  int notificationFlags;
  int changedFlags;
  int consumedFlags;
};

}  // namespace proxy
}  // namespace zq

#include "torvane/proxydb/ProxyDbBuildStatusContainer.h"
#include "torvane/proxydb/ProxyDbGenerationProject.h"
