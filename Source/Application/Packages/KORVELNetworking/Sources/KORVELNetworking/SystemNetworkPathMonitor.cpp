// The system's network path monitor over rtnetlink. A thread of its own listens for link and
// route notifications (IPv4 and IPv6); at start and after every burst of notifications it dumps
// the links and routes over a second socket and reports the classification when it changed.

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "KORVELNetworking/NetworkPathMonitor.h"
#include "KORVELNetworking/NetworkPathSnapshot.h"

namespace korvel {

namespace {

// Notifications arriving within this time of one another are answered with one dump.
constexpr int settleMilliseconds = 100;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

int openRoutingSocket(unsigned groups) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void readLink(const nlmsghdr* header, NetworkPathSnapshot& snapshot) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    NetworkLink link;
    link.index = info->ifi_index;
    link.up = (info->ifi_flags & IFF_UP) != 0;
    link.running = (info->ifi_flags & IFF_RUNNING) != 0;
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    int length = static_cast<int>(IFLA_PAYLOAD(header));
    for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_IFNAME) {
            const char* name = static_cast<const char*>(RTA_DATA(attribute));
            link.name.assign(name, ::strnlen(name, RTA_PAYLOAD(attribute)));
        }
    }
    snapshot.links.push_back(std::move(link));
}

void readRoute(const nlmsghdr* header, NetworkPathSnapshot& snapshot) {
    const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (message->rtm_family != AF_INET && message->rtm_family != AF_INET6) return;
    // Local and broadcast routes, and unreachable or blackhole defaults, lead nowhere.
    if (message->rtm_type != RTN_UNICAST) return;
    unsigned table = message->rtm_table;
    std::optional<int> outputInterface;
    std::vector<int> nextHops;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(message); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::uint32_t value = 0;
            std::memcpy(&value, RTA_DATA(attribute), sizeof value);
            table = value;
        } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
            int value = 0;
            std::memcpy(&value, RTA_DATA(attribute), sizeof value);
            outputInterface = value;
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            auto remaining = static_cast<int>(RTA_PAYLOAD(attribute));
            const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
            while (remaining >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                   static_cast<int>(hop->rtnh_len) <= remaining) {
                nextHops.push_back(hop->rtnh_ifindex);
                remaining -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                hop = RTNH_NEXT(hop);
            }
        }
    }
    if (table == RT_TABLE_LOCAL) return;
    NetworkRoute route;
    route.ipv6 = message->rtm_family == AF_INET6;
    route.destinationPrefixLength = message->rtm_dst_len;
    if (outputInterface || nextHops.empty()) {
        route.outputInterface = outputInterface;
        snapshot.routes.push_back(route);
    }
    for (const int hop : nextHops) {
        route.outputInterface = hop;
        snapshot.routes.push_back(route);
    }
}

// Asks for every entry of `type` and reads the answer into `snapshot`; false on any failure.
bool dump(int fd, std::uint16_t type, NetworkPathSnapshot& snapshot) {
    struct {
        nlmsghdr header;
        rtmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = type;
    request.body.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        unsigned int length = static_cast<unsigned int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != type) continue;
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_type == RTM_NEWLINK) readLink(header, snapshot);
            if (header->nlmsg_type == RTM_NEWROUTE) readRoute(header, snapshot);
        }
    }
}

std::optional<NetworkPathSnapshot> currentSnapshot() {
    Socket socket(openRoutingSocket(0));
    if (socket.fd() < 0) return std::nullopt;
    timeval timeout{2, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    NetworkPathSnapshot snapshot;
    if (!dump(socket.fd(), RTM_GETLINK, snapshot) || !dump(socket.fd(), RTM_GETROUTE, snapshot)) return std::nullopt;
    return snapshot;
}

class SystemNetworkPathMonitor final : public NetworkPathMonitor {
public:
    explicit SystemNetworkPathMonitor(Executor& mainExecutor) : main_(mainExecutor) {}
    ~SystemNetworkPathMonitor() override { stop(); }

    void start(Handler handler) override {
        if (thread_.joinable() || stopped_) return;
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            // Without a way to wake the thread it could never be stopped: no thread, and the
            // path counts as usable (see run).
            wake_[0] = wake_[1] = -1;
            deliver(handler, true);
            return;
        }
        thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
    }

    void stop() override {
        delivering_->store(false);
        stopped_ = true;
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

private:
    void run(const Handler& handler) {
        Socket events(openRoutingSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE));
        if (events.fd() < 0) {
            // When the kernel cannot be asked at all, the path counts as usable: downloads then
            // meet the real network and fail as network errors instead of waiting for ever.
            deliver(handler, true);
            waitForStop(-1);
            return;
        }
        std::optional<bool> reported;
        for (;;) {
            // A dump that fails keeps the last result (usable before the first).
            const auto snapshot = currentSnapshot();
            const bool usable = snapshot ? isUsableNetworkPath(*snapshot) : reported.value_or(true);
            if (reported != usable) {
                reported = usable;
                deliver(handler, usable);
            }
            if (!waitForNotification(events.fd())) return;
        }
    }

    void deliver(const Handler& handler, bool usable) {
        main_.post([handler, usable, delivering = delivering_] {
            if (delivering->load()) handler(usable);
        });
    }

    // True after a notification (the burst drained), false when stopped.
    bool waitForNotification(int fd) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(watched, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (watched[1].revents & POLLIN) != 0 || stopped_) return false;
            if ((watched[0].revents & (POLLIN | POLLERR)) != 0) break;
        }
        // Let the burst settle, then drop what arrived; the next dump reads the result.
        if (!waitForStop(settleMilliseconds)) return false;
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // ENOBUFS: notifications were lost; the dump that follows reads the result anyway.
            if (got > 0 || (got < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
            return true;
        }
    }

    // False when stopped within `milliseconds` (-1: no limit).
    bool waitForStop(int milliseconds) {
        pollfd wake{wake_[0], POLLIN, 0};
        while (::poll(&wake, 1, milliseconds) < 0 && errno == EINTR) {
        }
        return (wake.revents & POLLIN) == 0 && !stopped_;
    }

    Executor& main_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopped_{false};
    std::shared_ptr<std::atomic<bool>> delivering_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

std::unique_ptr<NetworkPathMonitor> makeSystemNetworkPathMonitor(Executor& mainExecutor) {
    return std::make_unique<SystemNetworkPathMonitor>(mainExecutor);
}

}  // namespace korvel
