/*
 * Joins routes to links by interface index and stops at the first match; with either list empty
 * the answer is false.
 */
#include "KORVELNetworking/NetworkPathSnapshot.h"

#include <algorithm>

namespace korvel {

bool isUsableNetworkPath(const NetworkPathSnapshot& snapshot) {
    return std::any_of(snapshot.routes.begin(), snapshot.routes.end(), [&](const NetworkRoute& route) {
        // Rejecting a route without an interface here keeps the dereference below valid.
        if (route.destinationPrefixLength != 0 || !route.outputInterface) return false;
        return std::any_of(snapshot.links.begin(), snapshot.links.end(), [&](const NetworkLink& link) {
            return link.index == *route.outputInterface && link.up && link.running && !link.loopback;
        });
    });
}

}  // namespace korvel
