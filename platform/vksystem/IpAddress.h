#pragma once

#include <sys/socket.h>

#include <string>

#include "vksystem/vkExport.h"

namespace vk {

// One IPv4 or IPv6 address with a port, as a socket address. Copyable value.
class VK_API IpAddress {
 public:
  IpAddress();
  // A numeric address text ("127.0.0.1", "::1"); anything else leaves it invalid.
  explicit IpAddress(const std::string& numeric, unsigned short port = 0);

  // Address kinds of getType and fromStringAddress.
  enum Type { AnyType = 0, IPv4 = 1, IPv6 = 2 };

  bool isValid() const { return mLength != 0; }
  // IPv4, IPv6, or AnyType (0) while invalid.
  int getType() const;
  // Parses a numeric address text of the kind `type` asks for (AnyType: either);
  // the port is kept. False, the address invalid, for any other text.
  bool fromStringAddress(const std::string& text, int type);
  int getFamily() const;
  // The numeric text of the address, empty when invalid.
  std::string getAddressAsString() const;
  const sockaddr* getSockaddr() const { return reinterpret_cast<const sockaddr*>(&mAddress); }
  socklen_t getSockaddrLen() const { return mLength; }

  // Wraps a socket address given by the resolver; false when its family is not IP.
  bool setSockaddr(const sockaddr* address, socklen_t length);

 private:
  sockaddr_storage mAddress;
  socklen_t mLength;
};

}  // namespace vk
