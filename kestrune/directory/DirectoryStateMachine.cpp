/*
 * Drives the life of a Directory connection: events enter transition, which picks the next state,
 * tells the listeners where needed and stores the state last. The handlers of result messages
 * parse the body, refuse it if it is malformed or has bytes left over, and pass the result on as
 * an event. The notifying flag ties the parts together, since while listeners are being called no
 * further transition is taken and the fire methods stay silent.
 */
#include "kestrune/directory/DirectoryConnection.h"

namespace zq::client {

// Works on a copy, so a listener that adds or removes listeners does not disturb the loop. One
// removed during the round is still called if its turn is yet to come, so it must live until the
// round ends.
template <class Call>
void DirectoryConnection::broadcast(Call call) {
  // The list as it stood when the notification began.
  const std::vector<DirectoryClientListener*> current = listeners;
  notifying = true;
  for (DirectoryClientListener* listener : current) call(listener);
  notifying = false;
}

void DirectoryConnection::notifyConnectionResult(const DirectoryResult& result) {
  broadcast([&](DirectoryClientListener* listener) { listener->onConnectionResult(result); });
}

void DirectoryConnection::notifyDisconnected() {
  broadcast([](DirectoryClientListener* listener) { listener->onDisconnected(); });
}

// Unlike notifyConnectionResult, this drops the call when a broadcast is already running; nothing
// is queued for later.
void DirectoryConnection::fireConnectionResult(const DirectoryResult& result) {
  if (!notifying) notifyConnectionResult(result);
}

void DirectoryConnection::fireDisconnected() {
  if (!notifying) notifyDisconnected();
}

void DirectoryConnection::fireProxyAuthorizationResult(const DirectoryResult& result) {
  if (notifying) return;
  broadcast([&](DirectoryClientListener* listener) { listener->onProxyAuthorizationResult(result); });
}

void DirectoryConnection::fireEventResult(const DirectoryResult& result) {
  if (notifying) return;
  broadcast([&](DirectoryClientListener* listener) { listener->onEventResult(result); });
}

bool DirectoryConnection::transition(DirectoryConnectionEvent event, const DirectoryResult& result) {
  // This refuses even ConnectionLost, so an event raised from inside a listener changes nothing
  // and the outer call's state stands.
  if (notifying) return false;
  DirectoryConnectionState next = state;
  bool accepted = false;
  switch (state) {
    case Disconnected:
      if (event == ConnectRequested) {
        next = Connecting;
        accepted = true;
      } else if (event == ConnectionLost) {
        accepted = true;
      }
      break;
    case Connecting:
      if (event == SocketWritable) {
        // A handshake that cannot be sent falls back to Disconnected without a listener call from
        // here, and transition returns false.
        accepted = sendHandshake();
        next = accepted ? HandshakeSent : Disconnected;
      } else if (event == ConnectionLost) {
        next = Disconnected;
        accepted = true;
      }
      break;
    case Ready:
      if (event == ProxyAuthorizationRequested) {
        next = ProxyAuthorizationPending;
        accepted = true;
      } else if (event == EventRequested) {
        next = EventPending;
        accepted = true;
      } else if (event == ConnectionLost) {
        notifyDisconnected();
        next = Disconnected;
        accepted = true;
      }
      break;
    case HandshakeSent:
      if (event == HandshakeAccepted) {
        notifyConnectionResult(result);
        next = Ready;
        accepted = true;
      } else if (event == ConnectionLost) {
        // Before the handshake is accepted, a loss is reported as a failed connection result, not
        // through onDisconnected.
        notifyConnectionResult(result);
        next = Disconnected;
        accepted = true;
      }
      break;
    case ProxyAuthorizationPending:
      if (event == ProxyAuthorizationReplyReceived || event == ProxyAuthorizationAnswerReceived) {
        fireProxyAuthorizationResult(result);
        next = Ready;
        accepted = true;
      }
      break;
    case EventPending:
      if (event == DirectoryEventReplyReceived || event == DirectoryEventAnswerReceived) {
        fireEventResult(result);
        next = Ready;
        accepted = true;
      }
      break;
  }
  // A lost connection is lost whatever the table says.
  if (event == ConnectionLost) next = Disconnected;
  // In the two pending states a loss reaches this point with accepted still false: the state
  // becomes Disconnected, yet no listener is told and false is returned.
  state = next;
  return accepted;
}

bool DirectoryConnection::onResultMessage(DirectoryConnection* self, const uint8_t* body, uint32_t length,
                                          DirectoryConnectionEvent event) {
  DirectoryResult result;
  if (!readDirectoryResult(result, body, length) || length != 0) return false;
  return self->transition(event, result);
}

bool DirectoryConnection::onProxyAuthorizationAnswer(DirectoryConnection* self, const uint8_t* body,
                                                     uint32_t length) {
  return onResultMessage(self, body, length, ProxyAuthorizationAnswerReceived);
}

bool DirectoryConnection::onProxyAuthorizationReply(DirectoryConnection* self, const uint8_t* body, uint32_t length) {
  return onResultMessage(self, body, length, ProxyAuthorizationReplyReceived);
}

bool DirectoryConnection::onDirectoryEventAnswer(DirectoryConnection* self, const uint8_t* body, uint32_t length) {
  return onResultMessage(self, body, length, DirectoryEventAnswerReceived);
}

bool DirectoryConnection::onDirectoryEventReply(DirectoryConnection* self, const uint8_t* body, uint32_t length) {
  return onResultMessage(self, body, length, DirectoryEventReplyReceived);
}

bool DirectoryConnection::onHandshakeAnswer(DirectoryConnection* self, const uint8_t* body, uint32_t length) {
  uint32_t code = 0;
  if (!readErrorCode(code, body, length)) return false;
  std::string message;
  const uint32_t used = readString(body, length, message);
  if (!used || used != length) return false;
  // A refused handshake takes the ConnectionLost path, so in HandshakeSent the listeners get the
  // received code and message.
  if (code == EC_Ok) return self->transition(HandshakeAccepted, DirectoryResult(code, message));
  return self->transition(ConnectionLost, DirectoryResult(code, message));
}

// Checks a notice for form and discards its content; the state is untouched.
bool DirectoryConnection::onNotice(DirectoryConnection*, const uint8_t* body, uint32_t length) {
  DirectoryResult ignored;
  return readDirectoryResult(ignored, body, length) && length == 0;
}

bool DirectoryConnection::refuseMessage(DirectoryConnection*, const uint8_t*, uint32_t) { return false; }

}  // namespace zq::client
