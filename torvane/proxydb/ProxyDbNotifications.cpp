/*
 * Gathers the notifications of one PostgreSQL channel as bits that callers poll. The callback only
 * adds to changedFlags; clearAndUpdateNotificationFlags moves those bits into notificationFlags,
 * where isNotificationFlagSet reads them and marks them consumed. A bit therefore survives further
 * updates until it has been asked for.
 */
#include <cstring>

#include "torvane/proxydb/ProxyDb.h"
#include "vkpg/vkPostgreConnection.h"
#include "vksystem/vkLogObject.h"

namespace zq {
namespace proxy {

namespace {

const char kChannel[] = "ProxyDbChangeChannel";

struct PayloadBit {
  const char* payload;
  int bit;
};

// Payloads of the schema's rules and trigger; compared whole and case-sensitively.
const PayloadBit kPayloadBits[] = {
    {"I_Src", SourcesChanged}, {"D_Src", SourcesChanged},    {"U_Src", SourcesChanged},
    {"I_Evt", EventPosted},    {"D_Bui", BuildDeleted},      {"I_Dir", DirectoryUrlAdded},
    {"I_Bui", BuildInserted},  {"U_Bui", BuildUpdated},
};

}  // namespace

// The connection receives this as a plain pointer, so unregisterCallbacks must run before the
// object is destroyed.
void ProxyDb::registerCallbacks() {
  if (connection) connection->registerNotifyCallback(kChannel, &ProxyDb::PgNotifyCallback, this);
}

void ProxyDb::unregisterCallbacks() {
  if (connection) connection->unregisterNotifyCallback(kChannel, &ProxyDb::PgNotifyCallback);
}

void ProxyDb::PgNotifyCallback(const char* channel, const char* payload, void* user) {
  if (!channel || std::strcmp(channel, kChannel) != 0) {
    vk::vkDebug(nullptr) << "Unknown notification channel : " << channel;
    return;
  }
  ProxyDb* self = static_cast<ProxyDb*>(user);
  for (const PayloadBit& entry : kPayloadBits) {
    if (payload && std::strcmp(payload, entry.payload) == 0) {
      if (self) self->changedFlags |= entry.bit;
      return;
    }
  }
  vk::vkCritical() << "Unknown notification argument (" << payload << ") for channel " << channel;
}

void ProxyDb::setDbHasChangedFlag(int bits) { changedFlags |= bits; }

void ProxyDb::clearAndUpdateNotificationFlags() {
  if (!connection) return;
  connection->checkForNotify();
  // With notificationFlags 3, consumedFlags 1 and changedFlags 4 the result is (3 & ~1) | 4 = 6. A
  // bit both consumed and raised again stays set.
  notificationFlags = (notificationFlags & ~consumedFlags) | changedFlags;
  consumedFlags = 0;
  changedFlags = 0;
}

// Consumed bits drop at the next update, so asking again before it gives the same answer.
bool ProxyDb::isNotificationFlagSet(int bits) {
  consumedFlags |= bits;
  return (notificationFlags & bits) != 0;
}

}  // namespace proxy
}  // namespace zq
