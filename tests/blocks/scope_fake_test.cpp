// The scope block against a fake kernel: the mailbox it asks for, the samples it sends, and what
// it does when the kernel or its tables refuse it.
#include <string>

#include "block_fixture.h"

namespace zuka::testing {
namespace {

using Scope = DeviceBlocks;

// Every message is one float for the time plus one per channel, so n channels take 4 * (n + 1)
// bytes, and the capacity asked for is the largest multiple of that within 5000. Two channels give
// 12 bytes, and 416 * 12 = 4992; eight give 36, and 138 * 36 = 4968. With 1249 channels a single
// message fills all 5000 bytes.
TEST_F(Scope, SetupAsksForAMailboxOfWholeMessages) {
    const struct {
        int nchan;
        long capacity;
    } cases[] = {{1, 5000}, {2, 4992}, {3, 4992}, {4, 5000}, {8, 4968}, {0, 5000}, {1249, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nchan);
        // Each case needs fresh state, because the checks below expect index 0, the name RTS0 and
        // exactly one creation.
        SetUp();
        ASSERT_EQ(out_zuka_scope_init(c.nchan, "TEST"), 0);
        auto inits = kernel().of(ZS_NAMED_MBX_CREATE);
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(words_of(inits[0]), (std::vector<long>{static_cast<long>(nam2num("RTS0")),
                                                         c.capacity, ZUKA_MBX_FIFO}));
        EXPECT_EQ(outDevStr[0].nchan, c.nchan);
        EXPECT_STREQ(outDevStr[0].kind, "Scope");
        EXPECT_NE(outDevStr[0].mbx, 0u);
        EXPECT_STREQ(zukaScope[0].name, "TEST");
        EXPECT_EQ(zukaScope[0].nchan, c.nchan);
        EXPECT_EQ(pout_cnt, 1);
        EXPECT_FALSE(stop_requested());
    }
}

TEST_F(Scope, ScopesTakeRegistrySlotsAndMailboxNamesInSetupOrder) {
    const char* names[] = {"A", "B", "C"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(out_zuka_scope_init(k + 1, names[k]), k);
        std::string mbx = "RTS" + std::to_string(k);
        // Creation requests accumulate in the fake kernel over the loop, so entry k belongs to the
        // scope just set up.
        EXPECT_EQ(kernel().of(ZS_NAMED_MBX_CREATE)[k].words[0], nam2num(mbx.c_str()));
        EXPECT_STREQ(zukaScope[k].name, names[k]);
        EXPECT_EQ(zukaScope[k].nchan, k + 1);
    }
}

TEST_F(Scope, NameSkipsWhatAnotherProgramHolds) {
    // A name held before setup is passed over in the search, so the only creation requested is for
    // RTS1.
    kernel().taken_names.insert(nam2num("RTS0"));
    ASSERT_EQ(out_zuka_scope_init(2, "TEST"), 0);
    EXPECT_EQ(kernel().of(ZS_NAMED_MBX_CREATE)[0].words[0], nam2num("RTS1"));

    // The number is searched from 0 for the prefix in use and is not the scope's index: scope 0
    // got RTS1 above, and scope 1 gets XY0 here.
    TargetMbxID = "XY";
    ASSERT_EQ(out_zuka_scope_init(1, "SECOND"), 1);
    EXPECT_EQ(kernel().of(ZS_NAMED_MBX_CREATE)[1].words[0], nam2num("XY0"));
}

TEST_F(Scope, OutputSendsTimeAndValuesInSinglePrecision) {
    int idx = out_zuka_scope_init(2, "TEST");
    ASSERT_EQ(idx, 0);
    // The samples stress the narrowing to float: 123456789 becomes 123456792, 16384.001 lands on a
    // step of about 0.002, 3e38 is still in range, and -0.0 has to keep its sign.
    const struct {
        double t;
        double a, b;
    } samples[] = {{0.1, 1.5, -2.25}, {16384.001, 1e-3, 3e38}, {0.0, -0.0, 123456789.0}};
    for (const auto& s : samples) {
        SCOPED_TRACE(s.t);
        const double values[] = {s.a, s.b};
        expect_hard_real_time([&] { out_zuka_scope_output(idx, values, s.t); });
        const FakeCall& send = kernel().calls.back();
        ASSERT_EQ(send.service, static_cast<unsigned>(ZS_MBX_SEND_IF));
        EXPECT_EQ(send.words[0], outDevStr[idx].mbx);
        // Two channels and the time make three floats of 4 bytes.
        EXPECT_EQ(send.words[2], 12);
        EXPECT_EQ(send.words[3], 0);
        const float expected[] = {static_cast<float>(s.t), static_cast<float>(s.a),
                                  static_cast<float>(s.b)};
        ASSERT_EQ(send.ntext, 12);
        // The comparison is by bytes, since comparing as floats would accept 0.0 in place of -0.0.
        EXPECT_EQ(memcmp(send.text, expected, 12), 0);
    }
}

TEST_F(Scope, EndDeletesTheMailboxAndKeepsTheRecord) {
    ASSERT_EQ(out_zuka_scope_init(1, "TEST"), 0);
    // The handle is copied before the end, so the check on the delete request does not depend on
    // what the end leaves in the record.
    ZukaMbx mbx = outDevStr[0].mbx;
    Output o = capture_output([] { out_zuka_scope_end(0); });
    EXPECT_EQ(o.out, "Scope closed\n");
    EXPECT_EQ(o.err, "");
    auto deletes = kernel().of(ZS_NAMED_MBX_DELETE);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].words[0], mbx);
    EXPECT_STREQ(outDevStr[0].kind, "Scope");
    EXPECT_EQ(outDevStr[0].nchan, 1);
    // The ended scope's index is not handed out again; the next setup takes the one after it.
    EXPECT_EQ(out_zuka_scope_init(1, "NEXT"), 1);
}

// A creation refused by the kernel, unlike bad arguments, still yields an index. The record then
// holds mailbox 0, and output and end must both leave the kernel alone for it.
TEST_F(Scope, RefusedMailboxAsksForAStopAndNeverReachesTheKernelAgain) {
    kernel().refuse_mailboxes = true;
    int idx = -1;
    Output o = capture_output([&] { idx = out_zuka_scope_init(2, "TEST"); });
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(o.err, "Cannot init mailbox\n");
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(outDevStr[0].mbx, 0u);
    // Counted after setup, so the comparison below covers just the output and the end.
    size_t before = calls();
    const double values[] = {1, 2};
    out_zuka_scope_output(idx, values, 0.1);
    o = capture_output([&] { out_zuka_scope_end(idx); });
    EXPECT_EQ(calls(), before);
    EXPECT_EQ(o.out, "Scope closed\n");
}

TEST_F(Scope, NameTakenBetweenSearchAndCreationGoesOnWithTheNextNumber) {
    // Two other programs won the race for RTS0 and RTS1 after this one found them free.
    kernel().taken_at_create = {nam2num("RTS0"), nam2num("RTS1")};
    ASSERT_EQ(out_zuka_scope_init(2, "TEST"), 0);
    auto creates = kernel().of(ZS_NAMED_MBX_CREATE);
    // Both names looked free to the search, so each costs one refused creation before RTS2
    // succeeds. A lost race is no failure: no stop is requested.
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_EQ(creates[0].words[0], nam2num("RTS0"));
    EXPECT_EQ(creates[1].words[0], nam2num("RTS1"));
    EXPECT_EQ(creates[2].words[0], nam2num("RTS2"));
    EXPECT_NE(outDevStr[0].mbx, 0u);
    EXPECT_FALSE(stop_requested());
}

// One refused setup. The prefix is a plain pointer, so its string must outlive the case, and the
// message is a fragment looked for in the error output rather than the whole text.
struct Refusal {
    const char* what;
    int nchan;
    const char* prefix;
    std::vector<std::string> taken;
    const char* message;
};

// Refused before a record is taken: the scope is not registered either.
TEST_F(Scope, RefusedSetupTakesNoRecordAndAsksForAStop) {
    // 1250 channels are the first count that cannot fit: 4 * 1251 = 5004 bytes against 5000, while
    // 1249 is accepted above.
    const Refusal cases[] = {
        {"negative channels", -1, "RTS", {}, "-1 channels"},
        {"message over the mailbox", 1250, "RTS", {}, "1250 channels"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Starts at 0 so that the -1 checked below can only come from the setup.
        int idx = 0;
        Output o = capture_output([&] { idx = out_zuka_scope_init(c.nchan, "TEST"); });
        EXPECT_EQ(idx, -1);
        EXPECT_NE(o.err.find("Cannot set up Scope: "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(pout_cnt, 0);
        EXPECT_TRUE(kernel().of(ZS_NAMED_MBX_CREATE).empty());
        EXPECT_EQ(zukaScope[0].nchan, 0);
    }
}

// A scope that gets no mailbox name is still registered in its place and keeps its record, so
// a later scope's registry entry and mailbox number stay in step; the run is asked to stop and
// the scope's end still reports it closed, without reaching the kernel.
TEST_F(Scope, NoMailboxNameStillRegistersAndAsksForAStop) {
    // Named here rather than built inside the table, because the case keeps only a pointer to its
    // characters.
    const std::string long_prefix(70, 'P');
    // Holding the single name ABCDEF is enough to exhaust that prefix, whereas with RTS a held
    // RTS0 merely leads on to RTS1.
    const Refusal cases[] = {
        {"no free name", 1, "ABCDEF", {"ABCDEF"}, "no free mailbox name with the prefix ABCDEF"},
        {"prefix too long", 1, long_prefix.c_str(), {}, "is too long"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        TargetMbxID = c.prefix;
        for (const std::string& t : c.taken)
            kernel().taken_names.insert(nam2num(t.c_str()));
        int idx = -1;
        Output o = capture_output([&] { idx = out_zuka_scope_init(c.nchan, "TEST"); });
        EXPECT_EQ(idx, 0);
        EXPECT_NE(o.err.find("Cannot set up Scope: "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(pout_cnt, 1);
        EXPECT_EQ(outDevStr[0].mbx, 0u);
        // The search failed before there was a name to ask for, so no creation is even tried,
        // unlike the setup whose mailbox the kernel refuses.
        EXPECT_TRUE(kernel().of(ZS_NAMED_MBX_CREATE).empty());
        EXPECT_STREQ(zukaScope[0].name, "TEST");
        EXPECT_EQ(zukaScope[0].nchan, c.nchan);
        const size_t before = calls();
        o = capture_output([&] { out_zuka_scope_end(idx); });
        EXPECT_EQ(o.out, "Scope closed\n");
        EXPECT_EQ(calls(), before);
    }
}

TEST_F(Scope, OperationsOnIndexesNotHandedOutDoNothing) {
    ASSERT_EQ(out_zuka_scope_init(1, "TEST"), 0);
    size_t before = calls();
    const double values[] = {1};
    // Only index 0 was handed out. Index 1 is the next one due, and -1 is what a refused setup
    // returns, so passing that result on must have no effect, not even the closing message.
    for (int idx : {-1, 1, 39, 40, 1000}) {
        SCOPED_TRACE(idx);
        Output o = capture_output([&] {
            out_zuka_scope_output(idx, values, 0.0);
            out_zuka_scope_end(idx);
        });
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(calls(), before);
}

}  // namespace
}  // namespace zuka::testing
