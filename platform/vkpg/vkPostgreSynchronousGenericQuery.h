#pragma once

#include "vkpg/vkPostgreQueryInterface.h"

namespace vkPgDb {

// A text of one or several SQL statements run as one simple query
// (execSynchronous), for scripts and statements built with the quoting helpers of
// vkPostgreQuoting.h. Rules of vkPostgreQueryInterface.
class vkPostgreSynchronousGenericQuery : public vkPostgreQueryInterface {
 public:
  explicit vkPostgreSynchronousGenericQuery(vkPostgreConnection& connection) : vkPostgreQueryInterface(connection) {}
};

}  // namespace vkPgDb
