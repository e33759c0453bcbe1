// rtmon: the host monitoring client. Finds a target by its host interface task's name and speaks
// the host protocol to it: start a waiting target, stop it, read its model time and its
// base-rate task.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "kernel/inspect.h"
#include "zuka/zuka.h"

namespace {

constexpr int kFailed = 1;
constexpr int kNoTarget = 2;
// A target answers at once; one that does not within this long is taken as stalled.
constexpr RTIME kReplyTimeout = 5'000'000'000LL;

const char kUsage[] =
    "Usage: rtmon [--name IFTASK] COMMAND\n"
    "\n"
    "Commands:\n"
    "  start   start a target that waits for the start order (rotor_drift -w)\n"
    "  stop    end the target's run\n"
    "  time    print the model time in seconds and whether the model runs\n"
    "  brt     print the handle of the target's base-rate task\n"
    "\n"
    "  --name IFTASK   the target's host interface task (default IFTASK)\n"
    "\n"
    "The domain is ZUKA_DOMAIN (set but empty is an error), or the machine's one domain when\n"
    "it is not set.\n"
    "Exit status: 0 done, 1 bad usage, no domain, or the target did not answer, 2 no such\n"
    "target.\n";

// The client is a task of its own for the length of one command.
class Client {
  public:
    Client() : self_(rt_task_init_schmod(0, 50, 0, 0, 0, 0xFF)) {}
    ~Client() {
        if (self_ != 0) rt_task_delete(self_);
    }
    bool ok() const { return self_ != 0; }

  private:
    ZukaTask self_;
};

// Why a call to the target failed, in the user's terms.
const char* failure_text(long code) {
    switch (code) {
        case ZUKA_ETIMEDOUT:
            return "it did not answer in time";
        case ZUKA_EDEAD:
            return "it ended";
        case ZUKA_EBADH:
            return "it is gone";
        case ZUKA_ECANCELED:
            return "it gave up the request before its message came";
        case ZUKA_ENOSPC:
            return "the kernel's message memory is full; end programs or free mailboxes";
        case ZUKA_ENOTASK:
            return "rtmon is not a task of the kernel";
        case ZUKA_EIO:
            return "the domain cannot be reached";
        default:
            return "the kernel refused the call";
    }
}

// Sends a request word; false with a message when the target does not answer.
bool request(ZukaTask target, char what, long* reply) {
    long r = rt_rpc_timed(target, what, reply, kReplyTimeout);
    if (r > 0) return true;
    fprintf(stderr, "rtmon: the '%c' request failed: %s\n", what, failure_text(r));
    return false;
}

// The extended message that follows a request word.
bool exchange(ZukaTask target, char what, const void* out, int out_size, void* in, int in_size) {
    long r = rt_rpcx_timed(target, out, in, out_size, in_size, kReplyTimeout);
    if (r > 0) return true;
    fprintf(stderr, "rtmon: the '%c' request failed half-way: %s\n", what, failure_text(r));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    zuka::kernel::declare_tool();
    std::string name = "IFTASK";
    const char* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else if (command == nullptr && argv[i][0] != '-') {
            command = argv[i];
        } else {
            fprintf(stderr, "rtmon: unexpected argument: %s\nTry 'rtmon --help'.\n", argv[i]);
            return kFailed;
        }
    }
    if (command == nullptr) {
        fputs(kUsage, stderr);
        return kFailed;
    }
    const std::string cmd = command;
    if (cmd != "start" && cmd != "stop" && cmd != "time" && cmd != "brt") {
        fprintf(stderr, "rtmon: unknown command: %s\nTry 'rtmon --help'.\n", command);
        return kFailed;
    }
    // Only six characters count: a longer name would silently name another target.
    if (name.empty() || name.size() > 6) {
        fprintf(stderr, "rtmon: task names have 1 to 6 characters: \"%s\"\nTry 'rtmon --help'.\n",
                name.c_str());
        return kFailed;
    }
    if (!zuka::kernel::attached()) return kFailed;  // the kernel said why
    ZukaTask target = rt_get_adr(nam2num(name.c_str()));
    if (target == 0) {
        fprintf(stderr, "rtmon: no target whose host interface task is %s\n", name.c_str());
        return kNoTarget;
    }
    Client client;
    if (!client.ok()) {
        fprintf(stderr, "rtmon: cannot become a task of the kernel: its object table is full\n");
        return kFailed;
    }
    long reply = 0;
    if (cmd == "start") {
        if (!request(target, 's', &reply)) return kFailed;
        printf("started\n");
    } else if (cmd == "stop") {
        if (!request(target, 't', &reply)) return kFailed;
        printf("stopping\n");
    } else if (cmd == "brt") {
        if (!request(target, 'b', &reply)) return kFailed;
        printf("%u\n", static_cast<uint32_t>(reply));
    } else {
        if (!request(target, 'm', &reply)) return kFailed;
        const int32_t nothing = 0;
        float t = 0;
        if (!exchange(target, 'm', &nothing, sizeof nothing, &t, sizeof t)) return kFailed;
        printf("%.6f %s\n", static_cast<double>(t),
               static_cast<int32_t>(reply) != 0 ? "running" : "not running");
    }
    return 0;
}
