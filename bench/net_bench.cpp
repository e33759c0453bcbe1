// Remote nodes at scale, against baselines measured in the same run with the same placement:
//
//   - one program's periodic step (1 ms, SCHED_FIFO) doing a mailbox overwrite-send or receive-if
//     on each of 1, 8 and 64 mailboxes (the directions alternate; one mailbox is a send) spread
//     over 1, 2, 4 and 8 nodes, against the same step on mailboxes of its own node: the step's
//     cost (it must not grow with the nodes: the step never waits on the network), how old a
//     value is when it becomes readable on the other side, and the CPU the nodes' agents use
//     meanwhile; then the largest of them again with every agent stopped;
//   - a one-word rpc to a task of another node through its agent, against its floor: a bare
//     ZeroMQ DEALER/ROUTER round trip of the same bytes on the same address plus a local rpc
//     between two programs of one node.
//
// Every node is a domain of its own with its own agent (`zuka net serve`) on 127.0.0.10,
// 127.0.0.11, ...; the step's program is node A, this program's domain. On each node in use a
// peer program (this one, started again) writes the mailboxes the step reads every 0.97 ms, each
// message carrying its write time; node 0's peer also reads the mailboxes the step writes there,
// polling every 50 us, and that is where the age of sent values is taken (a reader polling on
// every node would load the processor it measures). The step takes the age of the values it
// reads itself, once a step. The baseline's peer does both on node A. The step makes the calls
// the mailbox blocks make, through the block library's routes (a model's device table holds 40
// blocks of a kind; the step here goes to 64).
//
// Placement: the step's program (its step task, its network thread and its main thread) runs on
// the first processor. Everything else (agents, peers, the rpc partners, the bare router) runs
// on that processor too (@1cpu), then on the second (@2cpu), the same for every baseline
// and subject of a placement. Tasks are made with the CPU mask of their placement; an agent's
// tasks, which it makes with a mask of its own, are placed again once its ports exist.
//
// Usage: net_bench BUILD_DIR [--quick] [--png FILE]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blocks/device_support.h"
#include "net/wire.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

extern char** environ;

namespace {

using bench::now;
using zuka::blocks::MailboxRoute;

constexpr int64_t kStepPeriod = 1'000'000;
// A peer writes a little faster than the step reads, so that its writes slide along the step's
// periods: at the same period the wait for the step would be one phase held for the whole window.
constexpr int64_t kPeerWritePeriod = 970'000;
constexpr int64_t kPeerPoll = 50'000;
constexpr int kMessageBytes = 16;  // {write time in ns, sequence number}
constexpr int kMaxNodes = 8;
constexpr int kStepPriority = 10;

struct Settings {
    bool quick = false;
    int64_t warmup_ms = 500;
    int64_t window_ms = 3000;
    std::vector<int> nodes = {1, 2, 4, 8};
    std::vector<int> mailboxes = {1, 8, 64};
    int rpc_rounds = 5;
    int rpcs = 2000;
    std::string png;  // a picture of the step's figures against the nodes, when gnuplot is there
};

Settings g_settings;
std::string g_self;
std::string g_zuka;
std::string g_domain_a;
std::string g_domain_base;
int g_port = 0;

// Every process this program started, by pid; each is ended by its pid, also when this program
// ends on a failure or a signal.
std::vector<pid_t> g_children;

void forget_child(pid_t pid) {
    g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
}

void end_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            forget_child(pid);
            return;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    forget_child(pid);
}

void end_all_children() {
    while (!g_children.empty())
        end_child(g_children.back());
}

// The domains' shared-memory files, made before any handler can run.
std::vector<std::string> g_domain_files;

void on_fatal_signal(int sig) {
    // Calls that are safe in a handler only: the children are killed by pid, their domains go
    // with their files.
    for (pid_t pid : g_children) {
        kill(pid, SIGCONT);
        kill(pid, SIGKILL);
    }
    for (const std::string& f : g_domain_files)
        unlink(f.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
}

// Again after a refused set-up: the runtime's stop handler, which the block library installs
// then, only asks a model to stop.
void install_handlers() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        signal(sig, on_fatal_signal);
}

std::string node_domain(int node) {
    return g_domain_base + "-n" + std::to_string(node);
}

std::string node_address(int node) {
    return "127.0.0." + std::to_string(10 + node);
}

struct Placement {
    const char* name;
    int local_cpu;   // the step's program
    int remote_cpu;  // everything else
};

// A started program and the pipes to its standard input and from its standard output.
struct Child {
    pid_t pid = -1;
    int to = -1;    // its standard input
    int from = -1;  // its standard output
};

void close_child(Child& c) {
    end_child(c.pid);
    if (c.to >= 0) close(c.to);
    if (c.from >= 0) close(c.from);
    c = Child{};
}

// What the agents say (the callers they refused, their start and stop) goes to this file, not
// between the lines of the tables.
std::string g_agent_log;

// Starts args[0] in `domain` on processor `cpu`, its standard error into `err_path` when one is
// given. Everything the child needs is made before the fork: between fork and exec a child of a
// threaded program may only make system calls.
Child start(const std::vector<std::string>& args, const std::string& domain, int cpu,
            const std::string& err_path = "") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "ZUKA_DOMAIN=", 12) != 0) env_text.emplace_back(*e);
    env_text.push_back("ZUKA_DOMAIN=" + domain);
    std::vector<char*> envp, argv;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_copy = args;
    for (std::string& a : args_copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        bench::pin(0, cpu);
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (!err_path.empty()) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (err >= 0) dup2(err, 2);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return {};
    }
    g_children.push_back(pid);
    return Child{pid, in[1], out[0]};
}

// One line of the child's output, at most `timeout_ms`; empty when none came.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    const int64_t deadline = now() + int64_t{timeout_ms} * 1'000'000;
    for (;;) {
        const int64_t left = (deadline - now()) / 1'000'000;
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return {};
        char c;
        if (read(fd, &c, 1) != 1) return {};
        if (c == '\n') return line;
        line += c;
    }
}

bool read_all(int fd, void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* from, size_t n) {
    const auto* p = static_cast<const uint8_t*>(from);
    while (n > 0) {
        const ssize_t r = write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

double percentile(std::vector<double> v, int p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

double median_of(const std::vector<double>& v) {
    return v.empty() ? -1 : bench::median(v);
}

// ---------------------------------------------------------------------------------------------
// The programs this one starts again: the peer of a node, an rpc partner, a bare router.

// The other end of a node's mailboxes (args: NAME:o for one the step writes, NAME:i for one it
// reads). Prints "ready" once they exist; then on its standard input 's' starts the record of
// ages, 'e' ends it: it writes the count and the ages (ns, doubles) of the values it read, and
// ends.
// With `reads` 0 it only writes: its wake-ups stay few, so that a measuring peer on each node does
// not become the load it measures.
int peer_main(bool reads, int argc, char** argv) {
    prctl(PR_SET_TIMERSLACK, 1000UL);
    struct End {
        ZukaMbx mbx;
        bool step_writes;
        double last_seq;
    };
    std::vector<End> ends;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        const size_t colon = a.find(':');
        if (colon == std::string::npos) return 2;
        const ZukaMbx mbx = rt_typed_named_mbx_init(nam2num(a.substr(0, colon).c_str()),
                                                    kMessageBytes, ZUKA_MBX_FIFO);
        if (mbx == 0) {
            fprintf(stderr, "net_bench peer: no mailbox %s\n", a.c_str());
            return 1;
        }
        ends.push_back({mbx, a.substr(colon + 1) == "o", -1});
    }
    printf("ready\n");
    fflush(stdout);
    std::vector<double> ages;
    ages.reserve(1 << 20);
    bool recording = false;
    int64_t next_write = now();
    double seq = 0;
    for (;;) {
        pollfd p{0, POLLIN, 0};
        const int64_t sleep = reads ? kPeerPoll : std::max<int64_t>(0, next_write - now());
        const timespec poll_time{0, static_cast<long>(sleep)};
        if (ppoll(&p, 1, &poll_time, nullptr) == 1) {
            char c = 0;
            if (read(0, &c, 1) != 1 || c == 'e') break;
            if (c == 's') recording = true;
        }
        const int64_t t = now();
        const bool write_now = t >= next_write;
        if (write_now) {
            next_write += kPeerWritePeriod;
            if (next_write < t) next_write = t + kPeerWritePeriod;
            seq += 1;
        }
        for (End& e : ends) {
            double msg[2];
            if (e.step_writes) {
                if (reads && rt_mbx_receive_if(e.mbx, msg, sizeof msg) == 0 &&
                    msg[1] != e.last_seq) {
                    e.last_seq = msg[1];
                    if (recording && ages.size() < ages.capacity())
                        ages.push_back(static_cast<double>(t) - msg[0]);
                }
            } else if (write_now) {
                msg[0] = static_cast<double>(now());
                msg[1] = seq;
                rt_mbx_ovrwr_send(e.mbx, msg, sizeof msg);
            }
        }
    }
    const uint64_t n = ages.size();
    const bool sent = write_all(1, &n, sizeof n) && write_all(1, ages.data(), n * sizeof(double));
    for (End& e : ends)
        rt_named_mbx_delete(e.mbx);
    return sent ? 0 : 1;
}

// A task that answers every rpc with its word, until it is ended.
int echo_main(const char* name, int cpu_mask) {
    const ZukaTask self = rt_task_init_schmod(nam2num(name), 10, 0, 0, 0, cpu_mask);
    if (self == 0) return 1;
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        long msg = 0;
        const long from = rt_receive(0, &msg);
        if (from > 0) rt_return(static_cast<ZukaTask>(from), msg);
    }
}

// A task that makes rpcs to the task `name` of its node: for every 'r' on its standard input,
// `count` of them, then a line with the nanoseconds one took, or "failed".
int caller_main(const char* name, int cpu_mask, int count) {
    const ZukaTask self = rt_task_init_schmod(0, 10, 0, 0, 0, cpu_mask);
    const ZukaTask echo = rt_get_adr(nam2num(name));
    if (self == 0 || echo == 0 || count <= 0) return 1;
    printf("ready\n");
    fflush(stdout);
    char c = 0;
    while (read(0, &c, 1) == 1 && c == 'r') {
        bool failed = false;
        long reply = 0;
        const int64_t t0 = now();
        for (int i = 0; i < count; ++i)
            failed |= rt_rpc(echo, i, &reply) <= 0;
        const double ns = static_cast<double>(now() - t0) / count;
        if (failed) {
            printf("failed\n");
        } else {
            printf("%.1f\n", ns);
        }
        fflush(stdout);
    }
    rt_task_delete(self);
    return 0;
}

// A bare ROUTER that answers each frame with a frame of the reply's size.
int router_main(const char* endpoint, size_t reply_bytes) {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_ROUTER);
    if (zmq_bind(s, endpoint) != 0) return 1;
    printf("ready\n");
    fflush(stdout);
    std::vector<uint8_t> reply(reply_bytes), id(256), body(4096);
    for (;;) {
        const int n = zmq_recv(s, id.data(), id.size(), 0);
        if (n < 0) continue;
        zmq_recv(s, body.data(), body.size(), 0);
        zmq_send(s, id.data(), static_cast<size_t>(n), ZMQ_SNDMORE);
        zmq_send(s, reply.data(), reply.size(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The step.

struct Link {
    std::string name;
    bool step_writes;
    int node;  // -1: this node
    MailboxRoute route{0, 0};
    ZukaMbx mbx = 0;
};

// The calls of the overwrite-send and receive-if blocks, for one message.
long send_value(const Link& l, const double* values) {
    if (l.route.node == 0) return rt_mbx_ovrwr_send(l.mbx, values, kMessageBytes);
    long inner[] = {static_cast<long>(l.mbx), reinterpret_cast<long>(values), kMessageBytes};
    return zuka::blocks::remote_mbx_call(l.route, zuka::blocks::kRemoteMbxOvrwrSend,
                                         zuka::blocks::kTransferToNode, inner, 3);
}

long receive_value(const Link& l, double* values) {
    if (l.route.node == 0) return rt_mbx_receive_if(l.mbx, values, kMessageBytes);
    long inner[] = {static_cast<long>(l.mbx), reinterpret_cast<long>(values), kMessageBytes};
    return zuka::blocks::remote_mbx_call(l.route, zuka::blocks::kRemoteMbxReceiveIf,
                                         zuka::blocks::kTransferToCaller, inner, 3);
}

std::atomic<bool> g_step_fifo_refused{false};

struct StepRun {
    std::vector<Link>* links = nullptr;
    int cpu_mask = 1;
    std::atomic<int> phase{0};  // 0 warming up, 1 recording, 2 ending
    std::atomic<bool> started{false};
    bool task_ok = false;
    std::vector<double> cost_ns;
    std::vector<double> in_age_ns;
};

// A periodic task of this program at SCHED_FIFO, as a model's base-rate task (SCHED_OTHER where
// the policy is refused, the same for baseline and subject): each step stamps its messages with
// its start and writes or reads every mailbox once. The records were reserved beforehand: the
// step allocates nothing.
void step_task(StepRun& r) {
    ZukaTask self =
        rt_task_init_schmod(nam2num("NBSTEP"), kStepPriority, 0, 0, SCHED_FIFO, r.cpu_mask);
    if (self == 0) {
        self = rt_task_init_schmod(nam2num("NBSTEP"), kStepPriority, 0, 0, 0, r.cpu_mask);
        if (self != 0) g_step_fifo_refused.store(true, std::memory_order_relaxed);
    }
    r.task_ok = self != 0;
    r.started.store(true, std::memory_order_release);
    if (self == 0) return;
    rt_task_make_periodic(self, rt_get_time() + kStepPeriod, kStepPeriod);
    std::vector<double> last_seq(r.links->size(), -1);
    double seq = 0;
    int phase = 0;
    while ((phase = r.phase.load(std::memory_order_acquire)) != 2) {
        rt_task_wait_period();
        const int64_t t0 = now();
        seq += 1;
        const double out[2] = {static_cast<double>(t0), seq};
        for (size_t i = 0; i < r.links->size(); ++i) {
            const Link& l = (*r.links)[i];
            if (l.step_writes) {
                send_value(l, out);
                continue;
            }
            double in[2];
            if (receive_value(l, in) == 0 && in[1] != last_seq[i]) {
                last_seq[i] = in[1];
                if (phase == 1 && r.in_age_ns.size() < r.in_age_ns.capacity())
                    r.in_age_ns.push_back(static_cast<double>(t0) - in[0]);
            }
        }
        const int64_t t1 = now();
        if (phase == 1 && r.cost_ns.size() < r.cost_ns.capacity())
            r.cost_ns.push_back(static_cast<double>(t1 - t0));
    }
    rt_task_delete(self);
}

struct Agent {
    Child child;
    int node = 0;
};

std::vector<Agent> g_agents;

// The figures of one configuration.
struct Row {
    bool ok = false;
    int nodes = 0;  // 0: the baseline, every mailbox on this node
    int mailboxes = 0, out_count = 0, in_count = 0;
    double cost_median = -1, cost_p99 = -1;
    double out_age_median = -1, out_age_p99 = -1;
    double in_age_median = -1, in_age_p99 = -1;
    std::vector<double> agent_cpu;  // percent of one processor, per agent in use
    double agent_cpu_total = 0;
    double peer_cpu_total = 0;  // the measuring peers' load beside the agents
    double program_cpu = 0;     // the step's program: its step, network and I/O threads
    bool agents_stopped = false;
};

int g_config = 0;  // numbers the mailbox names, so no configuration meets another's leftovers

// Which mailboxes go where: spread over the nodes round the ring, the directions alternating so
// that every node holds both kinds once it holds two.
std::vector<Link> make_links(int nodes, int mailboxes) {
    std::vector<Link> links;
    const int ring = nodes == 0 ? 1 : nodes;
    for (int i = 0; i < mailboxes; ++i) {
        char name[16];
        snprintf(name, sizeof name, "M%02d%02d", g_config % 100, i % 100);
        Link l;
        l.name = name;
        l.node = nodes == 0 ? -1 : i % ring;
        l.step_writes = ((i % ring) + (i / ring)) % 2 == 0;
        links.push_back(l);
    }
    ++g_config;
    return links;
}

void close_links(std::vector<Link>& links) {
    for (Link& l : links) {
        zuka::blocks::close_mailbox(l.route, l.mbx);
        zuka::blocks::close_route(l.route);
        l.mbx = 0;
        l.route = {0, 0};
    }
}

Row run_config(const Placement& place, int nodes, int mailboxes, bool stop_agents = false) {
    Row row;
    row.nodes = nodes;
    row.mailboxes = mailboxes;
    row.agents_stopped = stop_agents;
    std::vector<Link> links = make_links(nodes, mailboxes);
    for (const Link& l : links)
        ++(l.step_writes ? row.out_count : row.in_count);
    // The peers: one a node in use, or one on this node for the baseline.
    const int peer_count = nodes == 0 ? 1 : std::min(nodes, mailboxes);
    std::vector<Child> peers;
    bool ok = true;
    for (int p = 0; p < peer_count && ok; ++p) {
        // Node 0's peer reads the values the step sends it; every other peer only writes.
        std::vector<std::string> args = {g_self, "--peer", p == 0 ? "1" : "0"};
        for (const Link& l : links)
            if (l.node == (nodes == 0 ? -1 : p))
                args.push_back(l.name + (l.step_writes ? ":o" : ":i"));
        peers.push_back(start(args, nodes == 0 ? g_domain_a : node_domain(p), place.remote_cpu));
        ok = peers.back().pid > 0 && read_line(peers.back().from, 5000) == "ready";
    }
    for (size_t i = 0; i < links.size() && ok; ++i) {
        Link& l = links[i];
        const std::string address = l.node < 0 ? "0" : node_address(l.node);
        const char* kind = l.step_writes ? "mbx_ovrwr_send out" : "mbx_receive_if inp";
        ok = zuka::blocks::open_route(kind, l.name.c_str(), address.c_str(), &l.route);
        if (ok) l.mbx = zuka::blocks::open_mailbox(l.route, l.name.c_str(), kMessageBytes);
        ok = ok && l.mbx != 0;
        if (!ok) {
            install_handlers();
            fprintf(stderr, "net_bench: mailbox %s on %s not had\n", l.name.c_str(),
                    address.c_str());
        }
    }
    const int agents_used = nodes == 0 ? 0 : std::min(nodes, mailboxes);
    for (int a = 0; a < agents_used; ++a)
        bench::pin_threads(g_agents[a].child.pid, place.remote_cpu);
    if (ok) {
        const size_t steps = static_cast<size_t>(g_settings.window_ms) + 100;
        StepRun run;
        run.links = &links;
        run.cpu_mask = 1 << place.local_cpu;
        run.cost_ns.reserve(steps);
        run.in_age_ns.reserve(steps * static_cast<size_t>(row.in_count) + 1);
        std::thread step([&] { step_task(run); });
        while (!run.started.load(std::memory_order_acquire))
            usleep(1000);
        usleep(static_cast<useconds_t>(g_settings.warmup_ms * 1000));
        for (Child& p : peers)
            ok = write_all(p.to, "s", 1) && ok;
        std::vector<double> cpu0(agents_used), peer_cpu0(peers.size());
        for (size_t p = 0; p < peers.size(); ++p)
            peer_cpu0[p] = bench::cpu_seconds(peers[p].pid);
        for (int a = 0; a < agents_used; ++a)
            cpu0[a] = bench::cpu_seconds(g_agents[a].child.pid);
        const double program_cpu0 = bench::cpu_seconds(getpid());
        const int64_t t0 = now();
        if (stop_agents)
            for (int a = 0; a < agents_used; ++a)
                kill(g_agents[a].child.pid, SIGSTOP);
        run.phase.store(1, std::memory_order_release);
        usleep(static_cast<useconds_t>(g_settings.window_ms * 1000));
        run.phase.store(2, std::memory_order_release);
        step.join();
        if (stop_agents)
            for (int a = 0; a < agents_used; ++a)
                kill(g_agents[a].child.pid, SIGCONT);
        const double seconds = static_cast<double>(now() - t0) / 1e9;
        for (int a = 0; a < agents_used; ++a) {
            const double used = bench::cpu_seconds(g_agents[a].child.pid) - cpu0[a];
            row.agent_cpu.push_back(100 * used / seconds);
            row.agent_cpu_total += row.agent_cpu.back();
        }
        row.program_cpu = 100 * (bench::cpu_seconds(getpid()) - program_cpu0) / seconds;
        for (size_t p = 0; p < peers.size(); ++p)
            row.peer_cpu_total += 100 * (bench::cpu_seconds(peers[p].pid) - peer_cpu0[p]) / seconds;
        ok = run.task_ok && !run.cost_ns.empty();
        row.cost_median = median_of(run.cost_ns);
        row.cost_p99 = percentile(run.cost_ns, 99);
        row.in_age_median = median_of(run.in_age_ns);
        row.in_age_p99 = percentile(run.in_age_ns, 99);
    }
    if (stop_agents) usleep(300000);  // the agents answer what waited before the mailboxes go
    close_links(links);
    std::vector<double> out_ages;
    for (Child& p : peers) {
        if (p.pid > 0 && write_all(p.to, "e", 1)) {
            uint64_t n = 0;
            if (read_all(p.from, &n, sizeof n) && n < (1u << 21)) {
                std::vector<double> ages(n);
                if (read_all(p.from, ages.data(), n * sizeof(double)))
                    out_ages.insert(out_ages.end(), ages.begin(), ages.end());
            }
        }
        close_child(p);
    }
    row.out_age_median = median_of(out_ages);
    row.out_age_p99 = percentile(out_ages, 99);
    row.ok = ok;
    return row;
}

std::string us(double ns) {
    if (ns < 0) return "-";
    char text[32];
    snprintf(text, sizeof text, ns < 10'000 ? "%.2f" : "%.0f", ns / 1000);
    return text;
}

void print_header() {
    printf("  %-8s %-12s %9s %9s %6s | %8s %8s | %8s %8s | %5s %6s | %7s %s\n", "nodes",
           "mbx(out/in)", "step us", "p99", "ratio", "out age", "p99", "in age", "p99", "prog%",
           "peers%", "agents%", "per agent");
}

void print_row(const Row& r, double baseline_cost) {
    char mbx[32], nodes[16];
    snprintf(mbx, sizeof mbx, "%d (%d/%d)", r.mailboxes, r.out_count, r.in_count);
    snprintf(nodes, sizeof nodes, "%s", r.nodes == 0 ? "local" : std::to_string(r.nodes).c_str());
    if (r.agents_stopped) snprintf(nodes, sizeof nodes, "%d stop", r.nodes);
    if (!r.ok) {
        printf("  %-8s %-12s failed\n", nodes, mbx);
        return;
    }
    char ratio[16] = "-";
    if (r.nodes != 0 && baseline_cost > 0)
        snprintf(ratio, sizeof ratio, "%.2f", r.cost_median / baseline_cost);
    std::string per;
    for (double c : r.agent_cpu) {
        char one[16];
        snprintf(one, sizeof one, "%s%.1f", per.empty() ? "" : " ", c);
        per += one;
    }
    char total[16] = "-";
    if (r.nodes != 0) snprintf(total, sizeof total, "%.1f", r.agent_cpu_total);
    // With the agents stopped no value travels: the ages would say only how long they stopped.
    const bool aged = !r.agents_stopped;
    printf("  %-8s %-12s %9s %9s %6s | %8s %8s | %8s %8s | %5.1f %6.1f | %7s %s\n", nodes, mbx,
           us(r.cost_median).c_str(), us(r.cost_p99).c_str(), ratio,
           us(aged ? r.out_age_median : -1).c_str(), us(aged ? r.out_age_p99 : -1).c_str(),
           us(aged ? r.in_age_median : -1).c_str(), us(aged ? r.in_age_p99 : -1).c_str(),
           r.program_cpu, r.peer_cpu_total, total, per.c_str());
}

// ---------------------------------------------------------------------------------------------
// The rpc against its floor.

long remote(long port, unsigned code, unsigned long transfer, std::vector<long> inner) {
    return rt_remote_call((static_cast<unsigned long>(port) << 18) | code, transfer, inner.data(),
                          static_cast<int>(inner.size() * sizeof(long)));
}

struct RpcFigures {
    bool ok = false;
    double bare_us = 0, local_us = 0, remote_us = 0;
    double vs_floor = 0, vs_bare = 0;
    double floor_min = 0, floor_max = 0, bare_min = 0, bare_max = 0;  // the rounds' spread
};

// The local rpc of the floor runs between two programs of node 0 placed as its agent and the task
// that the agent carries the remote rpc to: the agent's own rpc is the part of the remote one
// that the bare trip leaves out.
RpcFigures rpc_against_floor(const Placement& place, int round_tag) {
    RpcFigures f;
    const std::string echo_name = "ECHO" + std::to_string(round_tag);
    const std::string mask = std::to_string(1 << place.remote_cpu);
    // The same bytes as a remote rpc: its request (header and four words) and its answer (header
    // and the reply word, 4 bytes), on the address of node 0's agent.
    const size_t request_bytes = sizeof(zuka::net::RequestHeader) + 16;
    const size_t reply_bytes = sizeof(zuka::net::ReplyHeader) + 4;
    const std::string bare = "tcp://" + node_address(0) + ":" + std::to_string(g_port + 1);
    Child echo = start({g_self, "--echo", echo_name, mask}, node_domain(0), place.remote_cpu);
    Child router = start({g_self, "--router", bare, std::to_string(reply_bytes)}, g_domain_a,
                         place.remote_cpu);
    bool started = read_line(echo.from, 5000) == "ready" && read_line(router.from, 5000) == "ready";
    Child caller = start({g_self, "--caller", echo_name, mask, std::to_string(g_settings.rpcs)},
                         node_domain(0), place.remote_cpu);
    started = started && read_line(caller.from, 5000) == "ready";
    const uint32_t node = rt_address_to_node(node_address(0).c_str());
    const long port = started ? rt_remote_port(node, 0, nam2num(echo_name.c_str())) : 0;
    const long task =
        port > 0 ? remote(port, ZS_GET_ADR, 0, {static_cast<long>(nam2num(echo_name.c_str()))}) : 0;
    bench::pin_threads(g_agents[0].child.pid, place.remote_cpu);
    void* ctx = zmq_ctx_new();
    void* dealer = zmq_socket(ctx, ZMQ_DEALER);
    const int zero = 0;
    zmq_setsockopt(dealer, ZMQ_LINGER, &zero, sizeof zero);
    zmq_connect(dealer, bare.c_str());
    std::vector<uint8_t> out(request_bytes), in(reply_bytes);
    if (started && task > 0) {
        zmq_send(dealer, out.data(), out.size(), 0);
        zmq_recv(dealer, in.data(), in.size(), 0);
        const unsigned long to_caller = zuka::net::transfer_word({0, 0, 3, 4});
        std::vector<double> vs_floor, vs_bare, bare_us, local_us, remote_us;
        const int n = g_settings.rpcs;
        bool failed = false;
        for (int round = 0; round < g_settings.rpc_rounds && !failed; ++round) {
            int64_t t0 = now();
            for (int i = 0; i < n; ++i) {
                zmq_send(dealer, out.data(), out.size(), 0);
                zmq_recv(dealer, in.data(), in.size(), 0);
            }
            const double b = static_cast<double>(now() - t0) / n;
            const std::string line =
                write_all(caller.to, "r", 1) ? read_line(caller.from, 60000) : std::string();
            const double l = atof(line.c_str());
            failed |= l <= 0;
            long reply = 0;
            t0 = now();
            for (int i = 0; i < n; ++i)
                failed |= remote(port, ZS_RPC, to_caller,
                                 {task, i, reinterpret_cast<long>(&reply), 8}) < 0;
            const double r = static_cast<double>(now() - t0) / n;
            bare_us.push_back(b / 1000);
            local_us.push_back(l / 1000);
            remote_us.push_back(r / 1000);
            vs_floor.push_back(r / (b + l));
            vs_bare.push_back(r / b);
        }
        if (!failed) {
            f.ok = true;
            f.bare_us = bench::median(bare_us);
            f.local_us = bench::median(local_us);
            f.remote_us = bench::median(remote_us);
            f.vs_floor = bench::median(vs_floor);
            f.vs_bare = bench::median(vs_bare);
            f.floor_min = *std::min_element(vs_floor.begin(), vs_floor.end());
            f.floor_max = *std::max_element(vs_floor.begin(), vs_floor.end());
            f.bare_min = *std::min_element(vs_bare.begin(), vs_bare.end());
            f.bare_max = *std::max_element(vs_bare.begin(), vs_bare.end());
        }
    } else {
        fprintf(stderr, "net_bench: no rpc partners (started %d, port %ld, remote task %ld)\n",
                started, port, task);
    }
    zmq_close(dealer);
    zmq_ctx_term(ctx);
    if (port > 0) rt_remote_port(node, port, 0);
    close_child(caller);
    close_child(router);
    close_child(echo);
    return f;
}

// ---------------------------------------------------------------------------------------------

// The rows of the remote configurations for the picture: one series a placement and mailbox
// count, against the nodes.
struct PlotPoint {
    std::string series;
    int nodes;
    double ratio, out_age_us, in_age_us, agents_cpu;
};
std::vector<PlotPoint> g_plot;

void write_png() {
    if (g_settings.png.empty() || g_plot.empty()) return;
    if (system("command -v gnuplot >/dev/null 2>&1") != 0) {
        printf("net_bench: no gnuplot, so no picture\n");
        return;
    }
    const std::string data = "/tmp/net_bench-" + std::to_string(getpid()) + ".dat";
    FILE* f = fopen(data.c_str(), "w");
    if (f == nullptr) return;
    std::vector<std::string> titles;
    for (size_t i = 0; i < g_plot.size(); ++i) {
        if (i == 0 || g_plot[i].series != g_plot[i - 1].series) {
            if (i != 0) fprintf(f, "\n\n");
            titles.push_back(g_plot[i].series);
        }
        const PlotPoint& p = g_plot[i];
        fprintf(f, "%d %.3f %.1f %.1f %.1f\n", p.nodes, p.ratio, p.out_age_us, p.in_age_us,
                p.agents_cpu);
    }
    fclose(f);
    std::string words;
    for (const std::string& t : titles)
        words += (words.empty() ? "" : " ") + t;
    const std::string script = "/tmp/net_bench-" + std::to_string(getpid()) + ".gp";
    f = fopen(script.c_str(), "w");
    if (f == nullptr) return;
    fprintf(f,
            "set terminal pngcairo noenhanced size 1400,1000\n"
            "set output '%s'\n"
            "set datafile missing '-1.0'\n"
            "set key left top\n"
            "set logscale x 2\n"
            "set xlabel 'nodes'\n"
            "set xtics (1, 2, 4, 8)\n"
            "set xrange [0.8:10]\n"
            "t = '%s'\n"
            "n = words(t)\n"
            "set multiplot layout 2,2 title 'net_bench: remote mailboxes from a 1 ms step'\n"
            "set title 'step cost, remote / local'\n"
            "plot for [i=0:n-1] '%s' index i using 1:2 with linespoints title word(t, i+1)\n"
            "set logscale y\n"
            "set title 'age of a sent value, median (us)'\n"
            "plot for [i=0:n-1] '%s' index i using 1:3 with linespoints title word(t, i+1)\n"
            "set title 'age of a received value, median (us)'\n"
            "plot for [i=0:n-1] '%s' index i using 1:4 with linespoints title word(t, i+1)\n"
            "unset logscale y\n"
            "set title 'agents CPU, total (%% of one processor)'\n"
            "plot for [i=0:n-1] '%s' index i using 1:5 with linespoints title word(t, i+1)\n"
            "unset multiplot\n",
            g_settings.png.c_str(), words.c_str(), data.c_str(), data.c_str(), data.c_str(),
            data.c_str());
    fclose(f);
    const std::string command = "gnuplot " + script;
    if (system(command.c_str()) == 0)
        printf("net_bench: picture in %s\n", g_settings.png.c_str());
    else
        printf("net_bench: gnuplot failed, no picture\n");
    unlink(script.c_str());
    unlink(data.c_str());
}

bool start_agents(int count) {
    for (int n = 0; n < count; ++n) {
        Agent a;
        a.node = n;
        a.child = start({g_zuka, "net", "serve", "--bind", node_address(n)}, node_domain(n), 0,
                        g_agent_log);
        const std::string line = a.child.pid > 0 ? read_line(a.child.from, 5000) : "";
        g_agents.push_back(a);
        if (line.find("serving") == std::string::npos) {
            fprintf(stderr, "net_bench: the agent of node %d on %s did not start\n", n,
                    node_address(n).c_str());
            return false;
        }
    }
    return true;
}

void remove_domains(int nodes) {
    for (int n = 0; n < nodes; ++n) {
        const std::string reset =
            "ZUKA_DOMAIN=" + node_domain(n) + " " + g_zuka + " reset >/dev/null 2>&1";
        if (system(reset.c_str()) != 0) unlink(("/dev/shm/zuka-" + node_domain(n)).c_str());
    }
}

const char* tag_of(const Placement& p) {
    return p.local_cpu == p.remote_cpu ? "1cpu" : "2cpu";
}

int run_bench(const std::string& build) {
    g_zuka = build + "/bin/zuka";
    g_agent_log = build + "/bench/net_bench-agents.log";
    if (FILE* f = fopen(g_agent_log.c_str(), "w")) fclose(f);
    printf("net_bench: what the agents say goes to %s\n", g_agent_log.c_str());
    const std::vector<int> cpus = bench::usable_cpus();
    std::vector<Placement> placements = {{"@1cpu", cpus[0], cpus[0]}};
    if (cpus.size() > 1)
        placements.push_back({"@2cpu", cpus[0], cpus[1]});
    else
        printf("net_bench: one processor only, measured on it alone (@1cpu)\n");
    bench::pin(0, cpus[0]);
    const int max_nodes = *std::max_element(g_settings.nodes.begin(), g_settings.nodes.end());
    if (!start_agents(max_nodes)) return 1;
    // This program's main thread is a task (it makes the local rpcs), made on its processor.
    const ZukaTask self = rt_task_init_schmod(nam2num("NBMAIN"), 5, 0, 0, 0, 1 << cpus[0]);
    if (self == 0) {
        fprintf(stderr, "net_bench: cannot become a task of domain %s\n", g_domain_a.c_str());
        return 1;
    }
    printf(
        "net_bench: domain %s, agents on %s..%s port %d, step period %lld us, window %lld ms%s\n",
        g_domain_a.c_str(), node_address(0).c_str(), node_address(max_nodes - 1).c_str(), g_port,
        static_cast<long long>(kStepPeriod / 1000), static_cast<long long>(g_settings.window_ms),
        g_settings.quick ? " (quick)" : "");
    int failures = 0;
    int tag = 0;
    for (const Placement& place : placements) {
        for (const Agent& a : g_agents)
            bench::pin_threads(a.child.pid, place.remote_cpu);
        printf("\nplacement %s: step program on CPU %d; agents, peers and partners on CPU %d\n",
               place.name, place.local_cpu, place.remote_cpu);
        const RpcFigures rpc = rpc_against_floor(place, tag++);
        if (rpc.ok) {
            printf(
                "remote-rpc       bare zmq %7.1f us + local rpc %6.1f us = floor %7.1f us; remote "
                "rpc %7.1f us; vs floor %.2f, vs bare zmq %.2f (median of %d rounds)\n",
                rpc.bare_us, rpc.local_us, rpc.bare_us + rpc.local_us, rpc.remote_us, rpc.vs_floor,
                rpc.vs_bare, g_settings.rpc_rounds);
            printf("ratio remote-rpc-vs-floor@%s %.2f goal 1.15 min %.2f max %.2f\n", tag_of(place),
                   rpc.vs_floor, rpc.floor_min, rpc.floor_max);
            // Against the bare trip alone it is reported, no goal: its floor is the bare trip
            // and the local rpc together.
            printf("ratio remote-rpc-vs-bare-zmq@%s %.2f goal info min %.2f max %.2f\n",
                   tag_of(place), rpc.vs_bare, rpc.bare_min, rpc.bare_max);
        } else {
            printf("remote-rpc       failed\n");
            ++failures;
        }
        printf(
            "remote-step      step every %lld us; step cost median and p99, ratio of medians "
            "to the local baseline; value age from write to readable on the other side, us; "
            "agents' CPU in %% of one processor\n",
            static_cast<long long>(kStepPeriod / 1000));
        print_header();
        double worst = 0, stopped = -1;
        for (int m : g_settings.mailboxes) {
            // The baseline before and after the remote configurations; the ratios are taken
            // against the mean of the two, so that a load that came or went meanwhile moves both.
            std::vector<Row> rows;
            rows.push_back(run_config(place, 0, m));
            for (int n : g_settings.nodes)
                if (n <= m) rows.push_back(run_config(place, n, m));  // else no mailbox there
            // The largest configuration again with every agent stopped: the step must not notice.
            const bool last = m == g_settings.mailboxes.back();
            if (last) rows.push_back(run_config(place, max_nodes, m, true));
            rows.push_back(run_config(place, 0, m));
            double base = 0;
            int bases = 0;
            for (const Row& r : rows) {
                if (r.nodes != 0) continue;
                if (r.ok && r.cost_median > 0) {
                    base += r.cost_median;
                    ++bases;
                } else {
                    ++failures;
                }
            }
            base = bases > 0 ? base / bases : 0;
            for (const Row& r : rows) {
                print_row(r, base);
                if (r.nodes == 0) continue;
                if (!r.ok || base <= 0) {
                    ++failures;
                    continue;
                }
                const double ratio = r.cost_median / base;
                if (r.agents_stopped) {
                    stopped = ratio;
                    continue;
                }
                worst = std::max(worst, ratio);
                g_plot.push_back({std::string(tag_of(place)) + "/" + std::to_string(m) + "mbx",
                                  r.nodes, ratio, r.out_age_median / 1000, r.in_age_median / 1000,
                                  r.agent_cpu_total});
            }
        }
        printf("ratio remote-step-vs-local-worst@%s %.2f goal 1.5\n", tag_of(place), worst);
        if (stopped >= 0)
            printf("ratio remote-step-agents-stopped-vs-local@%s %.2f goal 1.5\n", tag_of(place),
                   stopped);
    }
    rt_task_delete(self);
    write_png();
    printf("\nnet_bench: the step ran at %s\n",
           g_step_fifo_refused.load() ? "SCHED_OTHER (SCHED_FIFO was refused)" : "SCHED_FIFO");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--peer") == 0)
        return peer_main(strcmp(argv[2], "1") == 0, argc - 3, argv + 3);
    if (argc == 4 && strcmp(argv[1], "--echo") == 0) return echo_main(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "--caller") == 0)
        return caller_main(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 4 && strcmp(argv[1], "--router") == 0)
        return router_main(argv[2], strtoul(argv[3], nullptr, 10));
    std::string build;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            g_settings.quick = true;
        } else if (strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
            g_settings.png = argv[++i];
        } else if (build.empty() && argv[i][0] != '-') {
            build = argv[i];
        } else {
            build.clear();
            break;
        }
    }
    if (build.empty()) {
        fprintf(stderr, "usage: net_bench BUILD_DIR [--quick] [--png FILE]\n");
        return 2;
    }
    if (g_settings.quick) {
        g_settings.warmup_ms = 100;
        g_settings.window_ms = 300;
        g_settings.nodes = {1, 8};
        g_settings.rpc_rounds = 3;
        g_settings.rpcs = 200;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    g_self = self;
    // A domain of its own, whatever the caller's: the nodes' domains are named after it.
    const char* domain = getenv("ZUKA_DOMAIN");
    g_domain_base = std::string(domain != nullptr && *domain != '\0' ? domain : "bench") + "-net" +
                    std::to_string(getpid());
    g_domain_a = g_domain_base + "-a";
    setenv("ZUKA_DOMAIN", g_domain_a.c_str(), 1);
    if (getenv("ZUKA_NET_PORT") == nullptr)
        setenv("ZUKA_NET_PORT", std::to_string(17300 + 2 * (getpid() % 50)).c_str(), 1);
    g_port = zuka::net::net_port_from_environment();
    if (g_port == 0 || g_port == 65535) {
        fprintf(stderr, "net_bench: ZUKA_NET_PORT is no port number below 65535\n");
        return 2;
    }
    g_domain_files.push_back("/dev/shm/zuka-" + g_domain_a);
    for (int n = 0; n < kMaxNodes; ++n)
        g_domain_files.push_back("/dev/shm/zuka-" + node_domain(n));
    install_handlers();
    atexit(end_all_children);
    const int status = run_bench(build);
    end_all_children();
    remove_domains(kMaxNodes);
    unlink(("/dev/shm/zuka-" + g_domain_a).c_str());
    return status;
}
