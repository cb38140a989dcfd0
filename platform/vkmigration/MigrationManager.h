#pragma once

#include <map>
#include <string>
#include <vector>

#include "vkmigration/MigrationParameters.h"
#include "vksystem/vkExport.h"

namespace zq {
namespace migration {

// Stand-in for the migration library's manager, which migrates one data group of
// one database. This one migrates nothing: it records every call and answers with
// the result scripted for the database's name, so that callers can be checked for
// what they ask, in which order, and how they react to each result.
//
// Results: 1 (migrated) and 2 (already current) are successes; any other value is
// a failure. One thread at a time.
class VK_API MigrationManager {
 public:
  // Data groups the callers in this code base use.
  enum : int {
    AssetDbDesignGroup = 6,
    ProjectDbDesignGroup = 9,
  };

  struct Call {
    int dataGroup = 0;
    MigrationParameters parameters;  // as given, copied
    bool cancelFlagGiven = false;
    bool cancelled = false;  // what the flag held, when given
  };

  // Every database answers 1 unless scripted otherwise.
  MigrationManager() = default;

  // The result of every later call for that database name.
  void setResult(const std::string& databaseName, int result);
  // The result for names without a script of their own.
  void setDefaultResult(int result);

  // Records the call and returns the scripted result.
  int migrateDataGroup(int dataGroup, const MigrationParameters& parameters, const bool* cancel);

  // The calls so far, oldest first.
  const std::vector<Call>& getCalls() const;
  void clearCalls();

 private:
  std::map<std::string, int> mResults;
  int mDefaultResult = 1;
  std::vector<Call> mCalls;
};

}  // namespace migration
}  // namespace zq
