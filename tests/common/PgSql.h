#pragma once

// Direct SQL for integration tests: set up and inspect server state independently
// of the code under test. Header only; a test that includes it links vkpg (every
// deliverable's objects do).

#include <string>
#include <vector>

#include "common/TestEnv.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreConnectionParameters.h"
#include "vkpg/vkPostgreQuoting.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"

namespace zqtest {

// The test server's superuser parameters for a database.
inline vkPgDb::vkPostgreConnectionParameters PgParameters(const std::string& database) {
  vkPgDb::vkPostgreConnectionParameters parameters;
  parameters.setHost(Pg().host);
  parameters.setPort(Pg().port);
  parameters.setLogin(Pg().user);
  parameters.setPassword(Pg().password);
  parameters.setDatabaseName(database);
  return parameters;
}

struct SqlRows {
  bool ok = false;
  std::string error;
  // Text of every cell; NULL reads as "<NULL>".
  std::vector<std::vector<std::string>> rows;
};

inline SqlRows PgQuery(const std::string& database, const std::string& sql) {
  SqlRows out;
  vkPgDb::vkPostgreConnection connection(PgParameters(database));
  if (!connection.open()) {
    out.error = connection.getLastError();
    return out;
  }
  vkPgDb::vkPostgreSynchronousGenericQuery query(connection);
  out.ok = query.execSynchronous(sql);
  out.error = query.getLastErrorMsg();
  const vkPgDb::vkPostgreResult& result = query.getResult();
  for (int row = 0; row < result.getRowCount(); ++row) {
    std::vector<std::string> cells;
    for (int column = 0; column < result.getColumnCount(); ++column)
      cells.push_back(result.isValueNull(row, column) ? "<NULL>" : result.getValueAsText(row, column));
    out.rows.push_back(cells);
  }
  return out;
}

// The first cell of the first row, "<none>" without a row, "<error: ...>" on failure.
inline std::string PgScalar(const std::string& database, const std::string& sql) {
  const SqlRows rows = PgQuery(database, sql);
  if (!rows.ok) return "<error: " + rows.error + ">";
  if (rows.rows.empty() || rows.rows[0].empty()) return "<none>";
  return rows.rows[0][0];
}

inline bool PgExec(const std::string& database, const std::string& sql) { return PgQuery(database, sql).ok; }

// Rows of a query, cells joined by "|" and rows by "\n"; "<error: ...>" on failure.
inline std::string PgListing(const std::string& database, const std::string& sql) {
  const SqlRows rows = PgQuery(database, sql);
  if (!rows.ok) return "<error: " + rows.error + ">";
  std::string text;
  for (const auto& row : rows.rows) {
    if (!text.empty()) text += "\n";
    for (size_t i = 0; i < row.size(); ++i) text += (i ? "|" : "") + row[i];
  }
  return text;
}

// The error of a text expected to fail, "<no error>" when it ran.
inline std::string PgError(const std::string& database, const std::string& sql) {
  const SqlRows rows = PgQuery(database, sql);
  return rows.ok ? "<no error>" : rows.error;
}

inline bool PgDatabaseExists(const std::string& name) {
  const SqlRows rows =
      PgQuery("postgres", "SELECT 1 FROM pg_database WHERE datname=" + vkPgDb::ToQuottedAndEscapedString(name));
  return rows.ok && rows.rows.size() == 1;
}

}  // namespace zqtest
