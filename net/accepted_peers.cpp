// The program's own accept and accept4, in front of the C library's: ZeroMQ's listener calls them
// from its I/O thread; each passes the call on and, once asked to, keeps the peer's address under
// the descriptor it returned. Several connections may have had one descriptor before the agent
// looks (each closed before the next), so a descriptor keeps its peers in the order accepted.
#include "net/accepted_peers.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace zuka::net {
namespace {

constexpr size_t kKept = 4096;  // peers kept at most; the oldest go first

std::atomic<bool> g_keep{false};
std::mutex g_m;
std::map<int, std::deque<std::string>> g_peers;  // under g_m
std::deque<int> g_order;                         // under g_m: descriptors, oldest first

std::string text_of(const sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                  sizeof text);
    return text;
}

void keep(int fd, const sockaddr* a) {
    std::string text = text_of(a);
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(g_m);
    if (g_order.size() >= kKept) {
        auto it = g_peers.find(g_order.front());
        if (it != g_peers.end() && !it->second.empty()) it->second.pop_front();
        if (it != g_peers.end() && it->second.empty()) g_peers.erase(it);
        g_order.pop_front();
    }
    g_peers[fd].push_back(std::move(text));
    g_order.push_back(fd);
}

template <typename Call>
int accepted(sockaddr* addr, socklen_t* len, Call&& call) {
    if (!g_keep.load(std::memory_order_relaxed)) return call(addr, len);
    sockaddr_storage own{};
    socklen_t own_len = sizeof own;
    sockaddr* a = addr != nullptr && len != nullptr ? addr : reinterpret_cast<sockaddr*>(&own);
    socklen_t* l = addr != nullptr && len != nullptr ? len : &own_len;
    const int fd = call(a, l);
    if (fd >= 0 && *l >= sizeof(sa_family_t)) keep(fd, a);
    return fd;
}

}  // namespace

void keep_accepted_peers() {
    g_keep.store(true, std::memory_order_relaxed);
}

std::string take_accepted_peer(int fd) {
    std::lock_guard<std::mutex> lock(g_m);
    auto it = g_peers.find(fd);
    if (it == g_peers.end() || it->second.empty()) return "";
    std::string peer = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) g_peers.erase(it);
    for (auto o = g_order.begin(); o != g_order.end(); ++o) {
        if (*o == fd) {
            g_order.erase(o);
            break;
        }
    }
    return peer;
}

}  // namespace zuka::net

extern "C" {

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
    static const auto next = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    return zuka::net::accepted(addr, len, [&](sockaddr* a, socklen_t* l) {
        return next != nullptr ? next(fd, a, l, flags) : -1;
    });
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
    using Accept = int (*)(int, sockaddr*, socklen_t*);
    static const auto next = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
    return zuka::net::accepted(addr, len, [&](sockaddr* a, socklen_t* l) {
        return next != nullptr ? next(fd, a, l) : -1;
    });
}

}  // extern "C"
