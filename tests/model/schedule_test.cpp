// The rotor_drift schedule over recording stand-ins: which block gets which flag, in which order
// and with which activation code, and what the links hold after a step.
#include <gtest/gtest.h>

#include <string.h>

#include "fake_blocks.h"
#include "runtime/model_table.h"

namespace {

using fake_blocks::Call;

std::vector<Call> pass(const std::vector<int>& blocks, int flag, int activation) {
    std::vector<Call> v;
    for (int b : blocks)
        v.push_back({b, flag, activation});
    return v;
}

// Entries are {block, flag, activation}. The output calls follow the links: block 8 reads the link
// 2 that block 2 wrote, block 9 adds links 3 and 6, block 6 turns link 4 into link 0, and blocks 5
// and 10 read link 0. The update calls go to blocks 4, 0 and 3, the ones with a state. The two
// summations, 9 and 10, run with activation 3.
const std::vector<Call> kStep = {
    {2, 1, 1}, {4, 1, 1}, {1, 1, 1},  {8, 1, 1}, {7, 1, 1}, {9, 1, 3},
    {6, 1, 1}, {5, 1, 1}, {10, 1, 3}, {4, 2, 1}, {0, 2, 1}, {3, 2, 1},
};

double link(int j) {
    return z[ROTOR_DRIFT_Z_OUTTB + j];
}

// The model is set up once for the suite, so the tests share its records, links and work slots.
// Only the call log, the fake values and the parameter tables are put back around each test.
class Schedule : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake_blocks::reset();
        ASSERT_EQ(rotor_drift_init_blk(), 0);
        // Copied here because SetUp empties the log before the first test can look at it.
        start_calls = fake_blocks::calls;
    }
    void SetUp() override {
        fake_blocks::reset();
        memcpy(rpar_saved, RPAR1, sizeof RPAR1);
        memcpy(ipar_saved, IPAR1, sizeof IPAR1);
    }
    void TearDown() override {
        memcpy(RPAR1, rpar_saved, sizeof RPAR1);
        memcpy(IPAR1, ipar_saved, sizeof IPAR1);
    }
    static void step(double t) {
        TIME = t;
        rotor_drift_rt_exec(block_rotor_drift, z, &TIME);
    }

    static std::vector<Call> start_calls;
    // SetUp copies sizeof RPAR1 and sizeof IPAR1 bytes into these arrays, so they must be as long
    // as the tables: 8 and 9 elements.
    double rpar_saved[8];
    int32_t ipar_saved[9];
};
std::vector<Call> Schedule::start_calls;

TEST_F(Schedule, SetUpBuildsEveryRecord) {
    // in and out hold link numbers; rpar and ipar are offsets into RPAR1 and IPAR1, with -1 for a
    // null pointer. Block 9, for example, reads links 3 and 6, writes link 4, and has no real
    // parameters and two integers from IPAR1[4] on.
    struct Expected {
        int type, nz, state;
        std::vector<int> in, out;
        int rpar, nrpar, ipar, nipar, nevout;
    };
    const Expected expected[ROTOR_DRIFT_NBLK] = {
        {2004, 1, 0, {1, 8}, {}, -1, 0, -1, 0, 0}, {2004, 0, 1, {1}, {5}, 0, 2, 0, 2, 0},
        {2004, 0, 1, {1}, {2}, 2, 2, 2, 2, 0},     {2004, 1, 1, {9}, {}, -1, 0, -1, 0, 0},
        {2004, 1, 2, {}, {6, 1}, -1, 0, -1, 0, 0}, {4, 0, 3, {0}, {9}, 4, 1, -1, 0, 0},
        {4, 0, 3, {4}, {0}, 5, 1, -1, 0, 0},       {4, 0, 3, {5}, {7}, 6, 1, -1, 0, 0},
        {4, 0, 3, {2}, {3}, 7, 1, -1, 0, 0},       {4, 0, 3, {3, 6}, {4}, -1, 0, 4, 2, 0},
        {4, 0, 3, {0, 7}, {8}, -1, 0, 6, 2, 0},    {0, 0, 3, {}, {}, -1, 0, -1, 1, 1},
    };
    // z is one array cut into areas: states at 0 to 2, the ten links at 3 to 12, the integer work
    // area at 13 and 14, and one work slot per block from 15 on.
    EXPECT_EQ(rotor_drift_block_outtb, &z[3]);
    EXPECT_EQ(rotor_drift_iwa, reinterpret_cast<int32_t*>(&z[13]));
    for (int k = 0; k < ROTOR_DRIFT_NBLK; ++k) {
        SCOPED_TRACE(::testing::Message() << "block " << k);
        const BlockRecord& b = block_rotor_drift[k];
        const Expected& e = expected[k];
        EXPECT_EQ(b.function_type, e.type);
        EXPECT_EQ(b.state_count, e.nz);
        EXPECT_EQ(b.aux_state_count, 0);
        // Blocks without a state point at z[3], just past the three states, which is also link 0.
        EXPECT_EQ(b.state, &z[e.state]);
        // ASSERT rather than EXPECT, so that a wrong count ends the test before the loop indexes
        // the record's arrays.
        ASSERT_EQ(b.input_count, static_cast<int>(e.in.size()));
        for (size_t i = 0; i < e.in.size(); ++i) {
            EXPECT_EQ(b.inputs[i], &z[3 + e.in[i]]);
            EXPECT_EQ(b.input_sizes[i], 1);
        }
        ASSERT_EQ(b.output_count, static_cast<int>(e.out.size()));
        for (size_t i = 0; i < e.out.size(); ++i) {
            EXPECT_EQ(b.outputs[i], &z[3 + e.out[i]]);
            EXPECT_EQ(b.output_sizes[i], 1);
        }
        EXPECT_EQ(b.real_param_count, e.nrpar);
        EXPECT_EQ(b.real_params, e.rpar < 0 ? nullptr : &RPAR1[e.rpar]);
        EXPECT_EQ(b.int_param_count, e.nipar);
        EXPECT_EQ(b.int_params, e.ipar < 0 ? nullptr : &IPAR1[e.ipar]);
        EXPECT_EQ(b.event_output_count, e.nevout);
        for (int i = 0; i < e.nevout; ++i)
            EXPECT_EQ(b.event_outputs[i], 0.0);
        EXPECT_EQ(b.work, reinterpret_cast<void**>(&z[15 + k]));
        // A slot that is set would add the block to the update pass, so it has to be null after
        // the start pass.
        EXPECT_EQ(*b.work, nullptr);
        EXPECT_EQ(b.reserved_23 | b.reserved_25 | b.reserved_29, 0);
    }
}

TEST_F(Schedule, StartPassCallsBlocks0To10InIndexOrder) {
    // Block 11, the event generator, has a record but gets no call. The start pass runs with
    // activation 0.
    EXPECT_EQ(start_calls, pass({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, FLAG_START, 0));
}

TEST_F(Schedule, EveryStepMakesNineOutputCallsThenThreeUpdateCalls) {
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(::testing::Message() << "step " << i);
        // Without this the second step would be compared with two steps' worth of calls.
        fake_blocks::calls.clear();
        step(0.1 * i);
        EXPECT_EQ(fake_blocks::calls, kStep);
    }
}

// G.FDBK 2, RPARAM[4] 3, G.Noise.Output 5, G.Noise.Plant 7, block 10 subtracts its input 2:
//   link 3 = 7 x 0.25 = 1.75        link 7 = 5 x 0.5 = 2.5      link 4 = 1.75 + 2 = 3.75
//   link 0 = 3 x 3.75 = 11.25       link 9 = 2 x 11.25 = 22.5   link 8 = 11.25 - 2.5 = 8.75
TEST_F(Schedule, StepLinksMatchValuesComputedByHand) {
    RPAR1[4] = 2.0;
    RPAR1[5] = 3.0;
    RPAR1[6] = 5.0;
    RPAR1[7] = 7.0;
    // Block 10's two signs begin at IPAR1[6], so element 7 is the sign of its second input, link
    // 7.
    IPAR1[7] = -1;
    fake_blocks::noise_block2 = 0.25;
    fake_blocks::noise_block1 = 0.5;
    fake_blocks::plant[0] = 2.0;
    fake_blocks::plant[1] = 3.0;
    step(0.7);
    // Indexed by link number. These values are exact in binary, so they can be compared without a
    // tolerance.
    const double expected[ROTOR_DRIFT_NLNK] = {11.25, 3.0, 0.25, 1.75, 3.75,
                                               0.5,   2.0, 2.5,  8.75, 22.5};
    for (int j = 0; j < ROTOR_DRIFT_NLNK; ++j)
        EXPECT_EQ(link(j), expected[j]) << "link " << j;
    EXPECT_EQ(fake_blocks::scope_values[0], 3.0);
    EXPECT_EQ(fake_blocks::scope_values[1], 8.75);
    EXPECT_EQ(fake_blocks::scope_time, 0.7);
    EXPECT_EQ(fake_blocks::sent_value, 22.5);
}

TEST_F(Schedule, ChangedFeedbackGainChangesOnlyLink9) {
    fake_blocks::noise_block2 = 0.25;
    fake_blocks::noise_block1 = 0.5;
    step(0.1);
    double before[ROTOR_DRIFT_NLNK];
    for (int j = 0; j < ROTOR_DRIFT_NLNK; ++j)
        before[j] = link(j);
    // Block 5 alone reads this gain, and its output, link 9, goes only to the sender. With unit
    // gains link 0 is 0.25, so link 9 becomes -1.0.
    RPAR1[4] = -4.0;
    step(0.2);
    for (int j = 0; j < ROTOR_DRIFT_NLNK; ++j) {
        EXPECT_EQ(link(j), j == 9 ? -4.0 * before[0] : before[j]) << "link " << j;
    }
}

TEST_F(Schedule, StepLeavesTheEventBookkeepingOfOneFiredEvent) {
    step(1.5);
    EXPECT_EQ(totalnevprt, 1);
    EXPECT_EQ(pointi, -1);
    // -1 marks the event as free, which is the state putevs needs to schedule it again.
    EXPECT_EQ(evtspt[0], -1);
    EXPECT_EQ(tevts[0], 1.5);
    EXPECT_EQ(rotor_drift_iwa[0], 1);
    EXPECT_EQ(rotor_drift_iwa[1], 1);
}

// The update pass calls a block that has a state or a non-null work slot. Block 8 has no state, so
// its slot alone brings it in, between blocks 4 and 0.
TEST_F(Schedule, UpdatePassCallsABlockWithoutStateWhoseWorkSlotIsSet) {
    int data = 0;
    *block_rotor_drift[8].work = &data;
    // The slot is set back to null right after the step, because TearDown restores only the
    // parameter tables and later tests share the record.
    step(0.1);
    *block_rotor_drift[8].work = nullptr;
    // Skips the nine output calls.
    const std::vector<Call> updates(fake_blocks::calls.begin() + 9, fake_blocks::calls.end());
    EXPECT_EQ(updates, (std::vector<Call>{{4, 2, 1}, {8, 2, 1}, {0, 2, 1}, {3, 2, 1}}));
}

TEST_F(Schedule, EndPassCallsBlocks0To10InIndexOrder) {
    rotor_drift_end(block_rotor_drift, z, &TIME);
    EXPECT_EQ(fake_blocks::calls, pass({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, FLAG_END, 0));
}

TEST_F(Schedule, PutevsSchedulesAFreeEventAndRefusesAPendingOne) {
    struct Case {
        int32_t pointi, evtspt;
        int32_t ierr, pointi_after, evtspt_after;
        double tevts_after;
    };
    const Case cases[] = {
        {0, -1, 0, 1, 0, 2.5},  // empty list: the event becomes its head and its end
        {0, 0, 1, 0, 0, 9.0},   // already pending: nothing changes
        {1, 0, 1, 1, 0, 9.0},   // pending at the head of the list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pointi " << c.pointi << ", evtspt " << c.evtspt);
        pointi = c.pointi;
        evtspt[0] = c.evtspt;
        // 9.0 differs from the requested 2.5, so a refused call that still stored its time would
        // show.
        tevts[0] = 9.0;
        double t = 2.5;
        // Events are numbered from 1: event 1 uses evtspt[0] and tevts[0].
        int32_t event = 1;
        // Neither outcome returns -7, so putevs has to write the result in both.
        int32_t ierr = -7;
        rotor_drift_putevs(&t, &event, &ierr);
        EXPECT_EQ(ierr, c.ierr);
        EXPECT_EQ(pointi, c.pointi_after);
        EXPECT_EQ(evtspt[0], c.evtspt_after);
        EXPECT_EQ(tevts[0], c.tevts_after);
    }
    // A step starts its bookkeeping afresh, whatever the list holds.
    step(3.0);
    // The last case left the event pending, and the step must still make its usual twelve calls.
    EXPECT_EQ(fake_blocks::calls, kStep);
}

TEST_F(Schedule, ParameterTablesAndTheirDescriptions) {
    int real_elements = 0, int_elements = 0;
    for (int g = 0; g < NRPAR1; ++g)
        real_elements += lenRPAR1[g];
    for (int g = 0; g < NIPAR1; ++g)
        int_elements += lenIPAR1[g];
    EXPECT_EQ(NRPAR1, 6);
    // The six real groups hold 2 + 2 + 1 + 1 + 1 + 1 = 8 elements; the five integer groups hold 2
    // + 2 + 2 + 2 + 1 = 9.
    EXPECT_EQ(real_elements, NTOTRPAR1);
    EXPECT_EQ(NTOTRPAR1, 8);
    EXPECT_EQ(NIPAR1, 5);
    EXPECT_EQ(int_elements, NTOTIPAR1);
    EXPECT_EQ(NTOTIPAR1, 9);
    EXPECT_EQ(lenIPAR1[4], 1);
    // The description tables are indexed by group, not by element: group 2 is the value at
    // RPAR1[4].
    EXPECT_STREQ(strRPAR1[2], "G.FDBK");
    EXPECT_STREQ(strRPAR1[3], "RPARAM[4]");
    EXPECT_STREQ(strTyRPAR1[0], "C_ZUKA_BLK");
    EXPECT_STREQ(strIPAR1[4], "IPARAM[5]");
    EXPECT_STREQ(strTyIPAR1[4], "EVTGEN_f");
    EXPECT_STREQ(strTyIPAR1[2], "SUMMATION");
    // Each gain block's parameter lies where its description says.
    EXPECT_EQ(block_rotor_drift[5].real_params, &RPAR1[4]);  // G.FDBK
    EXPECT_EQ(block_rotor_drift[8].real_params, &RPAR1[7]);  // G.Noise.Plant
}

TEST_F(Schedule, RuntimeTableDrivesThisModel) {
    EXPECT_STREQ(rt_model.name, "rotor_drift");
    EXPECT_EQ(rt_model.tsamp(), 0.1);
    EXPECT_EQ(rt_model.rpar, RPAR1);
    EXPECT_EQ(rt_model.ipar, IPAR1);
    EXPECT_EQ(*rt_model.nrpar, 6);
    EXPECT_EQ(*rt_model.ntotipar, 9);
    // Compares the pointers, so the runtime table must refer to the model's own strings and not to
    // equal copies.
    EXPECT_EQ(rt_model.str_ty_ipar[4], strTyIPAR1[4]);
    EXPECT_EQ(rt_model.len_rpar, lenRPAR1);
    // exec() takes no time argument; the step reads the model time from TIME.
    TIME = 4.2;
    EXPECT_EQ(rt_model.exec(), 0);
    EXPECT_EQ(fake_blocks::calls, kStep);
    EXPECT_EQ(fake_blocks::scope_time, 4.2);
    // Cleared so that the end pass is compared without the step's calls.
    fake_blocks::calls.clear();
    EXPECT_EQ(rt_model.end(), 0);
    EXPECT_EQ(fake_blocks::calls, pass({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, FLAG_END, 0));
}

TEST(BlockServices, AnswerAsTheModelExpects) {
    TIME = 2.25;
    EXPECT_EQ(get_dialos_time(), 2.25);
    EXPECT_EQ(get_phase_simulation(), 1);
    void* p = dialos_malloc(64);
    ASSERT_NE(p, nullptr);
    // Writes all 64 bytes, so the block must be usable over its full length.
    memset(p, 1, 64);
    dialos_free(p);
    ::testing::internal::CaptureStdout();
    // With stdout captured, these three calls must return and print nothing.
    set_block_error(-3);
    do_cold_restart();
    numoraprint("%d", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
