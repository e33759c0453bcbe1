// The console's HTTP server. One thread waits on every connection at once and does all their
// reading and writing without blocking, so that no connection, however slow or idle, holds a
// thread; a request that came whole runs on a small pool through httplib's routing, and its
// answer goes back to that thread to be written. Page streams are written by the same thread
// from frames it asks for every tick. Every connection lives under time-outs (an idle one, a
// request that does not come whole, an answer or stream nobody takes), and one peer holds at
// most a bounded share of the connections and of the pool.
#pragma once

#include <httplib.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rtmon {

struct WebLimits {
    int max_connections = 1024;            // open at once, from everyone
    int max_per_peer = 256;                // open at once from one address (IPv4, or an IPv6 /64)
    int workers = 16;                      // requests handled at once
    int workers_per_peer = 8;              // of those, for one address
    std::chrono::milliseconds idle{5000};  // a connection with no request begun is closed
    std::chrono::milliseconds request{5000};  // a request not whole this long after its first byte
    std::chrono::milliseconds stall{2000};    // an answer or stream that takes no byte this long
    std::chrono::milliseconds response{20000};  // an answer not taken whole this long
    std::chrono::milliseconds tick{50};         // streams get a frame at most this often
    size_t max_head = 16384;                    // request line and headers
    size_t max_body = 65536;
    size_t stream_room = 65536;  // unsent bytes of a stream beyond which it gets no new frame
    size_t send_buffer = 65536;  // a connection's socket send buffer (Linux doubles it)
};

// One page's stream of server-sent events, asked for its next frame every tick while its
// connection has room. It lives on the server's connection thread.
class EventStream {
  public:
    virtual ~EventStream() = default;
    // Appends what the page gets now (nothing when there is nothing new); false ends the stream.
    virtual bool next(std::string& frame) = 0;
};

class WebServer : private httplib::Server {
  public:
    explicit WebServer(const WebLimits& limits = WebLimits());
    ~WebServer() override;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Routes, as httplib has them; their handlers run on the pool.
    using httplib::Server::Get;
    using httplib::Server::Post;
    using httplib::Server::set_error_handler;

    // A GET of `path` opens a page stream: open returns it, or null after filling `refusal` with
    // the JSON body of the 503 answer.
    using StreamOpener = std::function<std::unique_ptr<EventStream>(std::string& refusal)>;
    void stream(const std::string& path, StreamOpener open);

    // Binds ADDR:PORT, port 0 a free one; the port bound, or -1.
    int bind(const std::string& addr, int port);
    // Serves until stop(); false when it has no bound address.
    bool run();
    // From any thread: run() closes every connection, lets the pool finish and returns.
    void stop();
    const WebLimits& limits() const { return limits_; }

  private:
    using Clock = std::chrono::steady_clock;
    enum class State {
        Reading,    // waiting for a whole request
        Busy,       // its request is with the pool
        Writing,    // its answer goes out
        Streaming,  // a page stream
    };
    struct Conn {
        uint64_t id = 0;
        int fd = -1;
        std::string peer;  // the key its peer is counted under
        std::string remote_ip, local_ip;
        int remote_port = 0, local_port = 0;
        State state = State::Reading;
        uint32_t events = 0;      // what epoll watches for it
        std::string in;           // bytes read that are no whole request yet
        size_t head_scanned = 0;  // of in, searched for the end of the head
        std::string out;          // bytes to send, from out_at on
        size_t out_at = 0;
        bool began = false;          // a byte of the next request came
        bool continued = false;      // it was told "100 Continue"
        bool close_after = false;    // closed once out is sent
        bool read_closed = false;    // the peer sends no more
        bool queued = false;         // a stream in to_feed_
        Clock::time_point deadline;  // of its request, or of its idleness
        Clock::time_point answer_began;
        Clock::time_point progress;  // the last byte sent, or when out filled after being empty
        std::unique_ptr<EventStream> stream;
    };
    struct Job {
        uint64_t id = 0;
        std::string peer;
        std::string request;  // the whole request: head and body
        bool continued = false;
        std::string remote_ip, local_ip;
        int remote_port = 0, local_port = 0;
    };
    struct Done {
        uint64_t id = 0;
        std::string answer;
        bool close_after = false;
    };
    class RequestStream;

    // Connection thread.
    void loop();
    void accept_all();
    void refuse(int fd, const std::string& why);
    void on_event(Conn& c, uint32_t events);
    void read_request(Conn& c);
    void take_request(Conn& c);
    void open_stream(Conn& c);
    void feed(Conn& c);
    void feed_some();
    void answer(Conn& c, std::string bytes, bool close_after);
    void flush(Conn& c);
    void rewatch(Conn& c);
    void close_conn(uint64_t id, bool reset = false);
    void tick(Clock::time_point now);
    void take_done();

    // Pool.
    void work();
    bool next_job(Job& job);
    Done handle(Job& job);

    WebLimits limits_;
    std::string stream_path_;
    StreamOpener open_stream_;

    int listen_fd_ = -1;
    const int epoll_fd_;
    const int wake_fd_;  // the pool's answers and stop() wake the connection thread through it
    std::atomic<bool> stopping_{false};
    bool accepting_ = true;
    Clock::time_point resume_accept_{};

    // Owned by the connection thread.
    std::unordered_map<uint64_t, Conn> conns_;
    std::unordered_map<std::string, int> per_peer_;
    uint64_t next_id_ = 2;
    std::deque<uint64_t> to_feed_;  // streams whose frames are due, in turn

    // Requests waiting for the pool, by peer, served in turn; and how many each peer runs.
    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::map<std::string, std::deque<Job>> waiting_;
    std::deque<std::string> turns_;
    std::unordered_map<std::string, int> running_;
    bool pool_stop_ = false;
    std::vector<std::thread> pool_;

    // Answers the pool made, for the connection thread to write.
    std::mutex done_mutex_;
    std::vector<Done> done_;
};

}  // namespace rtmon
