#include "programs/rtmon/web_server.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace rtmon {

namespace {

constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
// Accepting pauses this long when the process has no file left for a connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The connection thread feeds streams for at most this long before it looks at the others.
constexpr auto kFeedSlice = std::chrono::microseconds(1000);
// Bytes read from one connection at one turn, so that a fast sender does not starve the others.
constexpr size_t kReadTurn = 65536;
// Files kept beside the connections: the domain, the listening socket, the loop's own.
constexpr int kSpareFiles = 64;

std::string error_answer(int status, const char* reason, const std::string& why, bool close) {
    const std::string body = nlohmann::json{{"error", why}}.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// The key a peer's connections are counted under: its IPv4 address (also when it comes mapped
// into IPv6), or the /64 of an IPv6 address, the block one host is given.
std::string peer_key(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
        return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
        return std::string(reinterpret_cast<const char*>(&a->sin6_addr) + 12, 4);
    return std::string(reinterpret_cast<const char*>(&a->sin6_addr), 8);
}

void address_text(const sockaddr_storage& sa, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

bool same_name(const char* a, size_t n, const char* lower) {
    if (strlen(lower) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
    return true;
}

// What the connection thread reads from a request's head: enough to know where it ends.
struct Head {
    size_t size = 0;  // of the head with its blank line
    long long body = 0;
    bool chunked = false;
    bool bad_length = false;
    bool expects_continue = false;
};

// The head of the request at the start of `in`; false while it has not come whole. The search
// for its end starts at *scanned, and leaves there what it looked through, so that a head that
// comes a byte at a time is not searched from its start at every byte.
bool read_head(const std::string& in, size_t* scanned, Head& head) {
    const size_t from = *scanned > 3 ? *scanned - 3 : 0;
    size_t end = in.find("\r\n\r\n", from);
    size_t blank = 4;
    const size_t bare = in.find("\n\n", from);
    if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
        end = bare;
        blank = 2;
    }
    if (end == std::string::npos) {
        *scanned = in.size();
        return false;
    }
    head.size = end + blank;
    bool have_length = false;
    for (size_t at = in.find('\n'); at < end;) {
        const size_t line = at + 1;
        size_t eol = in.find('\n', line);
        if (eol == std::string::npos || eol > end) eol = end;
        at = eol;
        const size_t colon = in.find(':', line);
        if (colon == std::string::npos || colon > eol) continue;
        size_t v = colon + 1;
        while (v < eol && (in[v] == ' ' || in[v] == '\t'))
            ++v;
        size_t v_end = eol;
        while (v_end > v && isspace(static_cast<unsigned char>(in[v_end - 1])))
            --v_end;
        const std::string value = in.substr(v, v_end - v);
        const char* name = in.data() + line;
        const size_t name_size = colon - line;
        if (same_name(name, name_size, "content-length")) {
            char* stop = nullptr;
            errno = 0;
            const long long n = strtoll(value.c_str(), &stop, 10);
            if (value.empty() || *stop != '\0' || errno != 0 || n < 0 ||
                (have_length && n != head.body))
                head.bad_length = true;
            head.body = n;
            have_length = true;
        } else if (same_name(name, name_size, "transfer-encoding")) {
            head.chunked = true;
        } else if (same_name(name, name_size, "expect")) {
            head.expects_continue = strcasecmp(value.c_str(), "100-continue") == 0;
        }
    }
    return true;
}

}  // namespace

// A request as httplib reads it, from the bytes the connection thread collected, and its answer
// gathered for that thread to send: the pool never touches a socket.
class WebServer::RequestStream : public httplib::Stream {
  public:
    explicit RequestStream(const Job& job) : job_(job) {}
    bool is_readable() const override { return at_ < job_.request.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, job_.request.size() - at_);
        memcpy(ptr, job_.request.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        // The connection thread said "100 Continue" already, while the body was on its way.
        if (job_.continued && answer_.empty() && size >= 13 &&
            memcmp(ptr, "HTTP/1.1 100 ", 13) == 0)
            return static_cast<ssize_t>(size);
        answer_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = job_.remote_ip;
        port = job_.remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = job_.local_ip;
        port = job_.local_port;
    }
    socket_t socket() const override { return INVALID_SOCKET; }
    std::string& answer() { return answer_; }

  private:
    const Job& job_;
    size_t at_ = 0;
    std::string answer_;
};

WebServer::WebServer(const WebLimits& limits)
    : limits_(limits),
      epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count());
    set_keep_alive_max_count(1000);
    set_payload_max_length(limits_.max_body);
    // Each connection takes a file: the limit of open files bounds the connections.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t want = static_cast<rlim_t>(limits_.max_connections + kSpareFiles);
        if (files.rlim_cur < want) {
            files.rlim_cur = std::min(want, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < want)
            limits_.max_connections = std::max(1, static_cast<int>(files.rlim_cur) - kSpareFiles);
    }
}

WebServer::~WebServer() {
    svr_sock_ = INVALID_SOCKET;
    for (auto& [id, c] : conns_)
        close(c.fd);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
}

void WebServer::stream(const std::string& path, StreamOpener open) {
    stream_path_ = path;
    open_stream_ = std::move(open);
}

int WebServer::bind(const std::string& addr, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(addr.empty() ? nullptr : addr.c_str(), std::to_string(port).c_str(), &hints,
                    &found) != 0)
        return -1;
    for (addrinfo* ai = found; ai != nullptr && listen_fd_ < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                ai->ai_protocol);
        if (fd < 0) continue;
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0)
            listen_fd_ = fd;
        else
            close(fd);
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0) return -1;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    std::string ip;
    int bound = -1;
    address_text(sa, ip, bound);
    svr_sock_ = listen_fd_;
    return bound;
}

void WebServer::stop() {
    stopping_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
        // The counter is full: the loop is woken already.
    }
}

bool WebServer::run() {
    if (listen_fd_ < 0 || epoll_fd_ < 0 || wake_fd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.u64 = kWakeId;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    for (int i = 0; i < limits_.workers; ++i)
        pool_.emplace_back([this] { work(); });
    loop();
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        pool_stop_ = true;
        waiting_.clear();
        turns_.clear();
    }
    jobs_cv_.notify_all();
    for (std::thread& t : pool_)
        t.join();
    pool_.clear();
    std::vector<uint64_t> ids;
    for (const auto& [id, c] : conns_)
        ids.push_back(id);
    for (uint64_t id : ids)
        close_conn(id);
    return true;
}

void WebServer::loop() {
    epoll_event events[64];
    auto next_tick = Clock::now() + limits_.tick;
    while (!stopping_.load(std::memory_order_acquire)) {
        int wait_ms = -1;
        if (!to_feed_.empty()) {
            wait_ms = 0;  // streams wait for their frames: only look what else came
        } else if (!conns_.empty() || !accepting_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
            wait_ms = static_cast<int>(std::max<long>(0, left.count()));
        }
        const int n = epoll_wait(epoll_fd_, events, 64, wait_ms);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kListenId) {
                accept_all();
            } else if (id == kWakeId) {
                uint64_t count = 0;
                if (read(wake_fd_, &count, sizeof count) < 0) {
                    // Nothing was pending: another turn of the loop took it.
                }
                take_done();
            } else if (auto it = conns_.find(id); it != conns_.end()) {
                on_event(it->second, events[i].events);
            }
        }
        feed_some();
        const auto now = Clock::now();
        if (now >= next_tick) {
            tick(now);
            next_tick = now + limits_.tick;
        }
    }
}

// Gives streams their frames for a slice of time, then goes back to the connections: a tick
// with many streams to feed (many pages opening on their history at once) delays the requests
// that come meanwhile by a slice at most.
void WebServer::feed_some() {
    const auto until = Clock::now() + kFeedSlice;
    while (!to_feed_.empty() && Clock::now() < until) {
        const uint64_t id = to_feed_.front();
        to_feed_.pop_front();
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        it->second.queued = false;
        feed(it->second);
        flush(it->second);
    }
}

void WebServer::accept_all() {
    for (;;) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // No file for it: the waiting connection stays queued until one is free.
                epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
                accepting_ = false;
                resume_accept_ = Clock::now() + kAcceptPause;
            }
            return;
        }
        const std::string peer = peer_key(sa);
        int& from_peer = per_peer_[peer];
        if (from_peer >= limits_.max_per_peer) {
            refuse(fd, "this console serves at most " + std::to_string(limits_.max_per_peer) +
                           " connections from one address at once");
            continue;
        }
        if (static_cast<int>(conns_.size()) >= limits_.max_connections) {
            if (from_peer == 0) per_peer_.erase(peer);
            refuse(fd, "this console serves at most " + std::to_string(limits_.max_connections) +
                           " connections at once");
            continue;
        }
        ++from_peer;
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // A fixed send buffer: Linux would grow it to megabytes for a peer that takes nothing,
        // and a stream that is never read would then stall only minutes later.
        const int send_buffer = static_cast<int>(limits_.send_buffer);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        const uint64_t id = next_id_++;
        Conn& c = conns_[id];
        c.id = id;
        c.fd = fd;
        c.peer = peer;
        address_text(sa, c.remote_ip, c.remote_port);
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
            address_text(local, c.local_ip, c.local_port);
        c.deadline = Clock::now() + limits_.idle;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = id;
        c.events = ev.events;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) close_conn(id);
    }
}

// The connection beyond a limit is answered at once and closed; it never gets a place.
void WebServer::refuse(int fd, const std::string& why) {
    char discard[4096];
    while (::read(fd, discard, sizeof discard) > 0) {
        // What it sent already is taken, so that the close does not reset the answer away.
    }
    const std::string answer = error_answer(503, "Service Unavailable", why, true);
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // A peer that is gone already needs no answer.
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

void WebServer::rewatch(Conn& c) {
    const bool pending = c.out_at < c.out.size();
    uint32_t events = pending ? static_cast<uint32_t>(EPOLLOUT) : 0u;
    if ((c.state == State::Reading || c.state == State::Streaming) && !c.read_closed)
        events |= EPOLLIN | EPOLLRDHUP;
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    c.events = events;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void WebServer::close_conn(uint64_t id, bool reset) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    if (reset) {
        // A peer that takes nothing would keep what is unsent, and the close behind it, in this
        // machine's buffers for minutes: a reset drops both at once, and tells the peer.
        const linger now{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    auto p = per_peer_.find(c.peer);
    if (p != per_peer_.end() && --p->second <= 0) per_peer_.erase(p);
    conns_.erase(it);
}

void WebServer::on_event(Conn& c, uint32_t events) {
    const uint64_t id = c.id;
    if ((events & EPOLLERR) != 0 || ((events & EPOLLHUP) != 0 && c.state != State::Reading)) {
        close_conn(id);
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        flush(c);
        if (conns_.find(id) == conns_.end()) return;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) == 0) return;
    if (c.state == State::Streaming) {
        // A page sends nothing on its stream: what comes is dropped, and its end ends the stream.
        char discard[4096];
        ssize_t n;
        while ((n = ::read(c.fd, discard, sizeof discard)) > 0) {
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close_conn(id);
        return;
    }
    if (c.state == State::Reading) read_request(c);
}

void WebServer::read_request(Conn& c) {
    size_t got = 0;
    char buf[16384];
    while (got < kReadTurn) {
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
            if (!c.began) {
                c.began = true;
                c.deadline = Clock::now() + limits_.request;
            }
            c.in.append(buf, static_cast<size_t>(n));
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            close_conn(c.id);
            return;
        }
        c.read_closed = true;  // it may still wait for the answer to what it sent
        break;
    }
    const uint64_t id = c.id;
    take_request(c);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // A peer that sends no more and has no whole request left gets nothing more.
    if (it->second.read_closed && it->second.state == State::Reading &&
        it->second.out_at == it->second.out.size())
        close_conn(id);
    else
        rewatch(it->second);
}

void WebServer::take_request(Conn& c) {
    if (c.state != State::Reading || c.in.empty()) return;
    if (!c.began) {  // the next request came with the one before
        c.began = true;
        c.deadline = Clock::now() + limits_.request;
    }
    Head head;
    const bool whole_head = read_head(c.in, &c.head_scanned, head);
    if ((!whole_head && c.in.size() > limits_.max_head) || head.size > limits_.max_head)
        return answer(c,
                      error_answer(431, "Request Header Fields Too Large",
                                   "the request's line and headers take more than " +
                                       std::to_string(limits_.max_head) + " bytes",
                                   true),
                      true);
    if (!whole_head) return;
    if (head.chunked)
        return answer(c,
                      error_answer(411, "Length Required",
                                   "send the request's body with a Content-Length", true),
                      true);
    if (head.bad_length)
        return answer(c, error_answer(400, "Bad Request", "a bad Content-Length", true), true);
    if (head.body > static_cast<long long>(limits_.max_body))
        return answer(c,
                      error_answer(413, "Payload Too Large",
                                   "a request's body takes at most " +
                                       std::to_string(limits_.max_body) + " bytes",
                                   true),
                      true);
    const size_t whole = head.size + static_cast<size_t>(head.body);
    if (c.in.size() < whole) {
        if (head.expects_continue && !c.continued) {
            c.continued = true;
            if (c.out_at == c.out.size()) c.progress = Clock::now();
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
            flush(c);
        }
        return;
    }
    const bool stream =
        !stream_path_.empty() && c.in.compare(0, 4, "GET ") == 0 &&
        c.in.compare(4, stream_path_.size(), stream_path_) == 0 &&
        (c.in[4 + stream_path_.size()] == ' ' || c.in[4 + stream_path_.size()] == '?');
    if (stream) {
        c.in.clear();  // a stream is all the connection does from now on
        return open_stream(c);
    }
    Job job;
    job.id = c.id;
    job.peer = c.peer;
    job.request = c.in.substr(0, whole);
    job.continued = c.continued;
    job.remote_ip = c.remote_ip;
    job.remote_port = c.remote_port;
    job.local_ip = c.local_ip;
    job.local_port = c.local_port;
    c.in.erase(0, whole);
    c.head_scanned = 0;
    c.state = State::Busy;
    rewatch(c);
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        auto& queue = waiting_[c.peer];
        if (queue.empty()) turns_.push_back(c.peer);
        queue.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
}

void WebServer::open_stream(Conn& c) {
    std::string refusal;
    std::unique_ptr<EventStream> s = open_stream_ ? open_stream_(refusal) : nullptr;
    if (!s) return answer(c, error_answer(503, "Service Unavailable", refusal, false), false);
    c.state = State::Streaming;
    c.stream = std::move(s);
    if (c.out_at == c.out.size()) c.progress = Clock::now();
    c.out +=
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n\r\n";
    c.queued = true;  // its first frame comes in turn
    to_feed_.push_back(c.id);
    flush(c);
}

// A stream's next frame, when its page took what it had; one that ends is closed once sent.
void WebServer::feed(Conn& c) {
    if (c.state != State::Streaming || c.out.size() - c.out_at >= limits_.stream_room) return;
    std::string frame;
    const bool goes_on = c.stream->next(frame);
    const bool was_empty = c.out_at == c.out.size();
    if (!frame.empty()) {
        char size[20];
        snprintf(size, sizeof size, "%zx\r\n", frame.size());
        c.out += size;
        c.out += frame;
        c.out += "\r\n";
    }
    if (!goes_on) {
        c.out += "0\r\n\r\n";
        c.stream.reset();
        c.state = State::Writing;
        c.close_after = true;
        c.answer_began = Clock::now();
    }
    if (was_empty && c.out_at < c.out.size()) c.progress = Clock::now();
}

void WebServer::answer(Conn& c, std::string bytes, bool close_after) {
    const auto now = Clock::now();
    if (c.out_at == c.out.size()) c.progress = now;
    c.out += bytes;
    c.state = State::Writing;
    c.answer_began = now;
    c.close_after = c.close_after || close_after || c.read_closed;
    flush(c);
}

void WebServer::flush(Conn& c) {
    const uint64_t id = c.id;
    while (c.out_at < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_at += static_cast<size_t>(n);
            c.progress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close_conn(id);
        return;
    }
    if (c.out_at < c.out.size()) {
        if (c.out_at >= kReadTurn && c.out_at * 2 >= c.out.size()) {
            c.out.erase(0, c.out_at);
            c.out_at = 0;
        }
        rewatch(c);
        return;
    }
    c.out.clear();
    c.out_at = 0;
    if (c.state == State::Writing) {
        if (c.close_after) {
            shutdown(c.fd, SHUT_WR);
            close_conn(id);
            return;
        }
        // Kept alive: idle again, and the next request may have come with this one.
        c.state = State::Reading;
        c.began = false;
        c.continued = false;
        c.deadline = Clock::now() + limits_.idle;
        rewatch(c);
        take_request(c);
        return;
    }
    rewatch(c);
}

void WebServer::tick(Clock::time_point now) {
    if (!accepting_ && now >= resume_accept_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenId;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
        accepting_ = true;
    }
    std::vector<uint64_t> stalled, timed_out, streams;
    for (auto& [id, c] : conns_) {
        if (c.out_at < c.out.size() && now - c.progress >= limits_.stall) {
            stalled.push_back(id);
        } else if (c.state == State::Writing && now - c.answer_began >= limits_.response) {
            stalled.push_back(id);
        } else if (c.state == State::Reading && now >= c.deadline) {
            timed_out.push_back(id);
        } else if (c.state == State::Streaming) {
            streams.push_back(id);
        }
    }
    for (uint64_t id : stalled)
        close_conn(id, true);
    for (uint64_t id : timed_out) {
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        if (!it->second.began) {
            close_conn(id);  // idle: nothing to say
            continue;
        }
        answer(it->second,
               error_answer(408, "Request Timeout",
                            "the request did not come whole within " +
                                std::to_string(limits_.request.count()) + " ms",
                            true),
               true);
    }
    for (uint64_t id : streams) {
        auto it = conns_.find(id);
        if (it == conns_.end() || it->second.queued) continue;
        it->second.queued = true;
        to_feed_.push_back(id);
    }
}

void WebServer::take_done() {
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        done.swap(done_);
    }
    for (Done& d : done) {
        auto it = conns_.find(d.id);
        // Closed meanwhile (its peer went, or it timed out): the answer has nobody to go to.
        if (it == conns_.end() || it->second.state != State::Busy) continue;
        if (d.answer.empty()) {
            close_conn(d.id);
            continue;
        }
        answer(it->second, std::move(d.answer), d.close_after);
    }
}

// Takes the next request in turn: the peers that wait take turns, and one that runs its share
// of the pool waits for one of its own to finish. Called with jobs_mutex_ held.
bool WebServer::next_job(Job& job) {
    for (size_t k = turns_.size(); k > 0; --k) {
        std::string peer = std::move(turns_.front());
        turns_.pop_front();
        auto w = waiting_.find(peer);
        if (w == waiting_.end() || w->second.empty()) {
            if (w != waiting_.end()) waiting_.erase(w);
            continue;
        }
        auto r = running_.find(peer);
        if (r != running_.end() && r->second >= limits_.workers_per_peer) {
            turns_.push_back(std::move(peer));
            continue;
        }
        job = std::move(w->second.front());
        w->second.pop_front();
        ++running_[peer];
        if (w->second.empty())
            waiting_.erase(w);
        else
            turns_.push_back(std::move(peer));
        return true;
    }
    return false;
}

void WebServer::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(jobs_mutex_);
            while (!pool_stop_ && !next_job(job))
                jobs_cv_.wait(lock);
            if (pool_stop_) return;
        }
        Done done = handle(job);
        {
            std::lock_guard<std::mutex> lock(jobs_mutex_);
            auto r = running_.find(job.peer);
            if (r != running_.end() && --r->second <= 0) running_.erase(r);
        }
        jobs_cv_.notify_all();  // a peer at its share may go on
        {
            std::lock_guard<std::mutex> lock(done_mutex_);
            done_.push_back(std::move(done));
        }
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0) {
            // The counter is full: the loop is woken already.
        }
    }
}

WebServer::Done WebServer::handle(Job& job) {
    RequestStream strm(job);
    bool closed = false;
    bool ok = false;
    try {
        ok = process_request(strm, false, closed, nullptr);
    } catch (...) {
        ok = false;
    }
    Done done;
    done.id = job.id;
    done.answer = std::move(strm.answer());
    done.close_after = !ok || closed;
    return done;
}

}  // namespace rtmon
