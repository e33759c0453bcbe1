// The remote-node services are the network client's: the kernel hands rt_remote_port and
// rt_remote_call to the provider that registered itself, unchanged, and answers ZUKA_ENOSYS while
// none is registered. This program links no network client, so it starts without a provider.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/remote.h"
#include "zuka/zuka.h"

namespace {

// What the fake provider was asked last.
struct Asked {
    std::string what;
    unsigned long a = 0, b = 0;
    long* inner = nullptr;
    long size = 0;
} g_asked;

long fake_request(uint32_t node, uint32_t id) {
    g_asked = {"request", node, id, nullptr, 0};
    return 7;
}
long fake_release(uint32_t node, long port) {
    g_asked = {"release", node, static_cast<unsigned long>(port), nullptr, 0};
    return 0;
}
long fake_call(unsigned long word, unsigned long transfer, long* inner, int size) {
    g_asked = {"call", word, transfer, inner, size};
    return 1234;
}
int g_sleeps = 0;
void fake_before_sleep() {
    ++g_sleeps;
}
const zuka::kernel::RemoteProvider kFake{fake_request, fake_release, fake_call, fake_before_sleep};
const zuka::kernel::RemoteProvider kFakeWithoutSleep{fake_request, fake_release, fake_call,
                                                     nullptr};

class RemoteServices : public ::testing::Test {
  protected:
    void TearDown() override { zuka::kernel::provide_remote_services(nullptr); }

    const unsigned long node = inet_addr("127.0.0.2");
    long inner[3] = {11, 0, 16};
    const unsigned long word = (5ul << 18) | 86;
    struct Case {
        const char* name;
        std::function<long()> call;
        long provided;        // the result with the fake provider
        const char* reaches;  // what the provider is asked
    };
    std::vector<Case> cases() {
        return {
            {"port request", [&] { return rt_remote_port(node, 0, nam2num("PLANT")); }, 7,
             "request"},
            {"port release", [&] { return rt_remote_port(node, 5, 0); }, 0, "release"},
            {"remote call", [&] { return rt_remote_call(word, 0x00D00000, inner, sizeof inner); },
             1234, "call"},
        };
    }
};

TEST_F(RemoteServices, AnswerNoSuchServiceWithoutAProvider) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        g_asked = {};
        EXPECT_EQ(c.call(), ZUKA_ENOSYS);
        EXPECT_EQ(g_asked.what, "");
    }
    // The address conversion is the kernel's own and needs no provider.
    EXPECT_EQ(rt_address_to_node("127.0.0.2"), node);
}

TEST_F(RemoteServices, HandTheirArgumentsToTheProviderUnchanged) {
    zuka::kernel::provide_remote_services(&kFake);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        g_asked = {};
        EXPECT_EQ(c.call(), c.provided);
        EXPECT_EQ(g_asked.what, c.reaches);
    }
    rt_remote_port(node, 0, nam2num("PLANT"));
    EXPECT_EQ(g_asked.a, node);
    EXPECT_EQ(g_asked.b, nam2num("PLANT"));
    rt_remote_port(node, 5, 0);
    EXPECT_EQ(g_asked.a, node);
    EXPECT_EQ(g_asked.b, 5u);
    rt_remote_call(word, 0x00D00000, inner, sizeof inner);
    EXPECT_EQ(g_asked.a, word);
    EXPECT_EQ(g_asked.b, 0x00D00000u);
    EXPECT_EQ(g_asked.inner, inner);
    EXPECT_EQ(g_asked.size, static_cast<long>(sizeof inner));
    // A negative port is refused before the provider is asked.
    g_asked = {};
    EXPECT_EQ(rt_remote_port(node, -3, 0), ZUKA_EINVAL);
    EXPECT_EQ(g_asked.what, "");
    // Taken back: no provider again.
    zuka::kernel::provide_remote_services(nullptr);
    EXPECT_EQ(rt_remote_port(node, 0, nam2num("PLANT")), ZUKA_ENOSYS);
}

// A periodic task's wait for its release tells the provider first, at every period (whether it
// sleeps or finds its release past); one without that hook is not asked.
TEST_F(RemoteServices, PeriodicWaitTellsTheProviderBeforeItSleeps) {
    ZukaTask self = rt_task_init_schmod(nam2num("RSLEEP"), 0, 0, 0, SCHED_OTHER, 0xFF);
    ASSERT_NE(self, 0u);
    const RTIME period = 2'000'000;
    ASSERT_EQ(rt_task_make_periodic(self, rt_get_time() + period, period), 0);
    g_sleeps = 0;
    rt_task_wait_period();
    EXPECT_EQ(g_sleeps, 0) << "no provider yet";
    zuka::kernel::provide_remote_services(&kFake);
    rt_task_wait_period();
    rt_task_wait_period();
    EXPECT_EQ(g_sleeps, 2);
    zuka::kernel::provide_remote_services(&kFakeWithoutSleep);
    rt_task_wait_period();
    EXPECT_EQ(g_sleeps, 2);
    rt_task_delete(self);
}

}  // namespace
