#pragma once

#include <map>
#include <string>

#include "mavrolet/MavroletExport.h"
#include "vkhttp/CouchConnectionParameters.h"
#include "vkpg/vkPostgreConnectionParameters.h"

namespace zq {
namespace deployment {

// Creates, fills and drops the PostgreSQL databases of the platform: the proxy
// administration and directory databases, generation databases, and the building
// blocks every database builder uses.
//
// Stateless: each call opens the connections it needs from the parameters it is
// given and closes them before it returns, so any number of threads may use their
// own objects, or one object, at once. Nothing throws; every failure is logged
// (critical, or warning where the drop goes on) where it is found and reported by
// the bool result. A call that needs another database than the one named copies the
// parameters and replaces the name in the copy; the caller's value never changes.
// Database and role names always travel as quoted identifiers, so they keep their
// letter case and any quote inside them.
class MAVROLET_API ServersSwissKnife {
 public:
  ServersSwissKnife();
  ~ServersSwissKnife();

  // --- Building blocks ---------------------------------------------------------

  // Runs the whole text on the named database as one simple query (result rows are
  // discarded): either every statement of it takes effect or none does. False when
  // the connection does not open or a statement fails.
  bool runPgCommandes(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& sql);

  // Reads a script and runs it with runPgCommandes. A path starting with ":/" names
  // a script of the library's resource bundle, any other path a file (UTF-8).
  bool runPgScript(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& path);

  // Creates the named database (UTF-8, text ordered by its bytes: collation "C") from
  // the maintenance database "postgres" and takes all rights on it away from public.
  // False when it cannot be created (an existing database of that name is left
  // untouched) or the rights cannot be taken away (the new database is dropped
  // again). Names over 63 bytes (which the server would cut, reaching another
  // database) or holding a NUL are refused with a critical line, before any
  // connection.
  bool createPgDb(const vkPgDb::vkPostgreConnectionParameters& parameters);

  // Drops the named database from "postgres" (a missing database is success),
  // optionally ending its client connections first and dropping its build role
  // ("build_usr_" + name) after, the latter even when the drop failed. The result is
  // that of the drop. "postgres" itself (exactly that name) is never dropped: false
  // at once, without a connection or a log line. Names over 63 bytes or holding a
  // NUL are refused, and so is the empty name (false, nothing sent).
  bool dropPgDbImpl(const vkPgDb::vkPostgreConnectionParameters& parameters, bool dropBuildRole,
                    bool closeConnectedClients);
  // dropPgDbImpl keeping the build role, ending the client connections.
  bool dropPgDb(const vkPgDb::vkPostgreConnectionParameters& parameters);
  // dropPgDbImpl dropping the build role, ending the client connections.
  bool dropPgBuildDb(const vkPgDb::vkPostgreConnectionParameters& parameters);

  // --- Proxy administration database -------------------------------------------
  // Both work on "MorvantaProxy", whatever database the parameters name.

  // Creates "MorvantaProxy" with the administration schema of the role the flags
  // give (a generator is static; a Serivanth proxy is static and no generator; any
  // other combination is refused), its version row and one settings row per entry.
  // On false no "MorvantaProxy" made by this call remains; an existing one makes the
  // call fail and stays as it was.
  bool createProxyAdministrationDb(const vkPgDb::vkPostgreConnectionParameters& parameters, bool isGenerator,
                                   bool isStatic, bool isSerivanth,
                                   const std::map<std::string, std::string>& settings);

  // Sets each named setting to its value (a missing row is inserted; settings not
  // named stay), all or nothing. True at once, without connecting, for an empty map.
  // A name or value holding a NUL fails the whole change ("Sql error : ...").
  bool updateProxyAdministrationDb(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                   const std::map<std::string, std::string>& settings);

  // --- Generation databases ------------------------------------------------------

  // Creates the named database and runs the generation scripts into it: the schema
  // "TessarynGeneration" (":/tessaryn/pg_tessaryn_initgeneration.sql"), the schemas
  // "Metadata" and "MetadataGeneration" with the id-range and box extensions
  // (":/server/pg_generation_init.sql") and the schema version
  // (":/server/pg_project_generation_db_version_init.sql"). False when the database
  // cannot be created (an existing one stays untouched) or a script fails (the new
  // database is dropped again, its build role kept).
  bool createGenerationDb(const vkPgDb::vkPostgreConnectionParameters& parameters);

  // --- Generation report ---------------------------------------------------------

  // Writes the HTML report page of a generation to `path` (UTF-8; an existing file is
  // replaced): the page template of the resource bundle with `reportJson`, the text
  // "MetadataGeneration".generateStatistics() returns, as the object its script
  // shows. The JSON is read and written again compact (members in their order,
  // numbers in the JSON layer's form) with "<" as its JSON escape, so that no text
  // of the report can end the script. Failures are only logged: a warning when the
  // template cannot be read, when `reportJson` is not JSON ("Fail to read the report
  // JSON for generation_report.html"; the file is not touched) or the file cannot be
  // opened for writing; the write itself is not checked. Thread safe.
  static void SaveHtmlGenerationReport(const std::string& path, const std::string& reportJson);

  // --- Directory database ------------------------------------------------------
  // All three work on "MorvantaDirectory", whatever database the parameters name.
  // Front-end passwords are stored as their unsalted SHA-1 digest (40 lower-case hex
  // digits), the form the web front end checks. A front-end login is letters,
  // digits, "_" and "-" only; any other makes the call fail. The login role's
  // password reaches the server only as a SCRAM-SHA-256 verifier made here, and is
  // used only when the role does not exist yet: an existing role (names compared
  // exactly, case included) keeps its password. A login role name over 63 bytes
  // (which the server would cut) or holding a NUL is refused before any statement:
  // critical "Role name refused (over 63 bytes or holding a NUL) : " + the name, then
  // the call's own failure line, false. A login or role password holding a NUL makes
  // the call fail; a front-end password is hashed as the bytes it holds. The
  // front-end group role "directoryfrontendgroup" belongs to the whole cluster.

  // Creates "MorvantaDirectory" from the directory scripts: schemas, tables, views,
  // functions, version row, the group role "directoryfrontendgroup" (dropped and made
  // anew, which takes it away from every other login role), the one front-end user
  // given, and the login role as a member of the group. On false no
  // "MorvantaDirectory" made by this call remains; an existing one makes the call
  // fail and stays as it was.
  bool createDirectoryDb(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& frontEndLogin,
                         const std::string& frontEndPassword, const std::string& loginRoleName,
                         const std::string& loginRolePassword);

  // Makes sure the login role exists and belongs to the front-end group, and makes
  // the front-end users exactly the one given, all in one statement: on false the
  // roles and front-end users are as they were.
  bool setDirectoryDbCredentials(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                 const std::string& frontEndLogin, const std::string& frontEndPassword,
                                 const std::string& loginRoleName, const std::string& loginRolePassword);

  // Renames the front-end user `oldFrontEndLogin` and sets its password. True when
  // the statement ran, also when no user had that login (nothing changes then);
  // false, with nothing changed, when it failed (a new login taken by another user).
  bool updateDirectoryDb(const vkPgDb::vkPostgreConnectionParameters& parameters,
                         const std::string& oldFrontEndLogin, const std::string& newFrontEndLogin,
                         const std::string& newFrontEndPassword);

  // --- Builds: dump, restore, publication ------------------------------------------
  // A build folder is named by its build id, the braced lower-case UUID that is also
  // the name of the build database, and holds the dump "data.pg".

  // Creates the folder with its missing parents and dumps the schemas "Metadata" and
  // "Tessaryn" of the database the parameters name into "data.pg" there (replacing
  // an older one), rows and functions included; nothing else of the database
  // travels (its comment is set again by publishBuild). False, with a critical line,
  // when the dump fails or left no file.
  bool createPgDump(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& folder);

  // Makes the build database named by the folder's last component (a trailing "/"
  // is ignored) on the server of the parameters (their database name is not used):
  // creates it, prepares it with ":/server/pg_proxy_prerestore.sql", restores
  // "data.pg" into it with `restoreCount` parallel jobs (at least 1) and finishes it
  // with ":/server/pg_proxy_postrestore.sql". With `dropFirst` the new build is made
  // under the name + "_next" (with its build role "build_usr_" + that name; a
  // database of that name left by an earlier restore is dropped first), and only
  // once it is finished is the database of the name dropped with its build role (its
  // sessions ended) and the new one renamed in its place, its role too: until then
  // the live build stays as it was, also when the restore fails. The cluster needs
  // room for both meanwhile.
  //
  // The dump's content runs without the caller's rights: pg_restore connects as the
  // login "build_restore_" + the name of the database made, made for the restore (no
  // superuser, database, role or replication right; a random password, which
  // reaches the server only as a verifier and pg_restore only through its password
  // file) with no right but to connect to the new database and make schemas in it,
  // and dropped again at the end, after what it made has become the caller's. The caller must be
  // a superuser, and the server must let that login connect as it lets the caller's
  // (host, password). Only a dump holding the schemas "Metadata" and "Tessaryn" with
  // tables, their data, indexes, sequences, defaults, constraints and comments is
  // restored: functions, types, operators, views, triggers, rules, policies, other
  // schemas and rights of the dump's own are refused.
  //
  // False, with a critical line:
  //  - before anything is dropped or created, when the folder's name is not a build
  //    id (so no other database can be dropped through a folder's name);
  //  - before anything is dropped or created ("restoreBuild : invalid dump file "),
  //    when the folder holds no "data.pg", or one that pg_restore cannot read whole
  //    (every entry and row, as a restore reads them), that lacks the schema
  //    "Metadata" or "Tessaryn" or that lists an entry of another kind or schema (a
  //    warning names it): a live build is never dropped for a dump that cannot
  //    replace it;
  //  - when the database cannot be created ("restoreBuild : fail to create the db "
  //    and the name tried; an existing one keeps its contents);
  //  - when a script or the restore fails, also for lack of a right the dump's
  //    content asked for, or when the restored database holds objects or rights a
  //    build does not ("restoreBuild : the dump holds what a build may not: " and
  //    the objects): the new database, its build role and the restore login are
  //    then dropped again;
  //  - with `dropFirst`, when the live build cannot be dropped (the drop's own
  //    lines; the new one is dropped, the live one stays), or the new one cannot be
  //    renamed in its place ("restoreBuild : fail to put the db " + the "_next" name
  //    + " in place of " + the name; it stays under its own name).
  bool restoreBuild(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& folder,
                    int restoreCount, bool dropFirst);

  // Publishes the restored build database the parameters name: reads its project id
  // from "Tessaryn"."BuildProperties", reads the project's conf documents from the
  // CouchDB server (a server that cannot be read gives none, and the publication
  // goes on), makes the foreign tables towards the Elasticsearch index `indexName`
  // on port `esPort` of the database's machine (a port above 32767 does not fit the
  // SQL function's int2 and fails), stores every conf with its cache computed (a
  // conf that fails is logged as a warning and skipped), then sets the build comment
  // of the database and returns it in `buildComment`. `buildComment` is emptied
  // first and stays empty on false. No roll-back: what a step did before the failing
  // one stays.
  bool publishBuild(const vkPgDb::vkPostgreConnectionParameters& parameters, const std::string& indexName,
                    unsigned short esPort, const vk::couch::CouchConnectionParameters& couchParameters,
                    std::string& buildComment);
};

}  // namespace deployment
}  // namespace zq
