/*
 * Runs one statement through a query object that lives only for the call, and copies its rows and
 * error texts into a plain result. A text without parameters goes out as a simple query; otherwise
 * the types are declared first, then the values are set, then the statement is executed.
 */
#include "vkpg/vkPostgreStatement.h"

#include "vkpg/vkPostgreInternal.h"
#include "vkpg/vkPostgreSynchronousBinaryQuery.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"
#include "vksystem/vkStringUtils.h"

namespace vkPgDb {

namespace {

vkPostgreStatementResult Outcome(bool ok, const vkPostgreQueryInterface& query) {
  vkPostgreStatementResult outcome;
  outcome.ok = ok;
  outcome.rows = query.getResult();
  outcome.error = query.getLastErrorMsg();
  outcome.primaryError = query.getLastErrorPrimaryMsg();
  outcome.sqlState = query.getLastErrorSqlState();
  return outcome;
}

}  // namespace

vkPostgreStatementResult ExecStatement(vkPostgreConnection& connection, const std::string& sql,
                                       const std::vector<vkPostgreParameter>& parameters) {
  if (parameters.empty()) {
    vkPostgreSynchronousGenericQuery query(connection);
    const bool ok = query.execSynchronous(sql);
    return Outcome(ok, query);
  }

  std::vector<vkPostgreParamType> types;
  types.reserve(parameters.size());
  for (const vkPostgreParameter& parameter : parameters) types.push_back(parameter.getType());
  vkPostgreSynchronousBinaryQuery query(connection);
  query.setStatement(sql, types);
  for (size_t i = 0; i < parameters.size(); ++i) {
    // The types were taken from these same parameters and the numbers run from 1, so only the
    // length of a value can make this fail.
    if (!query.setParameter(int(i + 1), parameters[i])) {
      // Nothing was sent, so the server knows of no error; the connection has to be told, or an
      // open vkPostgreTransaction could still commit.
      NoteFailedStatement(connection);
      vkPostgreStatementResult refused;
      refused.error = "parameter $" + vk::vkStringUtils::fromInt(int(i + 1), 1) +
                      " is longer than PostgreSQL can receive";
      refused.primaryError = refused.error;
      return refused;
    }
  }
  const bool ok = query.exec();
  return Outcome(ok, query);
}

}  // namespace vkPgDb
