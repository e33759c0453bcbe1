// The call library's argument blocks against the service catalogue: each call sends the number of
// words the catalogue gives, one machine word each (so a 32-bit build's block sizes are the
// catalogue's bytes), and a 64-bit value as two words, low first.
#include <functional>
#include <string>

#include "block_fixture.h"

namespace zuka::testing {
namespace {

using Catalogue = DeviceBlocks;

// A 32-bit build is the platform the catalogue is written for: its words are 4 bytes.
static_assert(sizeof(void*) != 4 || sizeof(long) == 4, "a 32-bit build's words are 4 bytes");

// Each row names a library function, the service its block must carry and the number of words in
// it. The loop makes the call and looks at the newest record of the fake kernel. A 64-bit argument
// counts twice: rt_task_make_periodic has one task word and two 64-bit values, so 1 + 2 + 2 = 5.
TEST_F(Catalogue, EveryCallSendsTheCataloguesWords) {
    long msg = 0;
    int len = 0;
    char buf[16] = {};
    long inner[3] = {1, 2, 3};
    const struct {
        const char* name;
        unsigned service;
        int words;
        // A std::function rather than a plain function pointer, because some rows capture the
        // buffers above by reference, and a capturing lambda does not convert to a pointer.
        std::function<void()> call;
    } cases[] = {
        {"rt_get_adr", ZS_GET_ADR, 1, [] { rt_get_adr(1); }},
        {"rt_task_init_schmod", ZS_TASK_INIT, 5, [] { rt_task_init_schmod(1, 0, 0, 0, 0, 15); }},
        {"rt_task_delete", ZS_TASK_DELETE, 1, [] { rt_task_delete(1); }},
        {"rt_make_soft_real_time", ZS_MAKE_SOFT, 1, [] { rt_make_soft_real_time(); }},
        {"rt_make_hard_real_time", ZS_MAKE_HARD, 1, [] { rt_make_hard_real_time(); }},
        {"rt_task_suspend", ZS_TASK_SUSPEND, 1, [] { rt_task_suspend(1); }},
        {"rt_task_resume", ZS_TASK_RESUME, 1, [] { rt_task_resume(1); }},
        {"rt_task_make_periodic", ZS_TASK_MAKE_PERIODIC, 5, [] { rt_task_make_periodic(1, 2, 3); }},
        {"rt_task_wait_period", ZS_TASK_WAIT_PERIOD, 1, [] { rt_task_wait_period(); }},
        {"rt_get_time", ZS_GET_TIME, 1, [] { rt_get_time(); }},
        {"nano2count", ZS_NANO2COUNT, 2, [] { nano2count(5); }},
        {"start_rt_timer", ZS_START_TIMER, 1, [] { start_rt_timer(1); }},
        {"rt_typed_sem_init", ZS_SEM_INIT, 3, [] { rt_typed_sem_init(1, 0, 2); }},
        {"rt_sem_signal", ZS_SEM_SIGNAL, 1, [] { rt_sem_signal(1); }},
        {"rt_sem_wait_if", ZS_SEM_WAIT_IF, 1, [] { rt_sem_wait_if(1); }},
        {"rt_send", ZS_SEND, 2, [] { rt_send(1, 2); }},
        {"rt_receive", ZS_RECEIVE, 2, [&] { rt_receive(0, &msg); }},
        {"rt_return", ZS_RETURN, 2, [] { rt_return(1, 2); }},
        {"rt_receivex", ZS_RECEIVEX, 4, [&] { rt_receivex(0, buf, 16, &len); }},
        {"rt_returnx", ZS_RETURNX, 3, [&] { rt_returnx(1, buf, 16); }},
        {"rt_typed_named_mbx_init", ZS_TYPED_NAMED_MBX_INIT, 3,
         [] { rt_typed_named_mbx_init(1, 16, ZUKA_MBX_FIFO); }},
        {"rt_named_mbx_delete", ZS_NAMED_MBX_DELETE, 1, [] { rt_named_mbx_delete(1); }},
        {"rt_mbx_send_if", ZS_MBX_SEND_IF, 4, [&] { rt_mbx_send_if(1, buf, 16); }},
        {"rt_mbx_receive_if", ZS_MBX_RECEIVE_IF, 4, [&] { rt_mbx_receive_if(1, buf, 16); }},
        {"rt_mbx_ovrwr_send", ZS_MBX_OVRWR_SEND, 4, [&] { rt_mbx_ovrwr_send(1, buf, 16); }},
        {"rt_remote_port", ZS_REMOTE_PORT, 5, [] { rt_remote_port(1, 0, 2); }},
        {"rt_remote_call", ZS_REMOTE_CALL, 5,
         [&] { rt_remote_call(1, 0, inner, static_cast<int>(sizeof inner)); }},
        {"rt_address_to_node", ZS_ADDRESS_TO_NODE, 1, [] { rt_address_to_node("10.0.0.1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = kernel().calls.size();
        c.call();
        // Without this stop, a function that sent nothing would be judged by the record of the row
        // before it, or back() would be called on an empty list in the first row.
        ASSERT_GT(kernel().calls.size(), before);
        const FakeCall& sent = kernel().calls.back();
        EXPECT_EQ(sent.service, c.service);
        EXPECT_EQ(sent.nwords, c.words);
    }
}

TEST_F(Catalogue, SixtyFourBitValuesTravelAsTwoWordsLowFirst) {
    // All four halves differ, so a swapped pair or a swapped argument would show:
    // 0x0000000300000002 must arrive as 2 then 3, and 0x0000000500000004 as 4 then 5.
    rt_task_make_periodic(7, 0x0000000300000002LL, 0x0000000500000004LL);
    const FakeCall& periodic = kernel().calls.back();
    EXPECT_EQ(words_of(periodic), (std::vector<long>{7, 2, 3, 4, 5}));
    nano2count(0x0000000900000008LL);
    EXPECT_EQ(words_of(kernel().calls.back()), (std::vector<long>{8, 9}));
}

TEST_F(Catalogue, ARemoteInnerBlockIsThreeWordsOfItsBuild) {
    // The mailbox blocks' inner blocks: three words, 12 bytes on the 32-bit platform.
    kernel().port_answers = {5};
    // The single port answer above grants port 5 at the first request. Two channels make the
    // message 2 * 8 = 16 bytes, but the inner block holds its address, not its content, so the
    // block's size does not depend on the channel count.
    ASSERT_EQ(out_mbx_ovrwr_send_init(2, "FDBK", "10.0.0.7"), 0);
    const double values[2] = {1, 2};
    out_mbx_ovrwr_send_output(0, values, 0.0);
    const FakeCall& call = kernel().calls.back();
    ASSERT_EQ(call.service, static_cast<unsigned>(ZS_REMOTE_CALL));
    EXPECT_EQ(call.ninner, 3);
    // The outer block gives the size of the inner one in bytes, which follows the build: 3 * 8 =
    // 24 where long has 8 bytes, 3 * 4 = 12 where it has 4.
    EXPECT_EQ(call.words[3], static_cast<long>(3 * sizeof(long)));
    if (sizeof(long) == 4) {
        EXPECT_EQ(call.words[3], 12);
    }
}

}  // namespace
}  // namespace zuka::testing
