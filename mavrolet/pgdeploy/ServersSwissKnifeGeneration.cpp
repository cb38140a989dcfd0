// Generation databases: where the generation engine lays out a build.

#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace deployment {

namespace {

// In this order: the second script's box extension is only called at run time by
// the first one's functions.
const char* const kGenerationScripts[] = {
    ":/tessaryn/pg_tessaryn_initgeneration.sql",
    ":/server/pg_generation_init.sql",
    ":/server/pg_project_generation_db_version_init.sql",
};

}  // namespace

bool ServersSwissKnife::createGenerationDb(const vkPgDb::vkPostgreConnectionParameters& parameters) {
  if (!createPgDb(parameters)) {
    vk::vkCritical() << "createGenerationDb : failed to create the db " << parameters.getDatabaseName();
    return false;
  }
  for (const char* script : kGenerationScripts) {
    if (!runPgScript(parameters, script)) {
      dropPgDb(parameters);
      return false;
    }
  }
  return true;
}

}  // namespace deployment
}  // namespace zq
