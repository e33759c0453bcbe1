// Remote nodes, against baselines measured in the same run on the same addresses:
//
//   - a one-word rpc to a task of node B through the agents, against a bare ZeroMQ DEALER/ROUTER
//     round trip of the same bytes (goal 1.2);
//   - the cost of a mailbox overwrite-send and receive-if pair when the mailbox lives on node B,
//     against the same pair on this node (goal 1.5), with B's agent serving and with it stopped;
//   - the median and p99 time for a value written on node A to be readable on node B.
//
// Node A is this process's domain; node B a domain of its own, served by an agent on 127.0.0.2.
// Usage: net_bench BUILD_DIR
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blocks/devices.h"
#include "net/wire.h"
#include "runtime/rtmain.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace {

using bench::now;

constexpr int kRounds = 5;
constexpr int kRpcs = 2000;
constexpr int kPairs = 200000;
constexpr int kSamples = 2000;

std::string g_domain_b;
int g_port = 0;

pid_t spawn(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

void end_child(pid_t pid) {
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A task of node B that answers every rpc with its word.
void echo_task() {
    setenv("ZUKA_DOMAIN", g_domain_b.c_str(), 1);
    ZukaTask self = rt_task_init_schmod(nam2num("ECHO"), 10, 0, 0, 0, 0xFF);
    if (self == 0) return;
    for (;;) {
        long msg = 0;
        const long from = rt_receive(0, &msg);
        if (from > 0) rt_return(static_cast<ZukaTask>(from), msg);
    }
}

// A bare ROUTER that answers each frame with a frame of the reply's size.
void bare_router(const std::string& endpoint, size_t reply_bytes) {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_ROUTER);
    zmq_bind(s, endpoint.c_str());
    std::vector<uint8_t> reply(reply_bytes), id(256), body(4096);
    for (;;) {
        const int n = zmq_recv(s, id.data(), id.size(), 0);
        if (n < 0) continue;
        zmq_recv(s, body.data(), body.size(), 0);
        zmq_send(s, id.data(), static_cast<size_t>(n), ZMQ_SNDMORE);
        zmq_send(s, reply.data(), reply.size(), 0);
    }
}

long remote(long port, unsigned code, unsigned long transfer, std::vector<long> inner) {
    return rt_remote_call((static_cast<unsigned long>(port) << 18) | code, transfer, inner.data(),
                          static_cast<int>(inner.size() * sizeof(long)));
}

void rpc_round_trip(uint32_t node_b) {
    const pid_t echo = spawn(echo_task);
    usleep(200000);
    const long port = rt_remote_port(node_b, 0, nam2num("ECHO"));
    const long task = remote(port, ZS_GET_ADR, 0, {static_cast<long>(nam2num("ECHO"))});
    if (port <= 0 || task <= 0) {
        fprintf(stderr, "net_bench: no echo task on node B (%ld, %ld)\n", port, task);
        end_child(echo);
        return;
    }
    // The same bytes as a remote rpc: its request (header and four words) and its answer (header
    // and the reply word), on the same address.
    const size_t request_bytes = sizeof(zuka::net::RequestHeader) + 16;
    const size_t reply_bytes = sizeof(zuka::net::ReplyHeader) + 8;
    const std::string bare = "tcp://127.0.0.2:" + std::to_string(g_port + 1);
    const pid_t router = spawn([&] { bare_router(bare, reply_bytes); });
    void* ctx = zmq_ctx_new();
    void* dealer = zmq_socket(ctx, ZMQ_DEALER);
    const int zero = 0;
    zmq_setsockopt(dealer, ZMQ_LINGER, &zero, sizeof zero);
    zmq_connect(dealer, bare.c_str());
    std::vector<uint8_t> out(request_bytes), in(reply_bytes);
    zmq_send(dealer, out.data(), out.size(), 0);
    zmq_recv(dealer, in.data(), in.size(), 0);
    const unsigned long to_caller = zuka::net::transfer_word({0, 0, 3, 4});
    std::vector<double> ratios, bare_us, rpc_us;
    for (int round = 0; round < kRounds; ++round) {
        int64_t t0 = now();
        for (int i = 0; i < kRpcs; ++i) {
            zmq_send(dealer, out.data(), out.size(), 0);
            zmq_recv(dealer, in.data(), in.size(), 0);
        }
        const double b = static_cast<double>(now() - t0) / kRpcs;
        t0 = now();
        long reply = 0;
        for (int i = 0; i < kRpcs; ++i)
            remote(port, ZS_RPC, to_caller, {task, i, reinterpret_cast<long>(&reply), 8});
        const double r = static_cast<double>(now() - t0) / kRpcs;
        bare_us.push_back(b / 1000);
        rpc_us.push_back(r / 1000);
        ratios.push_back(r / b);
    }
    printf("remote-rpc       bare zmq %8.1f us  remote rpc %8.1f us  ratio median %.2f\n",
           bench::median(bare_us), bench::median(rpc_us), bench::median(ratios));
    printf("ratio remote_rpc_vs_bare_zmq %.2f goal 1.2\n", bench::median(ratios));
    zmq_close(dealer);
    zmq_ctx_term(ctx);
    end_child(router);
    rt_remote_port(node_b, port, 0);
    end_child(echo);
}

double pair_cost(int tx, int rx) {
    double values[2] = {1, 2};
    const int64_t t0 = now();
    for (int i = 0; i < kPairs; ++i) {
        values[0] = i;
        out_mbx_ovrwr_send_output(tx, values, 0);
        inp_mbx_receive_if_input(rx, values, 0);
    }
    return static_cast<double>(now() - t0) / kPairs;
}

void step_cost(pid_t agent_b) {
    const int tx_local = out_mbx_ovrwr_send_init(2, "LSEND", "0");
    const int rx_local = inp_mbx_receive_if_init(2, "LRECV", "0");
    const int tx_remote = out_mbx_ovrwr_send_init(2, "RSEND", "127.0.0.2");
    const int rx_remote = inp_mbx_receive_if_init(2, "RRECV", "127.0.0.2");
    if (tx_remote < 0 || rx_remote < 0) return;
    std::vector<double> alive, stopped;
    for (int round = 0; round < kRounds; ++round) {
        const double local = pair_cost(tx_local, rx_local);
        alive.push_back(pair_cost(tx_remote, rx_remote) / local);
        kill(agent_b, SIGSTOP);
        stopped.push_back(pair_cost(tx_remote, rx_remote) / local);
        kill(agent_b, SIGCONT);
        usleep(100000);
    }
    printf(
        "remote-step      send+receive pair, remote/local: agent serving %.2f, agent stopped "
        "%.2f\n",
        bench::median(alive), bench::median(stopped));
    printf("ratio remote_mailbox_step_vs_local %.2f goal 1.5\n", bench::median(alive));
    printf("ratio remote_mailbox_step_agent_stopped_vs_local %.2f goal 1.5\n",
           bench::median(stopped));
    out_mbx_ovrwr_send_end(tx_local);
    inp_mbx_receive_if_end(rx_local);
    out_mbx_ovrwr_send_end(tx_remote);
    inp_mbx_receive_if_end(rx_remote);
}

// A reader on node B polls the mailbox and records how long ago each new value was written.
// It runs as a program of its own (this one, started again), so that it attaches to node B's
// domain and no other.
void reader_on_b(int result_fd) {
    const ZukaMbx mbx = rt_typed_named_mbx_init(nam2num("LATNCY"), 8, ZUKA_MBX_FIFO);
    std::vector<double> delays;
    while (delays.size() < static_cast<size_t>(kSamples)) {
        double stamp = 0;
        if (rt_mbx_receive_if(mbx, &stamp, 8) == 0) delays.push_back(now() - stamp);
    }
    const double median = bench::median(delays);
    std::sort(delays.begin(), delays.end());
    const double result[2] = {median, delays[delays.size() * 99 / 100]};
    [[maybe_unused]] ssize_t n = write(result_fd, result, sizeof result);
    rt_named_mbx_delete(mbx);
}

void latency() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const pid_t reader = spawn([&] {
        setenv("ZUKA_DOMAIN", g_domain_b.c_str(), 1);
        dup2(fds[1], 3);
        execl(self.c_str(), "net_bench", "--reader-on-b", static_cast<char*>(nullptr));
    });
    usleep(200000);
    const int tx = out_mbx_ovrwr_send_init(1, "LATNCY", "127.0.0.2");
    double result[2] = {0, 0};
    for (;;) {
        double stamp = static_cast<double>(now());
        out_mbx_ovrwr_send_output(tx, &stamp, 0);
        usleep(1000);
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            [[maybe_unused]] ssize_t n = read(fds[0], result, sizeof result);
            break;
        }
    }
    printf("remote-latency   written on A, readable on B: median %.1f us, p99 %.1f us\n",
           result[0] / 1000, result[1] / 1000);
    out_mbx_ovrwr_send_end(tx);
    waitpid(reader, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--reader-on-b") == 0) {
        reader_on_b(3);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: net_bench BUILD_DIR\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_port = zuka::net::net_port_from_environment();
    const char* domain = getenv("ZUKA_DOMAIN");
    g_domain_b = std::string(domain != nullptr ? domain : "bench") + "-b";
    const std::string zuka = std::string(argv[1]) + "/bin/zuka";
    const pid_t agent_b = spawn([&] {
        setenv("ZUKA_DOMAIN", g_domain_b.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(zuka.c_str(), "zuka", "net", "serve", "--bind", "127.0.0.2",
              static_cast<char*>(nullptr));
    });
    usleep(500000);
    const uint32_t node_b = rt_address_to_node("127.0.0.2");
    rpc_round_trip(node_b);
    step_cost(agent_b);
    latency();
    end_child(agent_b);
    const std::string reset = "ZUKA_DOMAIN=" + g_domain_b + " " + zuka + " reset >/dev/null";
    return system(reset.c_str()) == 0 ? 0 : 1;
}
