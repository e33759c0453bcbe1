// Mailboxes: whole messages or nothing, the newest message always stored by an overwrite, and
// one mailbox per name for every program, gone with its last user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "kernel/inspect.h"
#include "support/process.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::fork_child;
using zuka::testing::join_child;
using zuka::testing::Notice;

int held_bytes(ZukaMbx m) {
    // Held starts at -1, which is no possible fill level, so a result left unwritten cannot pass
    // for one.
    int capacity = 0, held = -1;
    EXPECT_EQ(rt_mbx_info(m, &capacity, &held), 0);
    return held;
}

// The 24-byte mailbox is deliberately no multiple of the 16-byte message: after one message 8
// bytes are free, which is too little for a second, and later messages have to wrap.
TEST(Mailbox, SendIfStoresWholeMessagesOrNothing) {
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("MSIF"), 24, ZUKA_MBX_FIFO);
    ASSERT_NE(m, 0u);
    const double one[2] = {1.5, -2.5}, two[2] = {3.0, 4.0}, three[2] = {5.0, 6.0};
    EXPECT_EQ(rt_mbx_send_if(m, one, 16), 0);
    EXPECT_NE(rt_mbx_send_if(m, two, 16), 0);  // 8 bytes free: nothing is stored
    EXPECT_EQ(held_bytes(m), 16);
    double got[2] = {};
    EXPECT_EQ(rt_mbx_receive_if(m, got, 16), 0);
    EXPECT_EQ(got[0], 1.5);
    EXPECT_EQ(got[1], -2.5);
    EXPECT_NE(rt_mbx_receive_if(m, got, 16), 0);  // empty: nothing taken
    // Messages that wrap round the end of the ring come back whole and in order.
    EXPECT_EQ(rt_mbx_send_if(m, two, 16), 0);
    EXPECT_EQ(rt_mbx_receive_if(m, got, 8), 0);
    // The 8-byte read took 3.0 and left 4.0, so 8 bytes are held and 16 are free: this message
    // fits exactly and fills the mailbox.
    EXPECT_EQ(rt_mbx_send_if(m, three, 16), 0);
    EXPECT_EQ(rt_mbx_receive_if(m, got, 8), 0);
    // Only the first element is checked, as an 8-byte read leaves got[1] with its older value.
    EXPECT_EQ(got[0], 4.0);
    EXPECT_EQ(rt_mbx_receive_if(m, got, 16), 0);
    EXPECT_EQ(got[0], 5.0);
    EXPECT_EQ(got[1], 6.0);
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
}

TEST(Mailbox, OverwriteKeepsTheNewestMessage) {
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("MOVR"), 16, ZUKA_MBX_FIFO);
    ASSERT_NE(m, 0u);
    // The mailbox has room for one message, so each pass must push out the one before it; of (1,
    // -1) to (5, -5) only the last remains.
    for (double v = 1; v <= 5; v += 1) {
        const double msg[2] = {v, -v};
        EXPECT_EQ(rt_mbx_ovrwr_send(m, msg, 16), 0);
    }
    double got[2] = {};
    EXPECT_EQ(rt_mbx_receive_if(m, got, 16), 0);
    EXPECT_EQ(got[0], 5.0);
    EXPECT_EQ(got[1], -5.0);
    EXPECT_NE(rt_mbx_receive_if(m, got, 16), 0);
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
}

// Two opens by the same program count as two users although they yield the same handle. The first
// delete therefore leaves the name in place, the second removes it, and a third finds the handle
// no longer valid.
TEST(Mailbox, NamedInitSharesAndCountsUsers) {
    const uint32_t name = nam2num("MSHR");
    ZukaMbx a = rt_typed_named_mbx_init(name, 8, ZUKA_MBX_FIFO);
    ZukaMbx b = rt_typed_named_mbx_init(name, 8, ZUKA_MBX_FIFO);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(rt_get_adr(name), a);
    EXPECT_EQ(rt_named_mbx_delete(a), 0);
    EXPECT_EQ(rt_get_adr(name), a);  // one user left
    EXPECT_EQ(rt_named_mbx_delete(b), 0);
    EXPECT_EQ(rt_get_adr(name), 0u);
    EXPECT_EQ(rt_named_mbx_delete(b), ZUKA_EBADH);
}

// The two programs take turns through the notices, and written is used twice, with 1 and 2 telling
// the steps apart. The child returns a different number for each failing step, which join_child
// hands to the parent.
TEST(Mailbox, TwoProgramsMeetOnOneName) {
    Notice created, written, done;
    pid_t child = fork_child([&] {
        ZukaMbx m = rt_typed_named_mbx_init(nam2num("MEET"), 16, ZUKA_MBX_FIFO);
        if (m == 0) return 1;
        created.post();
        if (written.wait() != 1) return 2;
        double got[2] = {};
        if (rt_mbx_receive_if(m, got, 16) != 0) return 3;
        // The parent overwrites (5, 6) with (7, 8) before it posts, so the child must find the
        // second message.
        if (got[0] != 7.0 || got[1] != 8.0) return 4;
        // A send_if to a full mailbox stores nothing.
        const double fill[2] = {1, 2}, more[2] = {3, 4};
        if (rt_mbx_send_if(m, fill, 16) != 0 || rt_mbx_send_if(m, more, 16) == 0) return 5;
        done.post();
        // The child keeps the mailbox open until the parent has emptied it. Its delete then leaves
        // the parent as the last user.
        if (written.wait() != 2) return 6;
        return rt_named_mbx_delete(m) == 0 ? 0 : 7;
    });
    // Waiting here makes the child the creator, so the parent's init joins an existing mailbox.
    ASSERT_EQ(created.wait(), 1);
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("MEET"), 16, ZUKA_MBX_FIFO);
    ASSERT_NE(m, 0u);
    EXPECT_EQ(rt_get_adr(nam2num("MEET")), m);
    const double first[2] = {5.0, 6.0}, second[2] = {7.0, 8.0};
    EXPECT_EQ(rt_mbx_ovrwr_send(m, first, 16), 0);
    EXPECT_EQ(rt_mbx_ovrwr_send(m, second, 16), 0);
    written.post(1);
    ASSERT_EQ(done.wait(), 1);
    double got[2] = {};
    EXPECT_EQ(rt_mbx_receive_if(m, got, 16), 0);
    EXPECT_EQ(got[0], 1.0);  // the message that fitted, not the refused one
    EXPECT_NE(rt_mbx_receive_if(m, got, 16), 0);
    written.post(2);
    EXPECT_EQ(join_child(child), 0);
    EXPECT_EQ(rt_get_adr(nam2num("MEET")), m);  // this program still uses it
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
    EXPECT_EQ(rt_get_adr(nam2num("MEET")), 0u);
}

}  // namespace
