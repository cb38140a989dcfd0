#pragma once

#include <map>
#include <string>
#include <vector>

#include "vkmigration/MigrationManager.h"
#include "vkmigration/MigrationParameters.h"
#include "vksystem/vkCancelFlag.h"

namespace zqtest {

// A migration manager that migrates nothing: it records every call and answers
// with the result scripted for the database's name, so that callers can be checked
// for what they ask, in which order, and how they react to each result.
class RecordingMigrationManager : public zq::migration::MigrationManager {
 public:
  struct Call {
    int dataGroup = 0;
    zq::migration::MigrationParameters parameters;  // as given, copied
    bool cancelFlagGiven = false;
    bool cancelled = false;  // what the flag held, when given
  };

  // The result of every later call for that database name; 1 unless scripted.
  void setResult(const std::string& databaseName, int result) { mResults[databaseName] = result; }

  int migrateDataGroup(int dataGroup, const zq::migration::MigrationParameters& parameters,
                       const bool* cancel) override {
    Call call;
    call.dataGroup = dataGroup;
    call.parameters = parameters;
    call.cancelFlagGiven = cancel != nullptr;
    call.cancelled = vk::IsCancelled(cancel);
    mCalls.push_back(call);
    const auto scripted = mResults.find(parameters.getDatabaseName());
    return scripted != mResults.end() ? scripted->second : 1;
  }

  // The calls so far, oldest first.
  const std::vector<Call>& getCalls() const { return mCalls; }

 private:
  std::map<std::string, int> mResults;
  std::vector<Call> mCalls;
};

}  // namespace zqtest
