/*
 * Compares two parameter sets field by field, password and time-out included; a field added to the
 * class must be added here too.
 */
#include "vkpg/vkPostgreConnectionParameters.h"

namespace vkPgDb {

bool vkPostgreConnectionParameters::operator==(const vkPostgreConnectionParameters& other) const {
  return mDatabaseName == other.mDatabaseName && mLogin == other.mLogin && mPassword == other.mPassword &&
         mHost == other.mHost && mPort == other.mPort && mApplicationName == other.mApplicationName &&
         mConnectTimeoutSeconds == other.mConnectTimeoutSeconds;
}

}  // namespace vkPgDb
