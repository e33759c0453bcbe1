// The periodic wait's timing record and the mailbox counts, read as the tools read them: counts
// and structure, never a time.
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kernel/inspect.h"
#include "kernel/internal.h"
#include "zuka/zuka.h"

namespace {

using zuka::kernel::TimingSnapshot;

// Splits the time because tv_nsec must stay below one second: 5,000,000 ns becomes 0 s and
// 5,000,000 ns. A signal would end the sleep early, as it is not resumed.
void sleep_ns(int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

// Each recorded wait adds one to one bin, so this sum must equal the step count.
uint64_t histogram_total(const TimingSnapshot& t) {
    uint64_t n = 0;
    for (uint64_t c : t.hist)
        n += c;
    return n;
}

TEST(Timing, EveryWaitIsRecordedOnceAndAStepLongerThanItsPeriodIsAnOverrun) {
    const uint32_t name = nam2num("TMREC");
    ZukaTask self = rt_task_init_schmod(name, 10, 0, 0, 0, 0xFF);
    ASSERT_NE(self, 0u);
    const int64_t period = 2'000'000;
    ASSERT_EQ(rt_task_make_periodic(self, rt_get_time() + period, period), 0);
    for (int step = 1; step <= 20; ++step) {
        rt_task_wait_period();
        // With a 2 ms period this sleeps 5 ms. Counted from release 10, release 11 is due at 2 ms
        // and release 12 at 4 ms, so wait 11 begins about 3 ms late, more than a whole period.
        if (step == 10) sleep_ns(5 * period / 2);  // this step outlasts its period
    }
    TimingSnapshot t{};
    ASSERT_EQ(zuka::kernel::task_timing(name, &t), 0);
    EXPECT_EQ(t.period, period);
    EXPECT_EQ(t.steps, 20u);
    EXPECT_EQ(histogram_total(t), 20u);
    // An execution time lies between two waits, so 20 waits enclose 19 of them.
    EXPECT_EQ(t.exec_count, 19u) << "the first wait has no step before it";
    EXPECT_LE(t.late_min, t.late_max);
    EXPECT_GE(t.worst_step, 1u);
    EXPECT_LE(t.worst_step, 20u);
    EXPECT_GE(t.exec_max, 5 * period / 2) << "the long step is an execution time";
    // The wait after the long step found its release past, and the one after that as well.
    EXPECT_GE(t.overruns, 1u);
    // Wait 11 is the first after the long sleep. A busy machine may cause an overrun earlier, but
    // the field must not still hold that one.
    EXPECT_GE(t.overrun_step, 11u);
    EXPECT_GE(t.skipped, 1u) << "the long step passed a whole period beyond its release";
    EXPECT_NE(t.overrun_at, 0);

    // A reset clears the record at the next wait, by the task's own thread.
    ASSERT_TRUE(zuka::kernel::reset_task_timing(name));
    // The reset is only a request until this wait carries it out. The wait is then counted in the
    // fresh record, which gives one step, and no execution time since the step before it belongs
    // to the old record.
    rt_task_wait_period();
    ASSERT_EQ(zuka::kernel::task_timing(name, &t), 0);
    EXPECT_EQ(t.steps, 1u);
    EXPECT_EQ(histogram_total(t), 1u);
    EXPECT_EQ(t.exec_count, 0u);
    EXPECT_EQ(t.overrun_step, 0u);

    // A new schedule starts a new record too.
    ASSERT_EQ(rt_task_make_periodic(self, rt_get_time() + period, period), 0);
    rt_task_wait_period();
    // Two waits with one step between them give 2 steps and 1 execution time.
    rt_task_wait_period();
    ASSERT_EQ(zuka::kernel::task_timing(name, &t), 0);
    EXPECT_EQ(t.steps, 2u);
    EXPECT_EQ(t.exec_count, 1u);
    EXPECT_EQ(rt_task_delete(self), 0);
    EXPECT_EQ(zuka::kernel::task_timing(name, &t), -1) << "no such task any more";
}

TEST(Timing, AShortStepWellWithinALongPeriodIsNoOverrun) {
    const uint32_t name = nam2num("TMOK");
    // At a real-time priority where the machine allows it, so that a busy machine does not make
    // a release late by a whole period.
    ZukaTask self = rt_task_init_schmod(name, 10, 0, 0, SCHED_FIFO, 0xFF);
    // Real-time policy may be refused for lack of privilege; the handle is then 0 and the task is
    // made under the normal policy.
    if (self == 0) self = rt_task_init_schmod(name, 10, 0, 0, 0, 0xFF);
    ASSERT_NE(self, 0u);
    // At 100 ms a wait would have to be very late to count as an overrun; the ten waits take about
    // a second.
    const int64_t period = 100'000'000;
    ASSERT_EQ(rt_task_make_periodic(self, rt_get_time() + period, period), 0);
    for (int step = 0; step < 10; ++step)
        rt_task_wait_period();
    TimingSnapshot t{};
    ASSERT_EQ(zuka::kernel::task_timing(name, &t), 0);
    EXPECT_EQ(t.steps, 10u);
    EXPECT_EQ(t.overruns, 0u);
    EXPECT_EQ(t.skipped, 0u);
    EXPECT_EQ(t.overrun_step, 0u);
    EXPECT_EQ(rt_task_delete(self), 0);
    sched_param normal{};
    // The tests share this thread, so its policy is put back by hand. SCHED_OTHER accepts only
    // priority 0, hence the zeroed parameter.
    sched_setscheduler(0, SCHED_OTHER, &normal);  // the next tests run as they did
}

TEST(Timing, WithAReleaseMarginTheWaitStillNeverReturnsBeforeItsRelease) {
    const uint32_t name = nam2num("TMMRG");
    ZukaTask self = rt_task_init_schmod(name, 10, 0, 0, 0, 0xFF);
    ASSERT_NE(self, 0u);
    // The margin is set without naming a task, so it is put back to 0 below before the results are
    // checked.
    ASSERT_TRUE(zuka::kernel::set_release_margin(1'000'000));
    const int64_t period = 20'000'000;
    int64_t release = rt_get_time() + period;
    ASSERT_EQ(rt_task_make_periodic(self, release, period), 0);
    int early = 0;
    // The test advances its own copy of the release by 20 ms per step, beside the kernel's
    // schedule, and so can judge each return independently.
    for (int step = 0; step < 5; ++step, release += period) {
        rt_task_wait_period();
        early += rt_get_time() < release;
    }
    ASSERT_TRUE(zuka::kernel::set_release_margin(0));
    EXPECT_EQ(early, 0);
    TimingSnapshot t{};
    ASSERT_EQ(zuka::kernel::task_timing(name, &t), 0);
    EXPECT_EQ(t.steps, 5u);
    EXPECT_EQ(histogram_total(t), 5u);
    EXPECT_EQ(rt_task_delete(self), 0);
}

TEST(Timing, ReadersAlwaysGetAConsistentCopyWhileTheTaskWrites) {
    const uint32_t name = nam2num("TMSEQ");
    // ready tells the reader that the schedule exists. done is used twice: the writer sets it
    // after its last wait, and the reader clears it to let the writer delete the task.
    std::atomic<bool> ready{false}, done{false};
    std::thread writer([&] {
        ZukaTask self = rt_task_init_schmod(name, 10, 0, 0, 0, 0xFF);
        const int64_t period = 100'000;
        rt_task_make_periodic(self, rt_get_time() + period, period);
        ready.store(true);
        for (int i = 0; i < 3000; ++i)
            rt_task_wait_period();
        done.store(true);
        while (done.load())
            usleep(1000);  // the reader takes its last copy of a live task
        rt_task_delete(self);
    });
    while (!ready.load())
        usleep(100);
    long copies = 0, torn = 0;
    uint64_t last_steps = 0;
    bool backwards = false;
    while (!done.load()) {
        TimingSnapshot t{};
        // A failed read is neither a copy nor a torn one; the loop just tries again.
        if (zuka::kernel::task_timing(name, &t) != 0) continue;
        ++copies;
        // Every count moves together: a torn copy would mix two updates.
        if (histogram_total(t) != t.steps || t.exec_count + 1 < t.steps || t.exec_count > t.steps)
            ++torn;
        if (t.steps < last_steps) backwards = true;
        last_steps = t.steps;
    }
    TimingSnapshot t{};
    EXPECT_EQ(zuka::kernel::task_timing(name, &t), 0);
    // The writer has finished its waits but still holds the task, so the record is at rest and the
    // count is exact.
    EXPECT_EQ(t.steps, 3000u);
    done.store(false);
    writer.join();
    // Without at least one copy the two checks below would pass having tested nothing.
    EXPECT_GT(copies, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_FALSE(backwards);
}

TEST(Timing, TheLatenessBinsCoverEveryValueInOrder) {
    using zuka::kernel::late_bin;
    int last = 0;
    // Goes one by one up to 1000, then grows by a thousandth: 1000 * 1001 / 1000 = 1001. From 1000
    // on, the integer division still adds at least 1, so the loop cannot stall, and it reaches 20
    // s without trying every value.
    for (int64_t ns = 0; ns < 20'000'000'000; ns = ns < 1000 ? ns + 1 : ns * 1001 / 1000) {
        const int b = late_bin(ns);
        ASSERT_GE(b, last) << ns;
        ASSERT_LT(b, zuka::kernel::kTimingBins) << ns;
        // Bins hold low <= ns < high. The last one takes everything beyond, so no upper edge is
        // checked for it.
        if (b < zuka::kernel::kTimingBins - 1) {
            ASSERT_LE(zuka::kernel::bin_low(b), ns);
            ASSERT_LT(ns, zuka::kernel::bin_high(b));
        }
        last = b;
    }
    EXPECT_EQ(last, zuka::kernel::kTimingBins - 1);
    TimingSnapshot t{};
    // Of 1000 samples, ranks 1 to 990 fall in the first bin, 991 to 999 in the second and 1000 in
    // the third. So 0.99 is still answered from the first bin and 0.995 from the second.
    t.hist[late_bin(1000)] = 990;
    t.hist[late_bin(50'000)] = 9;
    t.hist[late_bin(900'000)] = 1;
    t.late_max = 900'000;
    // A percentile is given as the upper edge of its bin, since the samples themselves are not
    // kept.
    EXPECT_EQ(t.late_percentile(0.5), zuka::kernel::bin_high(late_bin(1000)));
    EXPECT_EQ(t.late_percentile(0.99), zuka::kernel::bin_high(late_bin(1000)));
    EXPECT_EQ(t.late_percentile(0.995), zuka::kernel::bin_high(late_bin(50'000)));
    EXPECT_EQ(t.late_percentile(1.0), 900'000) << "bounded by the largest seen";
}

ZukaMbx mailbox(const char* name, int size) {
    return rt_typed_named_mbx_init(nam2num(name), size, ZUKA_MBX_FIFO);
}

// Reads the counts through the object listing. A name not found gives a value-initialised record
// instead of a failure.
zuka::kernel::ObjectInfo info_of(const char* name) {
    std::vector<zuka::kernel::ObjectInfo> objects;
    zuka::kernel::list_objects(objects);
    for (const auto& o : objects)
        if (o.name == nam2num(name)) return o;
    return {};
}

// The mailbox holds four 8-byte messages. A conditional send returns the bytes it did not place: 0
// when it fits, 8 when refused.
TEST(MailboxCounts, SentRefusedOverwrittenAndTheLastWriter) {
    ZukaMbx m = mailbox("MCNT", 32);
    ASSERT_NE(m, 0u);
    const char msg[8] = "1234567";
    EXPECT_EQ(info_of("MCNT").last_write, 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(rt_mbx_send_if(m, msg, 8), 0);
    // Full: three sends refused, the scope's dropped samples.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rt_mbx_send_if(m, msg, 8), 8);
    // Overwrites drop the oldest 8 bytes each.
    EXPECT_EQ(rt_mbx_ovrwr_send(m, msg, 8), 0);
    EXPECT_EQ(rt_mbx_ovrwr_send(m, msg, 8), 0);
    char in[8];
    EXPECT_EQ(rt_mbx_receive_if(m, in, 8), 0);
    EXPECT_EQ(rt_mbx_ovrwr_send(m, msg, 8), 0);  // room again: nothing dropped
    const auto o = info_of("MCNT");
    // Four plain sends and three overwriting ones. The refused sends are counted apart, and
    // overwritten counts bytes: 2 * 8 = 16.
    EXPECT_EQ(o.sent, 7u);
    EXPECT_EQ(o.refused, 3u);
    EXPECT_EQ(o.overwritten, 16u);
    EXPECT_EQ(o.busy, 0u);
    EXPECT_EQ(o.last_writer, getpid());
    EXPECT_NE(o.last_write, 0);
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
}

TEST(MailboxCounts, BusyAnswersAreCounted) {
    ZukaMbx m = mailbox("MBUSY", 16);
    ASSERT_NE(m, 0u);
    zuka::kernel::Arena* a = zuka::kernel::arena();
    ASSERT_NE(a, nullptr);
    // Goes to the mailbox's slot in the arena, because the claim has to be planted there directly.
    zuka::kernel::ObjSlot* s = zuka::kernel::lookup(a, m, zuka::kernel::Kind::Mbx);
    ASSERT_NE(s, nullptr);
    // Another writer of this program holds the claim, as one stopped in its copy would.
    const uint32_t stranger = (77u << 8) | static_cast<uint32_t>(zuka::kernel::my_proc() + 1);
    // A nonzero writer word marks the mailbox as claimed; the value carries this process's index
    // plus one in its low bits.
    s->mbx.writer.store(stranger);
    const double v[2] = {1, 2};
    EXPECT_EQ(rt_mbx_ovrwr_send(m, v, 16), ZUKA_EBUSY);
    EXPECT_EQ(rt_mbx_send_if(m, v, 16), ZUKA_EBUSY);
    s->mbx.writer.store(0);
    // The same 16 bytes fit once the claim is cleared, so the two refusals came from the claim and
    // not from lack of room.
    EXPECT_EQ(rt_mbx_send_if(m, v, 16), 0);
    const auto o = info_of("MBUSY");
    EXPECT_EQ(o.busy, 2u);
    EXPECT_EQ(o.sent, 1u);
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
}

}  // namespace
