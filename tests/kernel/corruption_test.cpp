// A damaged arena is an error and a message, never a crash, a hang or a write into another
// object. Each case damages one field kind of a fresh domain, then runs every kind of call over
// it in a child process (a crash or a hang shows there), and finds the damage in `zuka check` and
// the canary objects untouched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/inspect.h"
#include "kernel/internal.h"
#include "support/domain.h"
#include "support/process.h"
#include "zuka/zuka.h"

namespace {

using namespace zuka::kernel;
using zuka::testing::fork_child;
using zuka::testing::join_child;

// The objects of one case: a receiving task (this thread), a sender queued at it, a one-message
// mailbox and a stream, a semaphore, and canaries whose contents must survive.
struct World {
    Arena* a;
    ZukaTask self, sender;
    ZukaMbx box, stream, canary_box;
    ZukaSem sem, canary_sem;
    ObjSlot& slot(uint32_t h) { return a->objects[handle_index(h)]; }
};

const double kCanary[2] = {1234.5, -6789.25};

// Every kind of call, with results that must be errors or ordinary answers; never a crash.
void exercise(World& w) {
    double v[2] = {1, 2};
    rt_mbx_ovrwr_send(w.box, v, sizeof v);
    rt_mbx_send_if(w.box, v, sizeof v);
    rt_mbx_receive_if(w.box, v, sizeof v);
    rt_mbx_send_if(w.stream, v, 8);
    rt_mbx_receive_if(w.stream, v, 8);
    int capacity = 0, held = 0;
    rt_mbx_info(w.box, &capacity, &held);
    rt_sem_signal(w.sem);
    rt_sem_wait_if(w.sem);
    rt_get_adr(nam2num("CBOX"));
    long msg = 0;
    rt_receive_timed(0, &msg, 20'000'000);
    ZukaMbx extra = rt_typed_named_mbx_init(nam2num("CXTRA"), 64, ZUKA_MBX_FIFO);
    if (extra != 0) rt_named_mbx_delete(extra);
    std::vector<ObjectInfo> objects;
    list_objects(objects);
    collect_garbage();
}

struct Case {
    const char* what;
    std::function<void(World&)> damage;
};

// The cases, one a field kind; each names what the check must find.
std::vector<Case> cases() {
    return {
        {"index: a receiver's queue head out of the table",
         [](World& w) { w.slot(w.self).task.queue_head = 4999; }},
        {"queue link: a sender linked to itself",
         [](World& w) { w.slot(w.sender).task.queue_next = handle_index(w.sender); }},
        {"offset: a mailbox buffer inside the object table",
         [](World& w) { w.slot(w.box).mbx.buffer = 64; }},
        {"offset: a mailbox buffer over the canary's",
         [](World& w) { w.slot(w.box).mbx.buffer = w.slot(w.canary_box).mbx.buffer; }},
        {"offset: a mailbox buffer past the arena",
         [](World& w) { w.slot(w.stream).mbx.buffer = uint64_t{1} << 40; }},
        {"size: a mailbox capacity beyond its buffer",
         [](World& w) { w.slot(w.box).mbx.capacity = 0x7FFFFFFF; }},
        {"size: a message larger than its room",
         [](World& w) {
             w.slot(w.self).task.in.ext = 1;
             w.slot(w.self).task.in.size = 1 << 30;
         }},
        {"count: a mailbox holding more than its capacity",
         [](World& w) { w.slot(w.stream).tail.fetch_add(100000); }},
        {"count: a negative semaphore count", [](World& w) { w.slot(w.sem).sem.count = -5; }},
        {"owner: an object owned by no program slot",
         [](World& w) {
             ObjSlot& s = w.slot(w.sem);
             SlotState st = state_of(&s);
             st.owner = 100;
             s.state.store(pack_state(st));
         }},
        {"owner: a living program without a process id",
         [](World& w) { w.a->procs[my_proc()].pid.store(-7); }},
        {"lock word: held by a thread that does not exist",
         [](World& w) { w.slot(w.sem).lock.__data.__lock = 0x3FFFFF00; }},
        {"heap: a chunk header overwritten",
         [](World& w) { memset(at(w.a, w.a->heap_offset), 0xA5, 16); }},
        {"state: an unknown state word", [](World& w) { w.slot(w.stream).state.store(~0u); }},
    };
}

int run_case(const Case& c, const std::string& domain) {
    setenv("ZUKA_DOMAIN", domain.c_str(), 1);
    World w{};
    w.a = arena();
    if (w.a == nullptr) return 10;
    w.self = rt_task_init_schmod(nam2num("CSELF"), 5, 0, 0, 0, 0xFF);
    w.box = rt_typed_named_mbx_init(nam2num("CBOX"), 16, ZUKA_MBX_FIFO);
    w.stream = rt_typed_named_mbx_init(nam2num("CSTRM"), 48, ZUKA_MBX_FIFO);
    w.canary_box = rt_typed_named_mbx_init(nam2num("CCANB"), 16, ZUKA_MBX_FIFO);
    w.sem = rt_typed_sem_init(nam2num("CSEM"), 1, ZUKA_SEM_COUNTING);
    w.canary_sem = rt_typed_sem_init(nam2num("CCANS"), 3, ZUKA_SEM_COUNTING);
    if (!w.self || !w.box || !w.stream || !w.canary_box || !w.sem || !w.canary_sem) return 11;
    if (rt_mbx_ovrwr_send(w.canary_box, kCanary, sizeof kCanary) != 0) return 12;
    // A sender that stays queued at this task for the whole case.
    std::atomic<ZukaTask> sender{0};
    std::thread t([&] {
        ZukaTask me = rt_task_init_schmod(nam2num("CSEND"), 5, 0, 0, 0, 0xFF);
        sender = me;
        rt_rpc_timed(w.self, 7, nullptr, 1'000'000'000LL);
    });
    while (sender.load() == 0)
        usleep(1000);
    w.sender = sender;
    usleep(20000);

    // The mailboxes were used before the damage, as a running step uses them: what this thread
    // found sound then must not stand for what the arena says after.
    double warm[2] = {1, 2};
    if (rt_mbx_ovrwr_send(w.box, warm, sizeof warm) != 0 ||
        rt_mbx_receive_if(w.box, warm, sizeof warm) != 0 ||
        rt_mbx_send_if(w.stream, warm, sizeof warm) != 0 ||
        rt_mbx_receive_if(w.stream, warm, sizeof warm) != 0)
        return 17;

    std::vector<std::string> problems;
    if (!check_domain(problems) || !problems.empty()) return 13;  // sound before the damage
    c.damage(w);
    if (!check_domain(problems) || problems.empty()) return 14;  // the damage is reported
    exercise(w);
    // The canaries are whole: no call wrote into another object.
    double got[2] = {};
    if (rt_mbx_receive_if(w.canary_box, got, sizeof got) != 0 || got[0] != kCanary[0] ||
        got[1] != kCanary[1])
        return 15;
    for (int i = 3; i > 0; --i)
        if (rt_sem_wait_if(w.canary_sem) != i) return 16;
    t.join();
    return 0;
}

TEST(Corruption, EachDamagedFieldIsAnErrorNeverACrashHangOrStrayWrite) {
    int n = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const std::string domain = zuka::testing::test_domain() + "-c" + std::to_string(++n);
        pid_t child = fork_child([&] { return run_case(c, domain); });
        // 13: sound before; 14: not reported; 15, 16: a canary was written; 17: the mailboxes did
        // not work before the damage; -1 hang; -2 crash.
        EXPECT_EQ(join_child(child, 30000), 0);
        remove_domain(domain.c_str());
    }
}

}  // namespace
