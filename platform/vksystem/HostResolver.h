#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "vksystem/IpAddress.h"

namespace vk {

// Resolves a host name or numeric address to its stream addresses, each carrying
// the port, in the system resolver's order without repeats. False, with the list
// empty, when the host is empty or does not resolve. Blocks until the resolver
// answers; any thread.
bool ResolveHostName(const std::string& host, uint16_t port, std::list<IpAddress>& addresses);

}  // namespace vk
