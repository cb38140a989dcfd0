#include "vkmigration/MigrationManager.h"

namespace zq {
namespace migration {

void MigrationManager::setResult(const std::string& databaseName, int result) { mResults[databaseName] = result; }

void MigrationManager::setDefaultResult(int result) { mDefaultResult = result; }

int MigrationManager::migrateDataGroup(int dataGroup, const MigrationParameters& parameters, const bool* cancel) {
  Call call;
  call.dataGroup = dataGroup;
  call.parameters = parameters;
  call.cancelFlagGiven = cancel != nullptr;
  call.cancelled = cancel != nullptr && *cancel;
  mCalls.push_back(call);
  const auto scripted = mResults.find(parameters.getDatabaseName());
  return scripted != mResults.end() ? scripted->second : mDefaultResult;
}

const std::vector<MigrationManager::Call>& MigrationManager::getCalls() const { return mCalls; }

void MigrationManager::clearCalls() { mCalls.clear(); }

}  // namespace migration
}  // namespace zq
