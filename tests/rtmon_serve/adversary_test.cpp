// rtmon serve against peers that hold its connections without using them: connections that stay
// idle, requests sent in part, page streams that are never read, and a peer beyond its share of
// connections. Whatever they hold, the console answers everyone else at once, and each of their
// connections meets its time-out or its cap.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "serve_fixture.h"

namespace rtmon_serve_test {
namespace {

using Clock = std::chrono::steady_clock;

// The console's share for one peer: connections from one address at once.
constexpr int kPeerCap = 256;
// Whatever the adversaries hold, everyone else is answered within this.
constexpr int kAnswerMs = 2000;

long ms_since(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A connection to the console from the loopback address `from` (each address is a peer of its
// own) with a receive buffer of `rcvbuf` bytes (0: the system's), that sends `sends`; -1 when
// it cannot.
int connect_from(const char* from, int port, int rcvbuf, const std::string& sends) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        write(fd, sends.data(), sends.size()) != static_cast<ssize_t>(sends.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the console ended the connection (closed or reset it) by `until`. What it sent first
// is read into *got; with got null nothing is read, as by a peer that never reads.
bool ended_by(int fd, Clock::time_point until, std::string* got) {
    for (;;) {
        const long left = -ms_since(until);
        if (left < 0) return false;
        pollfd p{fd, static_cast<short>(POLLRDHUP | (got != nullptr ? POLLIN : 0)), 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) return true;
        if (got == nullptr) return (p.revents & POLLRDHUP) != 0;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got->append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

class ServeAdversaries : public Served {
  public:
    int port() const { return port_; }
    int pages() { return get_json("/api/target").value("pages", -1); }
    // A new page's first questions are answered within kAnswerMs each: the target, a change,
    // and the first samples of a stream of its own.
    ::testing::AssertionResult answers_at_once() {
        for (int i = 0; i < 3; ++i) {
            httplib::Client cli("127.0.0.1", port_);
            cli.set_connection_timeout(kAnswerMs / 1000, 0);
            cli.set_read_timeout(kAnswerMs / 1000, 0);
            auto t0 = Clock::now();
            auto r = cli.Get("/api/target");
            if (!r || r->status != 200 || ms_since(t0) > kAnswerMs)
                return ::testing::AssertionFailure()
                       << "/api/target: no answer within " << kAnswerMs << " ms";
            if (json::parse(r->body, nullptr, false).value("model", "") != "timing")
                return ::testing::AssertionFailure() << "/api/target answered " << r->body;
            t0 = Clock::now();
            r = cli.Post("/api/param", "{\"index\": 0, \"value\": " + std::to_string(i + 2) + "}",
                         "application/json");
            if (!r || r->status != 200 || ms_since(t0) > kAnswerMs)
                return ::testing::AssertionFailure() << "/api/param: no change within " << kAnswerMs
                                                     << " ms" << (r ? ": " + r->body : "");
        }
        httplib::Client page("127.0.0.1", port_);
        page.set_connection_timeout(kAnswerMs / 1000, 0);
        page.set_read_timeout(kAnswerMs / 1000, 0);
        std::string got;
        const auto t0 = Clock::now();
        page.Get("/api/stream", [&](const char* data, size_t n) {
            got.append(data, n);
            return got.find("event: samples") == std::string::npos && ms_since(t0) < kAnswerMs;
        });
        if (got.find("event: samples") == std::string::npos || ms_since(t0) > kAnswerMs)
            return ::testing::AssertionFailure()
                   << "/api/stream: no samples within " << kAnswerMs << " ms";
        return ::testing::AssertionSuccess();
    }
};

// An adversary: `count` connections from `from`, each of which sends `sends` and then nothing.
struct Adversary {
    const char* what;
    const char* from;
    int count;
    std::string sends;
    int rcvbuf;
    // What becomes of each of its connections: the console ends it within `ends_within` of its
    // opening (0: leaves it open) after an answer that begins with `answered` ("": no word at
    // all; null: nothing is read, as by a peer that never reads).
    std::chrono::seconds ends_within;
    const char* answered;
    bool one_more_refused;  // one connection more from `from` is answered 503 and closed at once
};

bool answered_as(const std::string& got, const char* want) {
    return want == nullptr || (*want == '\0' ? got.empty() : got.rfind(want, 0) == 0);
}

TEST_F(ServeAdversaries, EveryoneElseIsAnsweredAtOnceAndEachAdversaryMeetsItsBound) {
    // A 16-channel scope at 1 kHz: a stream nobody reads fills its buffers within seconds.
    serve_target(program("timing_target") + " 1000 16 none");
    ASSERT_TRUE(answers_at_once());
    using std::chrono::seconds;
    const Adversary adversaries[] = {
        // closed without a word once idle for 5 s
        {"idle connections", "127.0.0.2", 100, "", 0, seconds(10), "", false},
        // answered 408 and closed once not whole 5 s after the first byte
        {"half-sent requests", "127.0.0.3", 40, "GET /api/target HTTP/1.1\r\nHost: x\r\n", 0,
         seconds(10), "HTTP/1.1 408 ", false},
        // dropped once they took nothing for 2 s with their buffers full
        {"page streams never read", "127.0.0.4", 40, "GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n",
         4096, seconds(15), nullptr, false},
        // kept, and the one beyond the cap refused
        {"a peer at its cap", "127.0.0.5", kPeerCap, "", 0, seconds(0), nullptr, true},
    };
    for (const Adversary& a : adversaries) {
        SCOPED_TRACE(a.what);
        std::vector<int> fds;
        const auto opened = Clock::now();
        for (int i = 0; i < a.count; ++i) {
            const int fd = connect_from(a.from, port_, a.rcvbuf, a.sends);
            if (fd >= 0) fds.push_back(fd);
        }
        ASSERT_EQ(static_cast<int>(fds.size()), a.count);
        EXPECT_TRUE(answers_at_once());
        if (a.one_more_refused) {
            const int extra = connect_from(a.from, port_, 0, "");
            ASSERT_GE(extra, 0);
            std::string got;
            EXPECT_TRUE(ended_by(extra, Clock::now() + std::chrono::milliseconds(1000), &got));
            EXPECT_TRUE(answered_as(got, "HTTP/1.1 503 ")) << got;
            EXPECT_NE(got.find("from one address"), std::string::npos) << got;
            close(extra);
        }
        int ended = 0, as_said = 0;
        for (int fd : fds) {
            std::string got;
            if (!ended_by(fd, opened + a.ends_within, a.answered != nullptr ? &got : nullptr))
                continue;
            ++ended;
            as_said += answered_as(got, a.answered);
        }
        EXPECT_EQ(ended, a.ends_within.count() > 0 ? a.count : 0)
            << "connections ended within " << a.ends_within.count() << " s";
        EXPECT_EQ(as_said, ended) << "connections ended as said";
        if (a.answered == nullptr && a.ends_within.count() > 0) {
            // Streams that were dropped count as pages no longer.
            EXPECT_TRUE(eventually([&] { return pages() == 0; }));
        }
        for (int fd : fds)
            close(fd);
    }
    EXPECT_TRUE(answers_at_once());
}

}  // namespace
}  // namespace rtmon_serve_test
