#pragma once

#include "kestrune/directory/DirectoryProtocol.h"

namespace zq::client {

// Hears the outcomes of one Directory connection. The callbacks run inside the
// connection's operations, on the thread that drives it; while they run the
// connection refuses every change of state, so a callback may read its accessors
// but must not call its other operations. The result lives for the call only.
class DirectoryClientListener {
 public:
  virtual ~DirectoryClientListener() {}
  // Connect attempt and handshake; code 0: ready for requests.
  virtual void onConnectionResult(const DirectoryResult& result) = 0;
  virtual void onProxyAuthorizationResult(const DirectoryResult& result) = 0;
  virtual void onEventResult(const DirectoryResult& result) = 0;
  // The connection was lost while it was ready.
  virtual void onDisconnected() = 0;
};

}  // namespace zq::client
