#include "vkpg/vkPostgreConnection.h"

#include <libpq-fe.h>

#include <algorithm>

#include "vkpg/vkPostgreQuoting.h"
#include "vkpg/vkPostgreInternal.h"

namespace vkPgDb {

namespace {

void DropNotice(void*, const char*) {}

}  // namespace

vkPostgreConnection::vkPostgreConnection(const vkPostgreConnectionParameters& parameters)
    : mParameters(parameters) {}

vkPostgreConnection::~vkPostgreConnection() { close(); }

bool vkPostgreConnection::open(bool* libraryFlag) {
  if (libraryFlag) *libraryFlag = false;
  close();
  mOpenError.clear();

  const std::string port = mParameters.getPort() ? std::to_string(mParameters.getPort()) : std::string();
  const std::string timeout =
      mParameters.getConnectTimeoutSeconds() ? std::to_string(mParameters.getConnectTimeoutSeconds()) : std::string();
  std::vector<const char*> keys;
  std::vector<const char*> values;
  // The values point into texts that live until the connect call returns. libpq
  // reads each as a C string: a NUL inside one would connect with a shorter value
  // (another database, another login), so such a value is refused instead. The
  // value itself stays out of the error text: it may be the password.
  std::string refusedKey;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    if (value.find('\0') != std::string::npos && refusedKey.empty()) refusedKey = key;
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  add("host", mParameters.getHost());
  add("port", port);
  add("dbname", mParameters.getDatabaseName());
  add("user", mParameters.getLogin());
  add("password", mParameters.getPassword());
  add("application_name", mParameters.getApplicationName());
  add("connect_timeout", timeout);
  if (!refusedKey.empty()) {
    mOpenError = "the connection parameter " + refusedKey + " holds a NUL byte";
    return false;
  }
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname = 0: the database name is a name, never read as a connection string.
  mConn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!mConn) {
    mOpenError = "out of memory creating the PostgreSQL connection";
    if (libraryFlag) *libraryFlag = true;
    return false;
  }
  if (PQstatus(mConn) != CONNECTION_OK) {
    mOpenError = TrimmedText(PQerrorMessage(mConn));
    PQfinish(mConn);
    mConn = nullptr;
    return false;
  }
  PQsetNoticeProcessor(mConn, DropNotice, nullptr);
  // Terse texts never quote the statement back ("LINE 1: ..."), which could put a
  // literal password into getLastError.
  PQsetErrorVerbosity(mConn, PQERRORS_TERSE);
  return true;
}

bool vkPostgreConnection::isOpen() const { return mConn && PQstatus(mConn) == CONNECTION_OK; }

void vkPostgreConnection::close() {
  mCallbacks.clear();
  if (mConn) {
    PQfinish(mConn);
    mConn = nullptr;
  }
}

std::string vkPostgreConnection::getLastError() const {
  return mConn ? TrimmedText(PQerrorMessage(mConn)) : mOpenError;
}

std::string vkPostgreConnection::getServerMajorMinorVersion() const {
  if (!isOpen()) return std::string();
  const int version = PQserverVersion(mConn);
  if (version <= 0) return std::string();
  if (version >= 100000) return std::to_string(version / 10000) + "." + std::to_string(version % 10000);
  return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100);
}

bool vkPostgreConnection::makeScramVerifier(const std::string& password, std::string& verifier) {
  verifier.clear();
  if (!isOpen() || password.find('\0') != std::string::npos) return false;
  // The role name only salts the md5 form; SCRAM draws its own salt.
  char* encrypted = PQencryptPasswordConn(mConn, password.c_str(), "", "scram-sha-256");
  if (!encrypted) return false;
  verifier = encrypted;
  PQfreemem(encrypted);
  return true;
}

bool vkPostgreConnection::execCommand(const std::string& sql) {
  if (!mConn) return false;
  PGresult* result = PQexec(mConn, sql.c_str());
  const bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  return ok;
}

bool vkPostgreConnection::isRegistered(const std::string& channel, vkPostgreNotifyCallback callback,
                                       void* user) const {
  auto found = mCallbacks.find(channel);
  if (found == mCallbacks.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const Registration& entry) {
    return entry.callback == callback && entry.user == user;
  });
}

bool vkPostgreConnection::registerNotifyCallback(const std::string& channel, vkPostgreNotifyCallback callback,
                                                 void* user) {
  if (!callback || !isOpen()) return false;
  if (isRegistered(channel, callback, user)) return true;
  auto found = mCallbacks.find(channel);
  if (found == mCallbacks.end()) {
    if (!execCommand("LISTEN " + QuotedIdentifier(channel))) return false;
    found = mCallbacks.emplace(channel, std::vector<Registration>()).first;
  }
  found->second.push_back(Registration{callback, user});
  return true;
}

bool vkPostgreConnection::unregisterNotifyCallback(const std::string& channel, vkPostgreNotifyCallback callback) {
  auto found = mCallbacks.find(channel);
  if (found == mCallbacks.end()) return false;
  std::vector<Registration>& entries = found->second;
  const auto kept = std::remove_if(entries.begin(), entries.end(),
                                   [&](const Registration& entry) { return entry.callback == callback; });
  if (kept == entries.end()) return false;
  entries.erase(kept, entries.end());
  if (!entries.empty()) return true;
  mCallbacks.erase(found);
  return execCommand("UNLISTEN " + QuotedIdentifier(channel));
}

int vkPostgreConnection::checkForNotify() {
  if (!isOpen() || !PQconsumeInput(mConn)) return -1;
  int count = 0;
  while (PGnotify* notify = PQnotifies(mConn)) {
    const std::string channel = notify->relname;
    const std::string payload = notify->extra ? notify->extra : "";
    PQfreemem(notify);
    ++count;
    auto found = mCallbacks.find(channel);
    if (found == mCallbacks.end()) continue;
    // A callback may unregister callbacks or close the connection: walk a copy and
    // call only what is still registered.
    const std::vector<Registration> entries = found->second;
    for (const Registration& entry : entries) {
      if (!isRegistered(channel, entry.callback, entry.user)) continue;
      entry.callback(channel.c_str(), payload.c_str(), entry.user);
      if (!mConn) return count;
    }
  }
  return count;
}

}  // namespace vkPgDb
