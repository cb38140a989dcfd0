/*
 * Holds an IPv4 or IPv6 socket address in a sockaddr_storage, with a length that doubles as the
 * validity mark: 0 means invalid. Texts are parsed with inet_pton, first as IPv4 and then as IPv6,
 * and every valid address is stored through setSockaddr.
 */
#include "vksystem/IpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vk {

IpAddress::IpAddress() : mAddress(), mLength(0) {}

// Delegates to the default constructor, so a text that neither parse accepts, a host name for
// instance, leaves the address invalid. `port` is in host byte order and is converted for storage.
IpAddress::IpAddress(const std::string& numeric, unsigned short port) : IpAddress() {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, numeric.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    setSockaddr(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    return;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, numeric.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    setSockaddr(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  }
}

int IpAddress::getType() const {
  const int family = getFamily();
  return family == AF_INET ? IPv4 : family == AF_INET6 ? IPv6 : AnyType;
}

bool IpAddress::fromStringAddress(const std::string& text, int type) {
  // The port lies at the same offset in sockaddr_in and sockaddr_in6, so this cast reads it for
  // both families. It must be read before the assignment replaces the address.
  const unsigned short port = mLength ? ntohs(reinterpret_cast<const sockaddr_in*>(&mAddress)->sin_port) : 0;
  *this = IpAddress(text, port);
  // With type IPv4, the text "::1" parses but has the wrong kind, so it is dropped again, together
  // with the port.
  if (type != AnyType && getType() != type) *this = IpAddress();
  return isValid();
}

int IpAddress::getFamily() const { return mLength ? mAddress.ss_family : AF_UNSPEC; }

std::string IpAddress::getAddressAsString() const {
  // The size fits the longer IPv6 form, and the zero fill gives an empty text for an invalid
  // address.
  char text[INET6_ADDRSTRLEN] = {0};
  if (getFamily() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&mAddress)->sin_addr, text, sizeof text);
  } else if (getFamily() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&mAddress)->sin6_addr, text, sizeof text);
  }
  return text;
}

bool IpAddress::setSockaddr(const sockaddr* address, socklen_t length) {
  // The old address is cleared before any check, so a refused one leaves this object invalid
  // rather than unchanged.
  mAddress = sockaddr_storage();
  mLength = 0;
  if (!address) return false;
  // The length is checked before the copy, so a truncated structure is not read past its end.
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    std::memcpy(&mAddress, address, sizeof(sockaddr_in));
    mLength = sizeof(sockaddr_in);
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    std::memcpy(&mAddress, address, sizeof(sockaddr_in6));
    mLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace vk
