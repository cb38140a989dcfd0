/*
 * Stores and hands back the two settings; the getters return references into the object, so they
 * show later setter calls and must not outlive it.
 */
#include "vkmigration/MigrationParameters.h"

namespace zq {
namespace migration {

void MigrationParameters::setPgConnectionParameters(const vkPgDb::vkPostgreConnectionParameters& parameters) {
  mPgParameters = parameters;
}

const vkPgDb::vkPostgreConnectionParameters& MigrationParameters::getPgConnectionParameters() const {
  return mPgParameters;
}

void MigrationParameters::setDatabaseName(const std::string& name) { mDatabaseName = name; }

const std::string& MigrationParameters::getDatabaseName() const { return mDatabaseName; }

}  // namespace migration
}  // namespace zq
