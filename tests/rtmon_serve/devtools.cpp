/*
 * Drives a headless Chromium through the DevTools protocol, with JSON messages over a pair of
 * pipes instead of a network port. The constructor starts the process, open() attaches to a new
 * page and keeps its session id, and eval() and screenshot() then address that page. They all go
 * through call(), which sends one request and reads until the reply with the same id arrives, so
 * calls run strictly one after another. A call that fails or times out yields null.
 */
#include "devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace rtmon_serve_test {

namespace {

constexpr int kReplyMs = 20000;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string base64_decode(const std::string& in) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // bits is the number of bits held beyond one whole byte, so it starts at -8. For "TWFu", T
    // (19) brings it to -2 and W (22) to 4: val is 19 * 64 + 22 = 1238, and 1238 >> 4 = 77 gives
    // 'M'.
    int val = 0, bits = -8;
    for (char c : in) {
        const size_t p = chars.find(c);
        // The '=' padding is not in the alphabet, so it ends the decoding; leftover bits short of
        // a byte are dropped.
        if (p == std::string::npos) break;
        val = (val << 6) + static_cast<int>(p);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

}  // namespace

Browser::Browser() {
    char dir[] = "/tmp/rtmon-chromium-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    profile_ = dir;
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);  // its helpers go with it when it is killed
        // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes
        // replies and events to 4.
        dup2(to[0], 3);
        dup2(from[1], 4);
        for (int fd : {to[0], to[1], from[0], from[1]})
            if (fd > 4) ::close(fd);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string user_dir = "--user-data-dir=" + profile_;
        execlp("chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
               "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
               "--disable-extensions", "--disable-background-networking",
               "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
               "--disable-backgrounding-occluded-windows", "--window-size=1500,1100",
               "--remote-debugging-pipe", user_dir.c_str(), "about:blank",
               static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit keeps the child from running the exit handlers it
        // inherited from the test.
        _exit(127);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first.
    setpgid(pid_, pid_);
    ::close(to[0]);
    ::close(from[1]);
    // With the browser's ends closed here, a read returns 0 once the browser is gone instead of
    // waiting out the deadline.
    to_ = to[1];
    from_ = from[0];
}

Browser::~Browser() {
    close();
}

nlohmann::json Browser::call(const std::string& method, const nlohmann::json& params,
                             bool in_page) {
    if (pid_ <= 0) return nullptr;
    const int id = next_id_++;
    nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (in_page && !session_.empty()) msg["sessionId"] = session_;
    std::string text = msg.dump();
    // A zero byte ends each message on the pipe, in both directions.
    text.push_back('\0');
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(to_, text.data() + done, text.size() - done);
        if (n <= 0) return nullptr;
        done += static_cast<size_t>(n);
    }
    // One deadline covers the whole wait, so a stream of events cannot extend it.
    const int64_t deadline = now_ms() + kReplyMs;
    for (;;) {
        // Events come between the replies; only the reply to this call counts.
        for (size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            const nlohmann::json reply =
                nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
            // Bytes after the zero stay in pending_, as a read may end in the middle of the next
            // message. A late reply to a call that timed out carries an older id and is dropped
            // here.
            pending_.erase(0, end + 1);
            if (reply.is_object() && reply.value("id", -1) == id)
                return reply.contains("result") ? reply["result"] : nlohmann::json();
        }
        const int64_t left = deadline - now_ms();
        if (left <= 0) return nullptr;
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return nullptr;
        char buf[65536];
        const ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0) return nullptr;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool Browser::open(const std::string& url) {
    const nlohmann::json target = call("Target.createTarget", {{"url", url}}, false);
    if (!target.is_object() || !target.contains("targetId")) return false;
    const nlohmann::json attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    if (!attached.is_object() || !attached.contains("sessionId")) return false;
    session_ = attached["sessionId"].get<std::string>();
    return true;
}

nlohmann::json Browser::eval(const std::string& expression) {
    const nlohmann::json r =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    // An expression that throws gives null, and so does one whose value is undefined.
    if (!r.is_object() || r.contains("exceptionDetails") || !r.contains("result")) return nullptr;
    return r["result"].value("value", nlohmann::json());
}

bool Browser::screenshot(const std::string& path) {
    const nlohmann::json r = call("Page.captureScreenshot", {{"format", "png"}});
    if (!r.is_object() || !r.contains("data")) return false;
    std::ofstream out(path, std::ios::binary);
    out << base64_decode(r["data"].get<std::string>());
    return static_cast<bool>(out);
}

// May be called again, as the destructor does after an explicit close: each member is reset once
// released. The browser gets 100 waits of 50 ms, about 5 s, to exit before it is killed.
void Browser::close() {
    if (pid_ > 0) {
        call("Browser.close", nlohmann::json::object(), false);
        bool ended = false;
        for (int k = 0; k < 100 && !ended; ++k) {
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) usleep(50000);
        }
        if (!ended) {
            kill(-pid_, SIGKILL);  // its own process group, made at the fork
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    // Removed only after the process has been reaped, since a running browser still writes to its
    // profile.
    if (!profile_.empty()) {
        const std::string rm = "rm -rf '" + profile_ + "'";
        if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", profile_.c_str());
        profile_.clear();
    }
}

}  // namespace rtmon_serve_test
