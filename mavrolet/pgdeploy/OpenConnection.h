#pragma once

#include "vkpg/vkPostgreConnection.h"

namespace zq {
namespace deployment {

// Opens the connection with its parameters; when it does not open, logs critical
// "Fail to open postgres connection " + the connection's error text and returns false.
bool OpenConnectionOrLog(vkPgDb::vkPostgreConnection& connection);

}  // namespace deployment
}  // namespace zq
