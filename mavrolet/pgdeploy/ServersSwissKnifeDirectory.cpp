// The directory database "MorvantaDirectory" and the front end's credentials.

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include "mavrolet/pgdeploy/MarkerSubstitution.h"
#include "mavrolet/pgdeploy/OpenConnection.h"
#include "mavrolet/pgdeploy/ScriptText.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreNames.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace {

const char kDirectoryDb[] = "MorvantaDirectory";
const char kInitScript[] = ":/server/pg_directory_init.sql";
const char kVersionScript[] = ":/server/pg_directory_version_init.sql";
const char kUserScript[] = ":/server/pg_directory_init_user.sql";
// Markers: new login, its digest, old login.
const char kUpdateFrontEndUser[] = "UPDATE \"Directory\".\"FrontEndUsers\" SET login=%1, password=%2 WHERE login=%3";

vkPgDb::vkPostgreConnectionParameters directoryParameters(const vkPgDb::vkPostgreConnectionParameters& parameters) {
  vkPgDb::vkPostgreConnectionParameters copy = parameters;
  copy.setDatabaseName(kDirectoryDb);
  return copy;
}

// The form "Directory"."FrontEndUsers".password holds and the web front end checks.
std::string frontEndDigest(const std::string& password) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArrayView(password.data(), qsizetype(password.size())), QCryptographicHash::Sha1)
          .toHex();
  return std::string(digest.constData(), size_t(digest.size()));
}

struct FrontEndUser {
  std::string login;
  std::string digest;
};

// One DO statement, so that its parts take effect together or not at all. The role
// keeps its password when it exists already; with `replacement`, the front-end users
// become exactly that one.
std::string loginRoleBlock(const std::string& roleName, const std::string& verifier, const FrontEndUser* replacement) {
  const std::string role = vkPgDb::QuotedIdentifier(roleName);
  std::string body = "\nDECLARE\n  lRecord RECORD;\nBEGIN\n";
  body +=
      "  SELECT 1 INTO lRecord FROM pg_roles WHERE rolname = " + vkPgDb::ToQuottedAndEscapedString(roleName) + ";\n";
  body += "  IF lRecord IS NULL THEN\n";
  body += "    CREATE ROLE " + role + " LOGIN PASSWORD " + vkPgDb::ToQuottedAndEscapedString(verifier) + ";\n";
  body += "  END IF;\n";
  body += "  GRANT \"directoryfrontendgroup\" TO " + role + ";\n";
  if (replacement) {
    body += "  DELETE FROM \"Directory\".\"FrontEndUsers\";\n";
    body += "  INSERT INTO \"Directory\".\"FrontEndUsers\" (login, password) VALUES (" +
            vkPgDb::ToQuottedAndEscapedString(replacement->login) + ", " +
            vkPgDb::ToQuottedAndEscapedString(replacement->digest) + ");\n";
  }
  body += "END\n";
  return "DO " + vkPgDb::DollarQuoted(body) + ";\n";
}

}  // namespace

bool ServersSwissKnife::createDirectoryDb(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                          const std::string& frontEndLogin, const std::string& frontEndPassword,
                                          const std::string& loginRoleName, const std::string& loginRolePassword) {
  const vkPgDb::vkPostgreConnectionParameters directory = directoryParameters(parameters);
  // The block looks the role up by its whole name and the server would create it
  // under the cut one: every later call would try to create it again and fail.
  if (!vkPgDb::WholeNameOrLog("Role", loginRoleName)) {
    vk::vkCritical() << "createDirectoryDb failed to create admin acount";
    return false;
  }

  // Only a database made by this call gets the scripts, which begin by dropping the
  // schemas they create, and only that database is dropped on failure.
  if (!createPgDb(directory)) {
    vk::vkCritical() << "createDirectoryDb : failed to create the db " << kDirectoryDb;
    return false;
  }
  if (!runPgScript(directory, kInitScript)) {
    dropPgDb(directory);
    return false;
  }
  if (!runPgScript(directory, kVersionScript)) {
    vk::vkCritical() << "createDirectoryDb failed to create version";
    dropPgDb(directory);
    return false;
  }

  std::string script;
  if (!ReadScriptText(kUserScript, script)) {
    vk::vkCritical() << "Failed to open file " << kUserScript;
    dropPgDb(directory);
    return false;
  }
  script = SubstituteMarkers(script, {vkPgDb::ToQuottedAndEscapedString(frontEndLogin),
                                      vkPgDb::ToQuottedAndEscapedString(frontEndDigest(frontEndPassword))});

  std::string verifier;
  if (!MakeScramVerifierOrLog(directory, loginRolePassword, verifier) ||
      !runPgCommandes(directory, script + "\n" + loginRoleBlock(loginRoleName, verifier, nullptr))) {
    vk::vkCritical() << "createDirectoryDb failed to create admin acount";
    dropPgDb(directory);
    return false;
  }
  return true;
}

bool ServersSwissKnife::setDirectoryDbCredentials(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                                  const std::string& frontEndLogin, const std::string& frontEndPassword,
                                                  const std::string& loginRoleName,
                                                  const std::string& loginRolePassword) {
  const vkPgDb::vkPostgreConnectionParameters directory = directoryParameters(parameters);
  const FrontEndUser user{frontEndLogin, frontEndDigest(frontEndPassword)};
  std::string verifier;
  if (!vkPgDb::WholeNameOrLog("Role", loginRoleName) ||
      !MakeScramVerifierOrLog(directory, loginRolePassword, verifier) ||
      !runPgCommandes(directory, loginRoleBlock(loginRoleName, verifier, &user))) {
    vk::vkCritical() << "setDirectoryDbCredentials failed to create admin acount";
    return false;
  }
  return true;
}

bool ServersSwissKnife::updateDirectoryDb(const vkPgDb::vkPostgreConnectionParameters& parameters,
                                          const std::string& oldFrontEndLogin, const std::string& newFrontEndLogin,
                                          const std::string& newFrontEndPassword) {
  const std::string statement =
      SubstituteMarkers(kUpdateFrontEndUser, {vkPgDb::ToQuottedAndEscapedString(newFrontEndLogin),
                                              vkPgDb::ToQuottedAndEscapedString(frontEndDigest(newFrontEndPassword)),
                                              vkPgDb::ToQuottedAndEscapedString(oldFrontEndLogin)});
  if (!runPgCommandes(directoryParameters(parameters), statement)) {
    vk::vkCritical() << "updateDirectoryDb failed to update admin acount";
    return false;
  }
  return true;
}

}  // namespace deployment
}  // namespace zq
