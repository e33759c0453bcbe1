// A headless Chromium driven through its DevTools protocol on a pipe (--remote-debugging-pipe:
// JSON messages ended by a zero byte on its descriptors 3 and 4), ended by its id.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace rtmon_serve_test {

class Browser {
  public:
    Browser();
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Opens a page; false when the browser did not load it.
    bool open(const std::string& url);
    // The value of a JavaScript expression in the page (promises awaited); null on failure.
    nlohmann::json eval(const std::string& expression);
    // Writes a PNG of the page; false when it could not.
    bool screenshot(const std::string& path);
    // Closes the browser and waits for it; kills it when it does not end.
    void close();

  private:
    nlohmann::json call(const std::string& method, const nlohmann::json& params,
                        bool in_page = true);

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 1;
    std::string session_;
    std::string profile_;
    std::string pending_;
};

}  // namespace rtmon_serve_test
