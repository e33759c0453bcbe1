// The tools in a full kernel: with every program slot, every object slot or all message memory
// taken, zuka still lists and cleans up, rtmon still stops a target, and the messages name the
// real cause instead of "no target" or a target that "stopped answering".
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/arena.h"
#include "kernel/inspect.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::fork_child;
using zuka::testing::join_child;
using zuka::testing::Notice;
using zuka::testing::program;
using zuka::testing::run;

// A stand-in for a target's host interface task: answers 'b', 'm' and its time exchange, and
// ends its process (exit 0) at 't'.
int serve_as_target(Notice& ready) {
    ZukaTask self = rt_task_init_schmod(nam2num("FAKETG"), 10, 0, 0, 0, 0xFF);
    ready.post(self != 0 ? 1 : 0);
    if (self == 0) return 9;
    for (;;) {
        long word = 0;
        long from = rt_receive(0, &word);
        if (from <= 0) return 8;
        const ZukaTask client = static_cast<ZukaTask>(from);
        if (word == 't') {
            rt_return(client, 1);
            rt_task_delete(self);
            return 0;
        }
        if (word == 'b') {
            rt_return(client, self);
        } else if (word == 'm') {
            rt_return(client, 1);
            int32_t nothing = 0;
            int len = 0;
            if (rt_receivex_timed(client, &nothing, sizeof nothing, &len, 2'000'000'000) > 0) {
                const float t = 1.5f;
                rt_returnx(client, &t, sizeof t);
            }
        } else {
            rt_return(client, -1);
        }
    }
}

class Target {
  public:
    Target() {
        Notice ready;
        pid_ = fork_child([&] { return serve_as_target(ready); });
        ok_ = ready.wait() == 1;
    }
    ~Target() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            join_child(pid_);
        }
    }
    bool ok() const { return ok_; }
    // The exit status once stopped: 0 when it took the stop order.
    int join() {
        int status = join_child(pid_);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

struct ToolCase {
    const char* command;  // "zuka ..." or "rtmon ..."
    int status;
    const char* out;  // a part of standard output, or of standard error when it failed
};

void expect_tools(std::initializer_list<ToolCase> cases) {
    for (const ToolCase& c : cases) {
        auto r = run(program("") + c.command);
        EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.out), std::string::npos) << c.command << ": " << text;
    }
}

TEST(FullKernel, ToolsWorkWhenEveryProgramSlotIsTaken) {
    Target target;
    ASSERT_TRUE(target.ok());
    // Programs attach until the kernel refuses one, with its reason.
    std::vector<pid_t> programs;
    bool refused = false;
    for (int i = 0; i < zuka::kernel::kMaxProcs && !refused; ++i) {
        Notice attached;
        pid_t p = fork_child([&] {
            bool ok = false;
            auto said = zuka::testing::capture_output([&] { ok = zuka::kernel::attached(); });
            attached.post(ok ? 1 : 0);
            if (!ok) return said.err.find("too many programs") != std::string::npos ? 3 : 4;
            for (;;)
                pause();
            return 0;
        });
        if (attached.wait() == 1) {
            programs.push_back(p);
        } else {
            EXPECT_EQ(join_child(p), 3);  // refused, saying why
            refused = true;
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_GE(programs.size(),
              static_cast<size_t>(zuka::kernel::kMaxProcs - zuka::kernel::kToolProcs - 2));

    expect_tools({
        {"zuka ls", 0, "FAKETG"},
        {"zuka gc", 0, "removed 0 dead programs"},
        {"zuka mbx get NOSUCH", 2, "no mailbox named NOSUCH"},
        {"rtmon --name FAKETG brt", 0, "\n"},
        {"rtmon --name NOSUCH brt", 2, "no target"},
    });
    // The dead that zuka gc reports are the ones its own attach removed.
    for (size_t dead : {1, 3}) {
        for (size_t i = 0; i < dead; ++i) {
            kill(programs.back(), SIGKILL);
            join_child(programs.back());
            programs.pop_back();
        }
        auto r = run(program("zuka") + " gc");
        EXPECT_EQ(r.out, "removed " + std::to_string(dead) + " dead program" +
                             (dead == 1 ? "" : "s") + "\n");
    }
    expect_tools({{"rtmon --name FAKETG stop", 0, "stopping"}});
    EXPECT_EQ(target.join(), 0);
    for (pid_t p : programs) {
        kill(p, SIGKILL);
        join_child(p);
    }
}

TEST(FullKernel, RtmonStopsATargetWhenTheObjectTableIsFull) {
    Target target;
    ASSERT_TRUE(target.ok());
    std::vector<ZukaSem> sems;
    while (ZukaSem s = rt_typed_sem_init(0, 0, ZUKA_SEM_COUNTING))
        sems.push_back(s);
    ASSERT_GT(sems.size(), 100u);
    // A program finds no slot; a tool finds the ones kept for it.
    EXPECT_EQ(rt_typed_sem_init(0, 0, ZUKA_SEM_COUNTING), 0u);
    expect_tools({
        {"zuka ls", 0, "FAKETG"},
        {"rtmon --name FAKETG time", 0, "1.500000 running"},
        {"rtmon --name FAKETG stop", 0, "stopping"},
    });
    EXPECT_EQ(target.join(), 0);
    for (ZukaSem s : sems)
        EXPECT_EQ(rt_sem_delete(s), 0);
}

TEST(FullKernel, RtmonNeedsNoMessageMemory) {
    Target target;
    ASSERT_TRUE(target.ok());
    std::vector<ZukaMbx> boxes;
    int n = 0;
    for (int size = zuka::kernel::kMaxMessage; size >= 16; size /= 2) {
        while (ZukaMbx m = rt_typed_named_mbx_init(nam2num(("HF" + std::to_string(++n)).c_str()),
                                                   size, ZUKA_MBX_FIFO))
            boxes.push_back(m);
    }
    ASSERT_FALSE(boxes.empty());
    // The host protocol's exchanges are small: they travel inside the task slots and need none
    // of the message memory.
    expect_tools({
        {"rtmon --name FAKETG time", 0, "1.500000 running"},
        {"rtmon --name FAKETG brt", 0, "\n"},
        {"rtmon --name FAKETG stop", 0, "stopping"},
    });
    EXPECT_EQ(target.join(), 0);
    for (ZukaMbx m : boxes)
        EXPECT_EQ(rt_named_mbx_delete(m), 0);
}

TEST(FullKernel, RtmonRefusesNamesThatCannotBeATaskName) {
    expect_tools({
        {"rtmon --name IFTASK2 stop", 1, "1 to 6 characters"},
        {"rtmon --name '' stop", 1, "1 to 6 characters"},
        {"rtmon --name NOSUCH stop", 2, "no target"},
    });
}

}  // namespace
