// Every exchange of the requests "c", "g", "p" and "d", driven by a test client against a running
// rotor_drift: the records, the instrument phases, the acknowledgements, the stores and the
// change lines, the refused batch, and clients that die half-way through a request.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/host_protocol.h"
#include "support/process.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::program;

constexpr RTIME kWait = 5'000'000'000LL;

bool exists(const char* name) {
    return rt_get_adr(nam2num(name)) != 0;
}

// The test's thread as a client task; each call is one exchange that must succeed.
class Client {
  public:
    Client()
        : self_(rt_task_init_schmod(0, 50, 0, 0, 0, 0xFF)),
          target_(rt_get_adr(nam2num("IFTASK"))) {}
    ~Client() { rt_task_delete(self_); }
    int32_t word(long what) {
        long reply = 0;
        EXPECT_GT(rt_rpc_timed(target_, what, &reply, kWait), 0) << what;
        return static_cast<int32_t>(reply);
    }
    template <class Out, class In>
    void x(const Out& out, In* in) {
        EXPECT_GT(rt_rpcx_timed(target_, &out, in, sizeof out, sizeof *in, kWait), 0);
    }
    void xbytes(const void* out, int out_size, void* in, int in_size) {
        EXPECT_GT(rt_rpcx_timed(target_, out, in, out_size, in_size, kWait), 0);
    }
    // One exchange of a message of any size with a 4-byte reply.
    int32_t send(const std::string& msg) {
        int32_t r = 0x55555555;
        xbytes(msg.data(), static_cast<int>(msg.size()), &r, sizeof r);
        return r;
    }
    RtParamRecord record() {
        RtParamRecord rec;
        memset(&rec, 0x55, sizeof rec);
        x(char{0}, &rec);
        return rec;
    }
    int32_t ask(int32_t index) {
        int32_t r = 0x55555555;
        x(index, &r);
        return r;
    }
    std::string name(int32_t index) {
        char n[RT_HOST_TEXT];
        memset(n, 0x55, sizeof n);
        x(index, &n);
        for (size_t k = strnlen(n, sizeof n); k < sizeof n; ++k)
            EXPECT_EQ(n[k], '\0') << "the field is NUL-padded";
        return std::string(n, strnlen(n, sizeof n));
    }
    float tsamp(int32_t index) {
        float t = 0;
        x(index, &t);
        return t;
    }
    // "p": the acknowledgements 0, 1, 1.
    void change(int32_t index, double value) {
        EXPECT_EQ(word('p'), 1);
        EXPECT_EQ(ask(index), 0);
        int32_t ack = 0;
        x(value, &ack);
        EXPECT_EQ(ack, 1);
        EXPECT_EQ(ask(0), 1);
    }
    // "d": the count's acknowledgement and the final reply.
    int32_t batch(int32_t n, const std::vector<RtChangeRecord>& records) {
        EXPECT_EQ(word('d'), 1);
        EXPECT_EQ(ask(n), 0);
        int32_t result = 0;
        xbytes(records.data(), static_cast<int>(records.size() * sizeof(RtChangeRecord)), &result,
               4);
        return result;
    }
    bool model_time_running() {
        int32_t running = word('m');
        float t = 0;
        x(int32_t{0}, &t);
        return running == 1;
    }
    // The rest of a connect whose reply word was taken, checked against the model's table.
    void finish_connect();
    std::vector<double> values() {
        EXPECT_EQ(word('g'), 1);
        std::vector<double> v;
        for (int k = 0; k < 17; ++k)
            v.push_back(record().value[0]);
        return v;
    }

  private:
    ZukaTask self_, target_;
};

struct ElementRow {
    const char* block;
    const char* element;
    double value;
};
const ElementRow kElements[17] = {
    {"C_ZUKA_BLK#RPARAM[1]", "Value[0]", 0.1},   {"C_ZUKA_BLK#RPARAM[1]", "Value[1]", 1.0},
    {"C_ZUKA_BLK#RPARAM[2]", "Value[0]", 0.1},   {"C_ZUKA_BLK#RPARAM[2]", "Value[1]", 1.0},
    {"GAINBLK#G.FDBK", "Value[0]", 1.0},         {"GAINBLK#RPARAM[4]", "Value[0]", 1.0},
    {"GAINBLK#G.Noise.Output", "Value[0]", 1.0}, {"GAINBLK#G.Noise.Plant", "Value[0]", 1.0},
    {"C_ZUKA_BLK#IPARAM[1]", "Value[0]", 69},    {"C_ZUKA_BLK#IPARAM[1]", "Value[1]", 1},
    {"C_ZUKA_BLK#IPARAM[2]", "Value[0]", 123},   {"C_ZUKA_BLK#IPARAM[2]", "Value[1]", 1},
    {"SUMMATION#IPARAM[3]", "Value[0]", 1},      {"SUMMATION#IPARAM[3]", "Value[1]", 1},
    {"SUMMATION#IPARAM[4]", "Value[0]", 1},      {"SUMMATION#IPARAM[4]", "Value[1]", 1},
    {"EVTGEN_f#IPARAM[5]", "Value[0]", 1}};

// A text field as it goes on the wire: its text, then NULs to its end, whatever the texts of
// the records before it were.
void expect_nul_padded(const char (&field)[RT_HOST_TEXT], const char* what) {
    for (size_t k = strnlen(field, RT_HOST_TEXT); k < RT_HOST_TEXT; ++k) {
        if (field[k] != '\0') {
            ADD_FAILURE() << what << " \"" << field << "\" has byte " << static_cast<int>(field[k])
                          << " at " << k << " after its text";
            return;
        }
    }
}

void expect_record(const RtParamRecord& rec, const char* block, const char* element, double v) {
    expect_nul_padded(rec.model, "model");
    expect_nul_padded(rec.block, "block");
    expect_nul_padded(rec.element, "element");
    EXPECT_STREQ(rec.model, "rotor_drift");
    EXPECT_STREQ(rec.block, block);
    EXPECT_STREQ(rec.element, element);
    EXPECT_EQ(rec.rows, 1);
    EXPECT_EQ(rec.cols, 1);
    EXPECT_EQ(rec.reserved_a, 0);
    EXPECT_EQ(rec.reserved_b, 0);
    EXPECT_EQ(rec.value[0], v) << block << " " << element;
    for (int s = 1; s < RT_HOST_VALUE_SLOTS; ++s)
        EXPECT_EQ(rec.value[s], 0.0);
}

void expect_tsamp(float t) {
    uint32_t bits;
    memcpy(&bits, &t, 4);
    EXPECT_EQ(bits, 0x3DCCCCCDu);
}

void Client::finish_connect() {
    expect_record(record(), "", "", 0.0);  // the header record
    for (const ElementRow& e : kElements)
        expect_record(record(), e.block, e.element, e.value);
    EXPECT_EQ(ask(0), 2);
    EXPECT_EQ(name(0), "TEST");
    expect_tsamp(tsamp(0));
    for (int phase = 0; phase < 4; ++phase)
        EXPECT_EQ(ask(-1), -1);
}

class HostProtocol : public ::testing::Test {
  protected:
    void start(const std::string& args) {
        target_ = std::make_unique<Background>(program("rotor_drift") + " " + args);
        ASSERT_TRUE(eventually([] { return exists("IFTASK") && exists("RTS0"); }));
        // The scope exists from the model's set-up on; the model runs a little later, and the
        // reply words tell whether it runs.
        if (args.find("-w") == std::string::npos) {
            Client probe;
            ASSERT_TRUE(eventually([&] { return probe.model_time_running(); }));
        }
    }
    void TearDown() override {
        if (target_ && target_->running()) {
            target_->signal(SIGTERM);
            EXPECT_EQ(target_->wait(5000), 0);
        }
    }
    std::unique_ptr<Background> target_;
};

TEST_F(HostProtocol, ConnectDescribesElementsThenInstrumentsKindAfterKind) {
    start("-w");
    Client c;
    EXPECT_EQ(c.word(0x4B4B4B00 | 'c'), 17) << "17 elements, the model waits to start";
    expect_record(c.record(), "", "", 0.0);  // the header record
    for (const ElementRow& e : kElements)
        expect_record(c.record(), e.block, e.element, e.value);
    // Scopes: TEST with 2 channels; a free entry; an index past the table gets zeros.
    EXPECT_EQ(c.ask(0), 2);
    EXPECT_EQ(c.name(0), "TEST");
    expect_tsamp(c.tsamp(0));
    EXPECT_EQ(c.ask(1), 0);
    EXPECT_EQ(c.name(1), "");
    expect_tsamp(c.tsamp(1));
    for (int32_t beyond : {100, 1 << 30}) {
        EXPECT_EQ(c.ask(beyond), 0);
        EXPECT_EQ(c.name(beyond), "");
        expect_tsamp(c.tsamp(beyond));
    }
    EXPECT_EQ(c.ask(-1), -1);
    // Logs: two sizes, name, sampling time; closed with -5, which comes back.
    EXPECT_EQ(c.ask(0), 0);
    EXPECT_EQ(c.ask(0), 0);
    EXPECT_EQ(c.name(0), "");
    expect_tsamp(c.tsamp(0));
    EXPECT_EQ(c.ask(-5), -5);
    EXPECT_EQ(c.ask(-1), -1);  // leds
    // Meters: the name first, no count.
    EXPECT_EQ(c.name(0), "");
    expect_tsamp(c.tsamp(0));
    EXPECT_EQ(c.ask(-1), -1);
    // No synchronoscope phase: the next message is a request word again.
    EXPECT_EQ(c.word('s'), 1);
    EXPECT_TRUE(eventually([&] { return c.model_time_running(); }));
    EXPECT_EQ(c.word('c'), (1 << 16) | 17) << "bit 16: the model runs";
    c.finish_connect();
}

struct ChangeCase {
    int32_t index;
    double value;
    int flat;  // the element it lands in, -1 for none
    double stored;
    const char* line;  // what -v prints, or nullptr
};

// "n", this system's own request: the scopes' channels by the names the model gives them, one
// record an exchange by index; an index that names none brings zeros, and the next request is
// served.
TEST_F(HostProtocol, ChannelNamesComeOneRecordAnExchange) {
    start("");
    Client c;
    ASSERT_EQ(c.word('n'), 2);
    const std::pair<const char*, int32_t> want[] = {{"set point r", 0},
                                                    {"measured speed: w + 2.0 + noise", 1}};
    for (int32_t i = 0; i < 2; ++i) {
        RtChannelRecord rec;
        memset(&rec, 0x55, sizeof rec);
        c.x(i, &rec);
        EXPECT_STREQ(rec.scope, "TEST");
        EXPECT_STREQ(rec.name, want[i].first);
        EXPECT_STREQ(rec.unit, "");
        EXPECT_EQ(rec.channel, want[i].second);
    }
    ASSERT_EQ(c.word('n'), 2);
    for (const int32_t bad : {-1, 2}) {
        RtChannelRecord rec;
        memset(&rec, 0x55, sizeof rec);
        c.x(bad, &rec);
        const RtChannelRecord zero{};
        EXPECT_EQ(memcmp(&rec, &zero, sizeof rec), 0) << bad;
    }
    EXPECT_EQ(static_cast<uint32_t>(c.word('b')), rt_get_adr(nam2num("BRT0")));
}

TEST_F(HostProtocol, OneChangeStoresTheElementAndPrintsItsLine) {
    start("-v");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ChangeCase cases[] = {
        {4, 2.5, 4, 2.5, "RPAR1[4] : 2.500000e+00.\n"},
        {12, -1.7, 12, -1, "IPAR1[4] : -1.\n"},
        {9, 7.0, 9, 7, "IPAR1[1] : 7.\n"},
        {-1, 9.0, -1, 0, nullptr},
        {17, 9.0, -1, 0, nullptr},
        // Beyond int32 an integer element saturates, and NaN gives 0.
        {10, 1e12, 10, 2147483647, "IPAR1[2] : 2147483647.\n"},
        {13, -1e12, 13, -2147483648.0, "IPAR1[5] : -2147483648.\n"},
        {11, nan, 11, 0, "IPAR1[3] : 0.\n"},
    };
    Client c;
    std::vector<double> expected;
    for (const ElementRow& e : kElements)
        expected.push_back(e.value);
    for (const ChangeCase& k : cases) {
        SCOPED_TRACE(k.index);
        c.change(k.index, k.value);
        if (k.flat >= 0) expected[k.flat] = k.stored;
        EXPECT_EQ(c.values(), expected);
    }
    // "g" right after a change: the record of flat index 9.
    EXPECT_EQ(c.word('g'), 1);
    for (int k = 0; k < 17; ++k) {
        RtParamRecord rec = c.record();
        if (k == 9) expect_record(rec, "C_ZUKA_BLK#IPARAM[1]", "Value[1]", 7.0);
    }
    target_->signal(SIGTERM);
    ASSERT_EQ(target_->wait(5000), 0);
    std::string lines;
    const std::string out = target_->out();
    for (size_t at = out.find("PAR1["); at != std::string::npos; at = out.find("PAR1[", at + 1))
        lines += out.substr(at - 1, out.find('\n', at) - at + 2);
    std::string want;
    for (const ChangeCase& k : cases)
        if (k.line != nullptr) want += k.line;
    EXPECT_EQ(lines, want);
}

TEST_F(HostProtocol, BatchesApplyInOrderAndABadCountIsRefusedInStep) {
    start("");
    Client c;
    std::vector<double> expected;
    for (const ElementRow& e : kElements)
        expected.push_back(e.value);
    EXPECT_EQ(c.batch(2, {{5, 0, 3.0}, {16, 0, 0.0}}), RT_HOST_BATCH_APPLIED);
    expected[5] = 3.0;
    expected[16] = 0;
    EXPECT_EQ(c.values(), expected);
    EXPECT_EQ(c.batch(0, {}), RT_HOST_BATCH_APPLIED);  // an empty message, nothing changes
    // The same element twice: applied one after the other, the last stays.
    EXPECT_EQ(c.batch(2, {{4, 0, 5.0}, {4, 0, 6.0}}), RT_HOST_BATCH_APPLIED);
    expected[4] = 6.0;
    EXPECT_EQ(c.values(), expected);
    // Counts the model cannot hold: the records message is still taken, nothing changes, and
    // the next request is served as usual.
    std::vector<RtChangeRecord> many(18, RtChangeRecord{0, 0, 99.0});
    EXPECT_EQ(c.batch(-3, {{0, 0, 99.0}}), RT_HOST_BATCH_REFUSED);
    EXPECT_EQ(c.batch(18, many), RT_HOST_BATCH_REFUSED);
    EXPECT_EQ(c.batch(std::numeric_limits<int32_t>::min(), {}), RT_HOST_BATCH_REFUSED);
    EXPECT_EQ(c.values(), expected);
    c.change(0, 0.25);
    expected[0] = 0.25;
    EXPECT_EQ(c.values(), expected);
}

// The bytes of a message.
std::string bytes_of(const void* p, size_t n) {
    return std::string(static_cast<const char*>(p), n);
}
std::string i32(int32_t v) {
    return bytes_of(&v, sizeof v);
}
std::string f64(double v) {
    return bytes_of(&v, sizeof v);
}
std::string change_record(int32_t index, double value) {
    const RtChangeRecord r{index, 0, value};
    return bytes_of(&r, sizeof r);
}

// With -v every change prints its line at once: a user who follows the output in a file (tail -f
// of a log) sees it while the target runs, not when the program ends.
TEST_F(HostProtocol, ProgressAndChangeLinesReachAFileWhileTheTargetRuns) {
    start("-v");
    Client c;
    c.change(4, 2.5);
    c.change(12, -1.7);
    for (const char* line : {"TARGET STARTS.\n", "Target is running.\n",
                             "RPAR1[4] : 2.500000e+00.\n", "IPAR1[4] : -1.\n"}) {
        EXPECT_TRUE(
            eventually([&] { return target_->out().find(line) != std::string::npos; }, 2000))
            << line << " is not in the file while the target runs:\n"
            << target_->out();
    }
    EXPECT_TRUE(target_->running());
}

struct ShortCase {
    const char* what;
    char request;
    std::vector<std::string> messages;            // the client's messages after the reply word
    int32_t last_reply;                           // the target's reply to the last one
    std::vector<std::pair<int, double>> changes;  // what the elements hold afterwards
};

// Only whole records that came in this request are applied; a request that did not bring all it
// announced ends with -1. The acknowledgements before the last reply stay the fixed 0 and 1.
TEST_F(HostProtocol, OnlyWholeRecordsThatCameAreApplied) {
    start("");
    Client c;
    std::vector<double> expected;
    for (const ElementRow& e : kElements)
        expected.push_back(e.value);
    // A client before: its record of element 6 stays in the target's batch buffer.
    EXPECT_EQ(c.batch(1, {{6, 0, 4.0}}), RT_HOST_BATCH_APPLIED);
    c.change(6, 1.0);
    const std::string two_and_a_half = f64(2.5);
    const ShortCase cases[] = {
        {"a batch that announces 1 record and sends none", 'd', {i32(1), ""}, -1, {}},
        {"a batch that announces 3 records and sends 1",
         'd',
         {i32(3), change_record(5, 3.0)},
         -1,
         {{5, 3.0}}},
        {"a batch whose second record is cut in half",
         'd',
         {i32(2), change_record(7, 2.0) + change_record(3, 9.0).substr(0, 8)},
         -1,
         {{7, 2.0}}},
        {"a count of 2 bytes", 'd', {i32(1).substr(0, 2), change_record(2, 5.0)}, -1, {}},
        {"a whole batch",
         'd',
         {i32(2), change_record(1, 0.5) + change_record(14, 3.0)},
         1,
         {{1, 0.5}, {14, 3.0}}},
        {"a 1-byte value", 'p', {i32(4), two_and_a_half.substr(0, 1), i32(0)}, -1, {}},
        {"a 7-byte value", 'p', {i32(4), two_and_a_half.substr(0, 7), i32(0)}, -1, {}},
        {"a 2-byte index", 'p', {i32(4).substr(0, 2), two_and_a_half, i32(0)}, -1, {}},
        {"an empty index", 'p', {"", two_and_a_half, i32(0)}, -1, {}},
        {"a value with bytes beyond it",
         'p',
         {i32(4), two_and_a_half + i32(7), i32(0)},
         1,
         {{4, 2.5}}},
        {"a whole change", 'p', {i32(12), f64(-3.0), i32(0)}, 1, {{12, -3.0}}},
    };
    for (const ShortCase& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(c.word(k.request), 1);
        const int32_t acks[] = {0, 1};
        for (size_t m = 0; m < k.messages.size(); ++m) {
            const int32_t reply = c.send(k.messages[m]);
            if (m + 1 < k.messages.size()) {
                EXPECT_EQ(reply, acks[m]) << "message " << m;
            } else {
                EXPECT_EQ(reply, k.last_reply) << "the last reply";
            }
        }
        for (const auto& [flat, value] : k.changes)
            expected[flat] = value;
        EXPECT_EQ(c.values(), expected);
    }
}

struct DyingCase {
    const char* what;
    char request;
    int exchanges;  // those done before the client dies
};

// A client that dies in the middle of a request ends that request at once: nothing it had not
// finished is applied, and the next client is served in full.
TEST_F(HostProtocol, AClientThatDiesMidRequestLeavesTheTargetServing) {
    start("");
    const DyingCase cases[] = {{"connect, after the reply word", 'c', 0},
                               {"connect, in the parameter records", 'c', 5},
                               {"connect, in the scope phase", 'c', 20},
                               {"change, before its last message", 'p', 2},
                               {"batch, before its records", 'd', 1}};
    {
        Client probe;
        ASSERT_TRUE(eventually([&] { return probe.model_time_running(); }));
    }
    for (const DyingCase& k : cases) {
        SCOPED_TRACE(k.what);
        zuka::testing::Notice ready;
        pid_t child = zuka::testing::fork_child([&] {
            ZukaTask me = rt_task_init_schmod(0, 50, 0, 0, 0, 0xFF);
            ZukaTask target = rt_get_adr(nam2num("IFTASK"));
            long reply = 0;
            if (me == 0 || rt_rpc_timed(target, k.request, &reply, kWait) <= 0) return 1;
            for (int e = 0; e < k.exchanges; ++e) {
                // A connect's 18 record exchanges take one byte each, its instrument phases an
                // index; a change sends index 4, then the value 4.0; a batch the count 1.
                const int32_t index = k.request == 'd' ? 1 : k.request == 'p' ? 4 : 0;
                const double value = 4.0;
                const bool is_value = k.request == 'p' && e == 1;
                const int size = k.request == 'c' && e < 18 ? 1 : is_value ? 8 : 4;
                const void* msg = is_value ? static_cast<const void*>(&value) : &index;
                char in[RT_HOST_TEXT * 4];
                if (rt_rpcx_timed(target, msg, in, size, sizeof in, kWait) <= 0) return 1;
            }
            ready.post();
            pause();
            return 0;
        });
        ASSERT_GT(child, 0);
        ASSERT_EQ(ready.wait(), 1);
        kill(child, SIGKILL);
        zuka::testing::join_child(child);
        Client c;
        EXPECT_EQ(c.word('c'), (1 << 16) | 17);
        c.finish_connect();  // and the change that was cut short is not applied
    }
}

}  // namespace
