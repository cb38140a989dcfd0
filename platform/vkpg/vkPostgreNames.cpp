#include "vkpg/vkPostgreNames.h"

#include "vksystem/vkLogObject.h"

namespace vkPgDb {

namespace {

// The server's NAMEDATALEN less its terminating NUL.
const std::size_t kMaxNameBytes = 63;

}  // namespace

bool WholeNameOrLog(const char* kind, const std::string& name) {
  if (name.size() <= kMaxNameBytes && name.find('\0') == std::string::npos) return true;
  vk::vkCritical() << kind << " name refused (over 63 bytes or holding a NUL) : " << name.c_str();
  return false;
}

}  // namespace vkPgDb
