// The hot paths allocate nothing: a counting allocator hook around them sees no call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "zuka/zuka.h"

namespace {
std::atomic<long> g_allocations{0};
std::atomic<bool> g_counting{false};
}  // namespace

// Every allocation of the process, C and C++ alike, passes through these. The sanitizers bring
// allocators of their own, so the count is taken in the plain build only.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    if (g_counting) ++g_allocations;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, n);
}
constexpr bool kCounting = true;
#else
constexpr bool kCounting = false;
#endif

namespace {

TEST(HotPath, MailboxTimeAndPeriodicWaitAllocateNothing) {
    if (!kCounting) GTEST_SKIP() << "allocations are counted in the plain build";
    ZukaTask self = rt_task_init_schmod(nam2num("HOT"), 1, 0, 0, 0, 0xFF);
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("HOTMB"), 16, ZUKA_MBX_FIFO);
    ASSERT_NE(self, 0u);
    ASSERT_NE(m, 0u);
    ASSERT_EQ(rt_task_make_periodic(self, rt_get_time() + 100000, 100000), 0);
    const double out[2] = {1, 2};
    double in[2];
    g_counting = true;
    for (int i = 0; i < 100; ++i) {
        rt_mbx_ovrwr_send(m, out, 16);
        rt_mbx_receive_if(m, in, 16);
        rt_mbx_send_if(m, out, 16);
        rt_mbx_receive_if(m, in, 16);
        rt_get_time();
        rt_get_cpu_time_ns();
        rt_task_wait_period();
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(in[1], 2.0);
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
    EXPECT_EQ(rt_task_delete(self), 0);
}

}  // namespace
