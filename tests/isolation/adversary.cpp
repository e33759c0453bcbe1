// A program that makes one kind of kernel call on objects of its own, over and over, until the
// kernel stops it at the point that ZUKA_TEST_PARK names (the test lets it go on later). Its
// exit status says whether its own calls still worked after it was let go.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/inspect.h"
#include "zuka/zuka.h"

namespace {

constexpr int kRounds = 3;  // the first call parks; the others show it goes on afterwards

// A task of this program that answers every message, for the message kinds.
class Echo {
  public:
    Echo() {
        thread_ = std::thread([this] {
            ZukaTask me = rt_task_init_schmod(nam2num("ADVE"), 20, 0, 0, 0, 0xFF);
            task_ = me;
            std::vector<char> buf(4 << 20);
            for (;;) {
                int len = 0;
                long from = rt_receivex(0, buf.data(), static_cast<int>(buf.size()), &len);
                if (from <= 0) break;
                rt_returnx(static_cast<ZukaTask>(from), buf.data(), len);
                if (len == 1) break;  // the end
            }
            rt_task_delete(me);
        });
        while (task_.load() == 0)
            usleep(1000);
    }
    ~Echo() {
        char end = 0, back = 0;
        rt_rpcx(task_, &end, &back, 1, 1);
        thread_.join();
    }
    ZukaTask task() const { return task_; }

  private:
    std::atomic<ZukaTask> task_{0};
    std::thread thread_;
};

int litter() {
    unsetenv("ZUKA_TEST_PARK");
    ZukaTask t = rt_task_init_schmod(nam2num("ADVLT"), 40, 0, 0, 0, 0xFF);
    ZukaSem s = rt_typed_sem_init(nam2num("ADVLS"), 1, ZUKA_SEM_COUNTING);
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("ADVLM"), 64, ZUKA_MBX_FIFO);
    return t != 0 && s != 0 && m != 0 ? 0 : 1;
}

// Leaves a dead program behind: a child, forked while this program is still one thread and no
// program of the domain, that takes a task, a semaphore and a mailbox and ends without giving
// any of them back. False when it could not be run.
bool leave_a_dead_program() {
    const pid_t pid = fork();
    if (pid == 0) _exit(litter());
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

int run(const std::string& kind) {
    if (kind == "reap" && !leave_a_dead_program()) return 13;
    ZukaTask self = rt_task_init_schmod(nam2num("ADVS"), 30, 0, 0, 0, 0xFF);
    if (self == 0) return 10;
    int failures = 0;
    if (kind == "mbx-write" || kind == "mbx-read") {
        const int size = 8 << 20;
        std::vector<char> bytes(size, 'x');
        ZukaMbx m = rt_typed_named_mbx_init(nam2num("ADVM"), size, ZUKA_MBX_FIFO);
        if (m == 0) return 11;
        for (int i = 0; i < kRounds; ++i) {
            failures += rt_mbx_ovrwr_send(m, bytes.data(), size) != 0;
            failures += rt_mbx_receive_if(m, bytes.data(), size) != 0;
        }
        rt_named_mbx_delete(m);
    } else if (kind == "task-lock" || kind == "bulk-copy") {
        Echo echo;
        const int size = kind == "bulk-copy" ? (2 << 20) : 16;
        std::vector<char> out(size, 'y'), in(size);
        for (int i = 0; i < kRounds; ++i)
            failures += rt_rpcx(echo.task(), out.data(), in.data(), size, size) <= 0;
    } else if (kind == "sem-lock") {
        ZukaSem s = rt_typed_sem_init(nam2num("ADVSEM"), 0, ZUKA_SEM_COUNTING);
        for (int i = 0; i < kRounds; ++i) {
            failures += rt_sem_signal(s) != 0;
            failures += rt_sem_wait_if(s) != 1;
        }
        rt_sem_delete(s);
    } else if (kind == "heap-lock") {
        for (int i = 0; i < kRounds; ++i) {
            ZukaMbx m = rt_typed_named_mbx_init(nam2num("ADVH"), 1 << 20, ZUKA_MBX_FIFO);
            failures += m == 0;
            rt_named_mbx_delete(m);
        }
    } else if (kind == "claim") {
        for (int i = 0; i < kRounds; ++i) {
            ZukaSem s = rt_typed_sem_init(nam2num("ADVC"), 0, ZUKA_SEM_COUNTING);
            failures += s == 0;
            rt_sem_delete(s);
        }
    } else if (kind == "reap") {
        // The dead program was removed (and this one stopped there) as it attached.
        for (int i = 0; i < kRounds; ++i)
            failures += zuka::kernel::collect_garbage() < 0;
    } else {
        return 12;
    }
    rt_task_delete(self);
    return failures == 0 ? 0 : 20 + failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    return run(argv[1]);
}
