#pragma once

#include <string>

#include "vkpg/vkPostgreResult.h"

namespace vkPgDb {

// What one ExecStatement gave: the rows on success, the error on failure.
struct vkPostgreStatementResult {
  bool ok = false;
  // The rows of the statement (of the last one of a text); empty on failure.
  vkPostgreResult rows;
  // On failure the server's message with its detail and hint, libpq's text when no
  // answer came, or why a parameter could not be sent; empty on success.
  std::string error;
  // The server's primary message alone (see vkPostgreQueryInterface::
  // getLastErrorPrimaryMsg); the same as `error` for failures of other origins.
  std::string primaryError;
  // The server's SQLSTATE code (see vkPostgreQueryInterface::getLastErrorSqlState);
  // empty on success and for failures of other origins.
  std::string sqlState;

  explicit operator bool() const { return ok; }
};

}  // namespace vkPgDb
