/*
 * Asks getaddrinfo for the addresses of a host and copies each distinct IP address, with its port,
 * into the caller's list.
 */
#include "vksystem/HostResolver.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace vk {

bool ResolveHostName(const std::string& host, uint16_t port, std::list<IpAddress>& addresses) {
  addresses.clear();
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    IpAddress address;
    if (!address.setSockaddr(entry->ai_addr, entry->ai_addrlen)) continue;
    bool seen = false;
    for (const IpAddress& known : addresses) {
      // Lengths are compared first, so memcmp runs only over two addresses of equal size.
      seen = seen || (known.getSockaddrLen() == address.getSockaddrLen() &&
                      std::memcmp(known.getSockaddr(), address.getSockaddr(), address.getSockaddrLen()) == 0);
    }
    if (!seen) addresses.push_back(address);
  }
  // The list holds copies, so the resolver's chain can be released here.
  freeaddrinfo(found);
  return !addresses.empty();
}

}  // namespace vk
