// rtmon serve as an HTTP server: what it refuses (bad JSON, unknown elements, indexes out of
// range, changes by GET, changes without the token beyond loopback) changes nothing; what it
// takes reaches the target; the console is one task of the kernel; a page that stalls holds
// neither the target nor the other pages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "kernel/inspect.h"
#include "serve_fixture.h"
#include "support/run.h"

namespace rtmon_serve_test {
namespace {

using zuka::testing::run;

class ServeHttp : public Served {};

TEST_F(ServeHttp, RefusedChangesAre4xxWithAMessageAndChangeNothing) {
    serve();
    const json before = get_json("/api/params");
    ASSERT_TRUE(before.contains("elements"));
    struct Case {
        const char* path;
        const char* body;
        int status;
    };
    const Case cases[] = {
        {"/api/param", "{\"index\": 4, \"value\": ", 400},
        {"/api/param", "not json", 400},
        {"/api/param", "{\"index\": 17, \"value\": 1}", 404},
        {"/api/param", "{\"index\": -1, \"value\": 1}", 404},
        {"/api/param", "{\"index\": 4.5, \"value\": 1}", 400},
        {"/api/param", "{\"selector\": \"GAINBLK#X[0]\", \"value\": 1}", 404},
        {"/api/param", "{\"selector\": \"GAINBLK#G.FDBK[1]\", \"value\": 1}", 404},
        {"/api/param", "{\"index\": 4, \"value\": \"2.5\"}", 400},
        {"/api/param", "{\"index\": 4}", 400},
        {"/api/param", "[4, 2.5]", 400},
        {"/api/params", "{\"changes\": []}", 400},
        {"/api/params",
         "{\"changes\": [{\"index\": 4, \"value\": 3}, {\"index\": 99, \"value\": 1}]}", 404},
        {"/api/params", "{\"changes\": [{\"index\": 4, \"value\": 3}, {\"index\": 5}]}", 400},
    };
    for (const Case& c : cases) {
        auto r = post(c.path, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body;
        const json j = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r->body;
        EXPECT_FALSE(j.value("error", "").empty()) << c.body;
    }
    // Not sent as JSON: a form of another site could send that without asking the browser.
    auto form = client_->Post("/api/param", "index=4&value=3", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
    EXPECT_EQ(get_json("/api/params"), before);
}

TEST_F(ServeHttp, GetChangesNothing) {
    serve();
    const json before = get_json("/api/params");
    for (const char* path :
         {"/api/stop", "/api/start", "/api/param", "/api/param?index=4&value=9"}) {
        auto r = client_->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_GE(r->status, 400) << path;
        EXPECT_LT(r->status, 500) << path;
    }
    EXPECT_EQ(get_json("/api/params"), before);
    EXPECT_TRUE(target_->running());
    EXPECT_TRUE(get_json("/api/target").value("running", false));
}

TEST_F(ServeHttp, ChangesReachTheTargetAndAnswerWithTheValueReadBack) {
    serve();
    auto r = post("/api/param", R"({"selector": "SUMMATION#IPARAM[3][0]", "value": -1.7})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json j = json::parse(r->body);
    EXPECT_EQ(j["applied"][0]["index"], 12);
    EXPECT_EQ(j["applied"][0]["value"], -1.0) << "the integer element keeps the truncated value";
    r = post("/api/params",
             R"({"changes": [{"index": 4, "value": 2.5}, {"index": 5, "value": 3}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json now = get_json("/api/params");
    EXPECT_EQ(now["elements"][4]["value"], 2.5);
    EXPECT_EQ(now["elements"][5]["value"], 3.0);
    EXPECT_EQ(now["elements"][12]["value"], -1.0);
    const auto got = run(program("rtmon") + " get 4 5 12");
    EXPECT_NE(got.out.find("2.5"), std::string::npos) << got.out;
}

// The console's Save gives the file rtmon params save writes; its Load applies such a file as
// one batch or refuses it whole; every change is marked at the model time it took effect.
TEST_F(ServeHttp, SaveAndLoadAParameterFileAndMarkEachChange) {
    serve();
    auto r = post("/api/param", R"({"selector": "G.FDBK", "value": 2.5})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto saved = client_->Get("/api/params/file");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200);
    EXPECT_EQ(saved->get_header_value("Content-Disposition"),
              "attachment; filename=\"rotor_drift.params\"");
    const std::string file = saved->body;
    EXPECT_NE(file.find("\n# model rotor_drift\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nGAINBLK#G.FDBK[0] 2.5\n"), std::string::npos) << file;
    const json tuned = get_json("/api/params");

    r = post("/api/params", R"({"changes": [{"index": 4, "value": 7}, {"index": 5, "value": 3}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json changed = get_json("/api/params");
    struct Bad {
        std::string body;
        int status;
        const char* error;
    };
    const Bad bad[] = {
        {json{{"file", file + "G.FDBX 4\n"}, {"name", "b.params"}}.dump(), 400,
         "b.params:20: no parameter element G.FDBX; did you mean GAINBLK#G.FDBK?; nothing was "
         "changed"},
        {json{{"file", "# model bypassdriver\nG.FDBK 4\n"}}.dump(), 400,
         "the file:1: saved from model bypassdriver; the target runs rotor_drift; nothing was "
         "changed"},
        {R"({"name": "a.params"})", 400, "a parameter file comes as"},
    };
    for (const Bad& b : bad) {
        r = post("/api/params/file", b.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, b.status) << b.body;
        EXPECT_EQ(json::parse(r->body).value("error", "").rfind(b.error, 0), 0u) << r->body;
        EXPECT_EQ(get_json("/api/params"), changed);
    }
    auto text = client_->Post("/api/params/file", file, "text/plain");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 415) << "a form of another site can send text/plain";

    // The model time moves on in steps of the slowest rate (0.1 s): wait until it has moved.
    ASSERT_TRUE(eventually([&] { return get_json("/api/target").value("time", 0.0) >= 0.3; }));
    const double before = get_json("/api/target").value("time", 0.0);
    r = post("/api/params/file", json{{"file", file}, {"name", "bench.params"}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const double at = json::parse(r->body).value("at", -1.0);
    EXPECT_EQ(get_json("/api/params"), tuned);
    EXPECT_EQ(run(program("rtmon") + " get G.FDBK").out,
              "  4  GAINBLK#G.FDBK               Value[0]   2.5\n");

    // The marks: the three changes in order, the load's at a model time between the one the
    // console showed before it and the one it shows after.
    const json target = get_json("/api/target");
    const json marks = target["marks"];
    ASSERT_EQ(marks.size(), 3u) << marks.dump();
    EXPECT_EQ(marks[0]["what"], "GAINBLK#G.FDBK Value[0] = 2.5");
    EXPECT_EQ(marks[1]["what"], "2 values together");
    EXPECT_EQ(marks[2]["what"], "loaded bench.params");
    EXPECT_LE(marks[0]["t"].get<double>(), marks[1]["t"].get<double>());
    EXPECT_LE(marks[1]["t"].get<double>(), at);
    EXPECT_EQ(marks[2]["t"].get<double>(), at);
    EXPECT_GE(at, before);
    ASSERT_TRUE(eventually([&] { return get_json("/api/target").value("time", 0.0) >= at; }));
}

TEST_F(ServeHttp, BeyondLoopbackEveryChangeNeedsTheToken) {
    serve("", "0.0.0.0:0");
    std::string token;
    ASSERT_TRUE(eventually([&] {
        const std::string out = console_->out();
        const size_t at = out.find("rtmon: token ");
        if (at == std::string::npos) return false;
        token = out.substr(at + 13, out.find('\n', at) - at - 13);
        return true;
    }));
    ASSERT_EQ(token.size(), 32u);
    const json target = get_json("/api/target");
    EXPECT_TRUE(target.value("token_required", false));
    const std::string change = R"({"index": 4, "value": 2.5})";
    auto r = post("/api/param", change);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    r = post("/api/param", change, {{"X-Rtmon-Token", std::string(32, '0')}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    r = post("/api/stop", "{}", {{"X-Rtmon-Token", token.substr(0, 31)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(get_json("/api/params")["elements"][4]["value"], 1.0);
    EXPECT_TRUE(target_->running());
    r = post("/api/param", change, {{"X-Rtmon-Token", token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(get_json("/api/params")["elements"][4]["value"], 2.5);
}

// The console is one task of the kernel, its session's, and the kernel view marks that one.
TEST_F(ServeHttp, TheConsoleIsOneTaskOfTheKernelAndTheKernelViewMarksIt) {
    serve();
    std::vector<zuka::kernel::ObjectInfo> objects;
    ASSERT_TRUE(zuka::kernel::list_objects(objects));
    int tasks = 0;
    for (const auto& o : objects)
        tasks += o.kind == "task" && o.owner_pid == console_->pid();
    EXPECT_EQ(tasks, 1);
    const json kernel = get_json("/api/kernel");
    ASSERT_TRUE(kernel.contains("objects")) << kernel.dump();
    int marked = 0;
    for (const json& o : kernel["objects"]) {
        if (!o.value("console", false)) continue;
        ++marked;
        EXPECT_EQ(o["kind"], "task");
        EXPECT_EQ(o["owner"], console_->pid());
    }
    EXPECT_EQ(marked, 1) << kernel.dump();
    // Its requests go from that task.
    EXPECT_TRUE(get_json("/api/params").value("live", false));
}

// A page that asked for the stream and then reads nothing.
int stalled_page(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const char req[] = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) return -1;
    return fd;
}

TEST_F(ServeHttp, StalledPagesHoldNeitherTheOtherPagesNorTheStop) {
    serve();
    int stalled[3];
    for (int& fd : stalled) {
        fd = stalled_page(port_);
        ASSERT_GE(fd, 0);
    }
    // Another page still gets samples whose time advances.
    httplib::Client reader("127.0.0.1", port_);
    reader.set_read_timeout(10, 0);
    std::string got;
    auto r = reader.Get("/api/stream", [&](const char* data, size_t n) {
        got.append(data, n);
        return got.size() < 4000;
    });
    EXPECT_NE(got.find("event: samples"), std::string::npos);
    // The mailbox is drained whatever the pages do: the kernel refused no sample.
    ASSERT_TRUE(eventually([&] { return get_json("/api/target")["scopes"][0]["samples"] > 20; }));
    EXPECT_EQ(get_json("/api/target")["scopes"][0]["lost"], 0);
    auto stop = post("/api/stop", "{}");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200) << stop->body;
    EXPECT_EQ(target_->wait(10000), 0);
    EXPECT_TRUE(eventually([&] { return get_json("/api/target").value("ended", false); }));
    for (int fd : stalled)
        close(fd);
}

}  // namespace
}  // namespace rtmon_serve_test
