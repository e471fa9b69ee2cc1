#pragma once

// What the kernel says about the network at one moment, reduced to what decides whether a usable
// path exists: the links and the routes of the main routing table. Plain values; any thread.

#include <optional>
#include <string>
#include <vector>

namespace korvel {

struct NetworkLink {
    int index = 0;
    std::string name;
    bool up = false;        // administratively up (IFF_UP)
    bool running = false;   // carrier present (IFF_RUNNING)
    bool loopback = false;  // IFF_LOOPBACK
};

struct NetworkRoute {
    bool ipv6 = false;
    int destinationPrefixLength = 0;    // 0 for a default route
    std::optional<int> outputInterface;  // RTA_OIF; none for a route without one
};

struct NetworkPathSnapshot {
    std::vector<NetworkLink> links;
    std::vector<NetworkRoute> routes;
};

// Usable when a default route (IPv4 or IPv6) leaves through a link that is up and running and
// is not the loopback.
bool isUsableNetworkPath(const NetworkPathSnapshot& snapshot);

}  // namespace korvel
