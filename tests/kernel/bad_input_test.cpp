// Bad input never crashes the kernel or touches another object: every bad handle, size, buffer
// or name gets an error result and leaves the live objects as they were.
#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "zuka/gate.h"

namespace {

using zuka::testing::TaskTest;

// Each test here starts with live objects in a known state, and TearDown checks that state again
// after the body. A body must therefore leave both mailboxes empty and the semaphore at 1. The
// task handle self, used as a target of the wrong kind, comes from TaskTest.
class BadInput : public TaskTest {
  protected:
    void SetUp() override {
        TaskTest::SetUp();
        // The capacity of 16 is what the size cases are measured against: 17 bytes is the first
        // size past it, and asking for BADMB again with 32 is a mismatch.
        mbx = rt_typed_named_mbx_init(nam2num("BADMB"), 16, ZUKA_MBX_FIFO);
        sem = rt_typed_sem_init(nam2num("BADSM"), 1, ZUKA_SEM_COUNTING);
        ASSERT_NE(mbx, 0u);
        ASSERT_NE(sem, 0u);
        // A stale handle: an object deleted and its slot taken by a new one.
        ZukaMbx old = rt_typed_named_mbx_init(nam2num("STALE"), 8, ZUKA_MBX_FIFO);
        // The delete has to come before the next init, so that the slot is free for REUSE to take.
        // It also proves that the old handle was good until now.
        ASSERT_EQ(rt_named_mbx_delete(old), 0);
        reused = rt_typed_named_mbx_init(nam2num("REUSE"), 8, ZUKA_MBX_FIFO);
        ASSERT_NE(reused, 0u);
        // If both handles were equal, stale would name a live mailbox, and the calls that must
        // fail would reach it. A handle therefore has to change even when its slot is used again.
        ASSERT_NE(reused, old);
        stale = old;
    }
    void TearDown() override {
        // The live objects are untouched.
        int capacity = 0, held = -1;
        EXPECT_EQ(rt_mbx_info(mbx, &capacity, &held), 0);
        EXPECT_EQ(capacity, 16);
        EXPECT_EQ(held, 0);
        EXPECT_EQ(rt_mbx_info(reused, &capacity, &held), 0);
        EXPECT_EQ(capacity, 8);
        EXPECT_EQ(held, 0);
        // The try-wait answers with the count it found before taking one. A stray signal during
        // the test would give 2 here, and a stray wait 0.
        EXPECT_EQ(rt_sem_wait_if(sem), 1);
        // The deletes are checks too: the handles must still be good at the end. The stale handle
        // is left out because its object went in SetUp.
        EXPECT_EQ(rt_named_mbx_delete(mbx), 0);
        EXPECT_EQ(rt_named_mbx_delete(reused), 0);
        EXPECT_EQ(rt_sem_delete(sem), 0);
        TaskTest::TearDown();
    }
    // Zero stands for no object, which is also what a failed init returns.
    ZukaMbx mbx = 0, reused = 0, stale = 0;
    ZukaSem sem = 0;
};

// One bad call and its exact answer. The call is stored as a function, so it runs in the test's
// loop and not while the table is built. Results are widened to long so that handles, int codes
// and long results share one table; a refused init is expected to give 0, the other calls an error
// code.
struct Case {
    std::string what;
    std::function<long()> call;
    long expected;
};

TEST_F(BadInput, EachBadArgumentGetsAnError) {
    char buf[64] = {};
    int len = 0;
    long word = 0;
    // Most rows spoil one argument and keep the rest good: a wrong handle comes with size 8, a
    // wrong size with the live mailbox. The rpcx rows also fix the order of the checks: their
    // target is a mailbox, which rt_rpc answers with ZUKA_EBADH, yet a bad size or buffer must be
    // reported first, as ZUKA_EINVAL. The null receive likewise has to fail on its buffer although
    // the mailbox is empty.
    const std::vector<Case> cases = {
        {"send_if to handle 0", [&] { return (long)rt_mbx_send_if(0, buf, 8); }, ZUKA_EBADH},
        {"send_if to a stale handle", [&] { return (long)rt_mbx_send_if(stale, buf, 8); },
         ZUKA_EBADH},
        {"receive_if from a stale handle", [&] { return (long)rt_mbx_receive_if(stale, buf, 8); },
         ZUKA_EBADH},
        {"overwrite a stale handle", [&] { return (long)rt_mbx_ovrwr_send(stale, buf, 8); },
         ZUKA_EBADH},
        {"delete a stale mailbox", [&] { return (long)rt_named_mbx_delete(stale); }, ZUKA_EBADH},
        {"mailbox call on a semaphore", [&] { return (long)rt_mbx_send_if(sem, buf, 8); },
         ZUKA_EBADH},
        {"mailbox call on a task", [&] { return (long)rt_mbx_receive_if(self, buf, 8); },
         ZUKA_EBADH},
        {"semaphore call on a mailbox", [&] { return (long)rt_sem_signal(mbx); }, ZUKA_EBADH},
        {"send_if of size -1", [&] { return (long)rt_mbx_send_if(mbx, buf, -1); }, ZUKA_EINVAL},
        {"send_if of size 0", [&] { return (long)rt_mbx_send_if(mbx, buf, 0); }, ZUKA_EINVAL},
        {"send_if past the capacity", [&] { return (long)rt_mbx_send_if(mbx, buf, 17); },
         ZUKA_EINVAL},
        {"send_if of INT_MAX", [&] { return (long)rt_mbx_send_if(mbx, buf, INT_MAX); },
         ZUKA_EINVAL},
        {"overwrite of INT_MIN", [&] { return (long)rt_mbx_ovrwr_send(mbx, buf, INT_MIN); },
         ZUKA_EINVAL},
        {"receive_if of size -8", [&] { return (long)rt_mbx_receive_if(mbx, buf, -8); },
         ZUKA_EINVAL},
        {"send_if from a null buffer", [&] { return (long)rt_mbx_send_if(mbx, nullptr, 8); },
         ZUKA_EINVAL},
        {"receive_if into a null buffer", [&] { return (long)rt_mbx_receive_if(mbx, nullptr, 8); },
         ZUKA_EINVAL},
        {"mailbox of empty name", [&] { return (long)rt_typed_named_mbx_init(nam2num(""), 8, 4); },
         0},
        {"mailbox of a name past the largest",
         [&] { return (long)rt_typed_named_mbx_init(3518743763u, 8, 4); }, 0},
        {"mailbox of name 1", [&] { return (long)rt_typed_named_mbx_init(1, 8, 4); }, 0},
        {"mailbox of size -1", [&] { return (long)rt_typed_named_mbx_init(nam2num("NEG"), -1, 4); },
         0},
        {"mailbox of a huge size",
         [&] { return (long)rt_typed_named_mbx_init(nam2num("HUGE"), INT_MAX, 4); }, 0},
        {"same name, other capacity",
         [&] { return (long)rt_typed_named_mbx_init(nam2num("BADMB"), 32, 4); }, 0},
        {"mailbox under a semaphore's name",
         [&] { return (long)rt_typed_named_mbx_init(nam2num("BADSM"), 16, 4); }, 0},
        {"task of empty name",
         [&] { return (long)rt_task_init_schmod(nam2num(""), 1, 0, 0, 0, 1); }, 0},
        {"second task for one thread",
         [&] { return (long)rt_task_init_schmod(nam2num("TWO"), 1, 0, 0, 0, 1); }, 0},
        {"semaphore of negative count",
         [&] { return (long)rt_typed_sem_init(nam2num("NEGS"), -1, 2); }, 0},
        {"semaphore of unknown type",
         [&] { return (long)rt_typed_sem_init(nam2num("TYP"), 0, 77); }, 0},
        {"semaphore under a taken name",
         [&] { return (long)rt_typed_sem_init(nam2num("BADMB"), 0, 2); }, 0},
        {"delete task 0", [&] { return (long)rt_task_delete(0); }, ZUKA_EBADH},
        {"resume a mailbox", [&] { return (long)rt_task_resume(mbx); }, ZUKA_EBADH},
        {"periodic with a negative period",
         [&] { return (long)rt_task_make_periodic(self, rt_get_time(), -5); }, ZUKA_EINVAL},
        {"send to handle 0", [&] { return rt_send(0, 1); }, ZUKA_EBADH},
        {"send to oneself", [&] { return rt_send(self, 1); }, ZUKA_EINVAL},
        {"rpc to a mailbox", [&] { return rt_rpc(mbx, 1, &word); }, ZUKA_EBADH},
        {"rpcx of negative size", [&] { return rt_rpcx(mbx, buf, buf, -1, 8); }, ZUKA_EINVAL},
        {"rpcx of a huge size", [&] { return rt_rpcx(mbx, buf, buf, INT_MAX, 8); }, ZUKA_EINVAL},
        {"rpcx from a null buffer", [&] { return rt_rpcx(mbx, nullptr, buf, 8, 8); }, ZUKA_EINVAL},
        {"rpcx into a null buffer", [&] { return rt_rpcx(mbx, buf, nullptr, 8, 8); }, ZUKA_EINVAL},
        {"receivex of negative size", [&] { return rt_receivex(0, buf, -1, &len); }, ZUKA_EINVAL},
        {"receivex into a null buffer", [&] { return rt_receivex(0, nullptr, 8, &len); },
         ZUKA_EINVAL},
        {"receive from a stale task", [&] { return rt_receive_timed(stale, &word, 1000); },
         ZUKA_EBADH},
        {"return to a task that waits for none", [&] { return rt_return(self, 0); }, ZUKA_EINVAL},
        {"returnx of a huge size", [&] { return rt_returnx(self, buf, INT_MAX); }, ZUKA_EINVAL},
    };
    // A wrong answer does not end the loop, so one run shows every row that fails.
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.what;
}

TEST_F(BadInput, RandomHandlesAreRefused) {
    // The fixed seed gives the same handles on each run, so a failure can be repeated with the
    // printed value.
    std::mt19937 rng(12345);
    char buf[16] = {};
    long word = 0;
    for (int i = 0; i < 20000; ++i) {
        uint32_t h = rng();
        // Only live handles are passed over. The stale one is not, since it has to be refused like
        // a random number.
        if (h == mbx || h == sem || h == reused || h == self) continue;
        ASSERT_EQ(rt_mbx_send_if(h, buf, 8), ZUKA_EBADH) << h;
        ASSERT_EQ(rt_mbx_receive_if(h, buf, 8), ZUKA_EBADH) << h;
        ASSERT_EQ(rt_sem_signal(h), ZUKA_EBADH) << h;
        ASSERT_EQ(rt_task_resume(h), ZUKA_EBADH) << h;
        ASSERT_EQ(rt_send(h, 1), ZUKA_EBADH) << h;
        // The timeout of 0 keeps the loop from waiting should a handle be taken for a real sender.
        ASSERT_EQ(rt_receive_timed(h, &word, 0), ZUKA_EBADH) << h;
    }
}

TEST_F(BadInput, TheGateChecksServiceWordAndBlock) {
    // The array is longer than the five words that the longest request claims, so even that claim
    // stays inside it.
    long block[8] = {static_cast<long>(mbx), 0, 8, 0};
    long long result = 0;
    struct GateCase {
        std::string what;
        unsigned long srq;
        long* block;
    };
    // The last three rows start from the same one-word ZS_GET_ADR request and change one thing
    // each: the block pointer, the 0x800 bit, or bits 24 and 25.
    const GateCase cases[] = {
        {"block one word short", ZUKA_SRQ(ZS_MBX_SEND_IF, 3), block},
        {"block one word long", ZUKA_SRQ(ZS_MBX_SEND_IF, 5), block},
        {"unknown service", ZUKA_SRQ(4000, 1), block},
        {"service 0", ZUKA_SRQ(0, 1), block},
        {"null block", ZUKA_SRQ(ZS_GET_ADR, 1), nullptr},
        {"no 0x800 bit", ZUKA_SRQ(ZS_GET_ADR, 1) & ~0x800UL, block},
        {"other extension", ZUKA_SRQ(ZS_GET_ADR, 1) | (3UL << 24), block},
    };
    for (const auto& c : cases) {
        // Without this reset, a gate that returned without writing a result would pass on the
        // ZUKA_EINVAL left by the row before.
        result = 12345;
        _zuka_svcx(c.srq, c.block, &result);
        EXPECT_EQ(result, ZUKA_EINVAL) << c.what;
    }
}

}  // namespace
