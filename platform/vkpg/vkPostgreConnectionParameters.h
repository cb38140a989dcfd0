#pragma once

#include <cstdint>
#include <string>

#include "vksystem/vkExport.h"

namespace vkPgDb {

// What one PostgreSQL connection is opened with. A plain value: copied freely, and
// many callers replace the database name in a copy.
//
// Every field goes to libpq as its own keyword/value pair, never pasted into a
// connection string, so no value (a database name holding "host=...", a password
// holding quotes or blanks) can add or change an option. The client encoding is
// always UTF8, whatever the fields or the environment say. An empty text or a zero
// number is not sent, so libpq's own default applies (PGHOST etc., then the local
// socket and port 5432).
class VK_API vkPostgreConnectionParameters {
 public:
  vkPostgreConnectionParameters() = default;

  void setDatabaseName(const std::string& name) { mDatabaseName = name; }
  const std::string& getDatabaseName() const { return mDatabaseName; }

  void setLogin(const std::string& login) { mLogin = login; }
  const std::string& getLogin() const { return mLogin; }

  void setPassword(const std::string& password) { mPassword = password; }
  const std::string& getPassword() const { return mPassword; }

  void setHost(const std::string& host) { mHost = host; }
  const std::string& getHost() const { return mHost; }

  void setPort(uint16_t port) { mPort = port; }
  uint16_t getPort() const { return mPort; }

  // Shown by the server in pg_stat_activity; empty sends none.
  void setApplicationName(const std::string& name) { mApplicationName = name; }
  const std::string& getApplicationName() const { return mApplicationName; }

  // Seconds allowed for connecting; 0 leaves libpq's default (no limit).
  void setConnectTimeoutSeconds(unsigned seconds) { mConnectTimeoutSeconds = seconds; }
  unsigned getConnectTimeoutSeconds() const { return mConnectTimeoutSeconds; }

  // Every field equal: a pool hands out a connection only for equal parameters.
  bool operator==(const vkPostgreConnectionParameters& other) const;
  bool operator!=(const vkPostgreConnectionParameters& other) const { return !(*this == other); }

 private:
  std::string mDatabaseName;
  std::string mLogin;
  std::string mPassword;
  std::string mHost;
  uint16_t mPort = 5432;
  std::string mApplicationName;
  unsigned mConnectTimeoutSeconds = 0;
};

}  // namespace vkPgDb
