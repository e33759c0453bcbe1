// The instrument registry and the free-name search, against a fake kernel that says which names
// are taken and shows what the search asked.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/registry_private.h"
#include "runtime/rtmain.h"
#include "support/fake_gate.h"
#include "zuka/gate.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::fake_kernel;

// The instrument tables are globals shared by all tests, so each test starts by emptying them and
// the fake kernel.
class Registry : public ::testing::Test {
  protected:
    // All zeros is the empty state: an entry whose count is 0 is free. The reader test also calls
    // this directly, once per round.
    void SetUp() override {
        memset(zukaScope, 0, sizeof zukaScope);
        memset(zukaLed, 0, sizeof zukaLed);
        memset(zukaMeter, 0, sizeof zukaMeter);
        memset(zukaLogData, 0, sizeof zukaLogData);
        zuka::testing::reset_fake_kernel();
    }
};

using RegisterFn = int (*)(const char*, int);

// Fits the three-argument log registration to RegisterFn. The second dimension is always one more
// than the first, so a test can tell the two apart.
int register_log(const char* name, int dim) {
    return rtRegisterLogData(name, dim, dim + 1);
}

// Lets one test body run over all four tables, although their entry types and field names differ.
struct Table {
    const char* what;
    RegisterFn add;
    const char* (*name_of)(int);
    int (*count_of)(int);
};

// The lambdas capture nothing and so convert to plain function pointers. For logs, dim1 plays the
// part of the channel count.
const Table kTables[] = {
    {"scope", rtRegisterScope, [](int i) -> const char* { return zukaScope[i].name; },
     [](int i) { return zukaScope[i].nchan; }},
    {"led", rtRegisterLed, [](int i) -> const char* { return zukaLed[i].name; },
     [](int i) { return zukaLed[i].nchan; }},
    {"meter", rtRegisterMeter, [](int i) -> const char* { return zukaMeter[i].name; },
     [](int i) { return zukaMeter[i].nchan; }},
    {"log", register_log, [](int i) -> const char* { return zukaLogData[i].name; },
     [](int i) { return zukaLogData[i].dim1; }},
};

// Counts start at 1 because an entry registered with 0 would still be free and the next call would
// reuse it. The read-back comes after the refused extra call, so it also shows that this call
// overwrote nothing.
TEST_F(Registry, HundredEntriesInOrderThenFull) {
    for (const Table& t : kTables) {
        SCOPED_TRACE(t.what);
        for (int i = 0; i < ZUKA_REGISTRY_SIZE; ++i) {
            std::string name = std::string(t.what) + std::to_string(i);
            ASSERT_EQ(t.add(name.c_str(), i + 1), 0);
        }
        EXPECT_EQ(t.add("one too many", 3), -1);
        for (int i = 0; i < ZUKA_REGISTRY_SIZE; ++i) {
            EXPECT_EQ(t.name_of(i), std::string(t.what) + std::to_string(i));
            EXPECT_EQ(t.count_of(i), i + 1);
        }
    }
    // Entry 5 was added with dim 6, and register_log passes 6 + 1 as the second dimension.
    EXPECT_EQ(zukaLogData[5].dim2, 7);
}

// The letters repeat every 26 characters, so a copy that starts at the wrong place or skips some
// would differ, which a run of one letter would hide.
TEST_F(Registry, LongNameKeepsItsFirst255Characters) {
    std::string longer(300, 'x');
    for (int i = 0; i < 300; ++i)
        longer[i] = static_cast<char>('a' + i % 26);
    for (const Table& t : kTables) {
        SCOPED_TRACE(t.what);
        ASSERT_EQ(t.add(longer.c_str(), 2), 0);
        EXPECT_EQ(std::string(t.name_of(0)), longer.substr(0, 255));
    }
}

TEST_F(Registry, CountZeroLeavesTheEntryFree) {
    for (const Table& t : kTables) {
        SCOPED_TRACE(t.what);
        // Accepted, yet the entry still counts as free, so "B" must land in the same slot. The
        // first name has 24 characters, long enough to leave a visible tail if only the new name's
        // own bytes were written.
        ASSERT_EQ(t.add("a rather long first name", 0), 0);
        ASSERT_EQ(t.add("B", 4), 0);
        EXPECT_STREQ(t.name_of(0), "B");
        EXPECT_EQ(t.count_of(0), 4);
        // Nothing of the overwritten name is left behind the new one.
        const char* field = t.name_of(0);
        for (int i = 1; i < ZUKA_INSTRUMENT_NAME; ++i)
            ASSERT_EQ(field[i], '\0') << i;
        // The second call must not have moved on to the next entry.
        EXPECT_EQ(t.count_of(1), 0);
    }
}

struct NameCase {
    const char* root;
    std::vector<std::string> taken;
    unsigned size;
    const char* found;  // null: none
    const char* left;   // what the buffer holds afterwards
    // How many times the kernel was asked for a name; the search asks once per candidate.
    int lookups;
};

TEST_F(Registry, GetANameFindsTheFirstFreeCandidate) {
    // Candidates are the prefix followed by 0 to 499, so a search that finds nothing makes 500
    // lookups and leaves the last candidate in the buffer. The buffer must hold the prefix, three
    // digits and the terminator: "XY" needs 2 + 4 = 6 bytes, and with 5 the search gives up
    // without asking.
    const NameCase cases[] = {
        {"RTS", {}, 8, "RTS0", "RTS0", 1},
        {"RTS", {"RTS0"}, 8, "RTS1", "RTS1", 2},
        {"RTS", {"RTS0", "RTS1", "RTS3"}, 8, "RTS2", "RTS2", 3},
        {"rts", {"RTS0"}, 8, "rts1", "rts1", 2},  // the kernel does not tell case apart
        {"XY", {"XY0"}, 6, "XY1", "XY1", 2},      // exactly prefix + 4 bytes
        {"XY", {}, 5, nullptr, "", 0},            // no room for three digits
        {"ABCDEF", {}, 16, "ABCDEF0", "ABCDEF0", 1},
        // Six significant characters: every candidate is the prefix itself.
        {"ABCDEF", {"ABCDEF"}, 16, nullptr, "ABCDEF499", 500},
        {"ABCDE", {"ABCDE0", "ABCDE1"}, 16, "ABCDE2", "ABCDE2", 3},
        // Five characters: 10 to 19 encode like 1, and 20 like 2.
        {"ABCDE",
         {"ABCDE0", "ABCDE1", "ABCDE2", "ABCDE3", "ABCDE4", "ABCDE5", "ABCDE6", "ABCDE7", "ABCDE8",
          "ABCDE9"},
         16,
         nullptr,
         "ABCDE499",
         500},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " size " + std::to_string(c.size));
        zuka::testing::reset_fake_kernel();
        for (const std::string& t : c.taken)
            fake_kernel().taken_names.insert(nam2num(t.c_str()));
        char buf[32];
        // The filler shows how far the search wrote. The buffer is larger than the biggest size
        // passed, 16, so the byte just past the allowed size can be checked.
        memset(buf, '#', sizeof buf);
        char* got = get_a_name(c.root, buf, c.size);
        if (c.found == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_EQ(got, buf);
        }
        EXPECT_STREQ(buf, c.left);
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
        EXPECT_EQ(static_cast<int>(fake_kernel().of(ZS_GET_ADR).size()), c.lookups);
    }
}

// The creation stands in for the kernel's exclusive one: it fails for the first `lost_races`
// names it is given, which another program takes in that instant, and for a name on the refused
// list, which stays free (the kernel refused for another reason).
struct RacingCreate {
    int lost_races;
    std::vector<uint32_t> refused;
    // Every name offered, in order and decoded again, so a test can compare the whole course of
    // the attempts.
    std::vector<std::string> tried;

    // Static, with the object passed as a plain pointer, to fit the callback the runtime takes. A
    // result of 0 means nothing was created.
    static uint32_t create(uint32_t name, void* self) {
        auto* r = static_cast<RacingCreate*>(self);
        char text[8];
        r->tried.push_back(num2nam(name, text));
        if (r->lost_races > 0) {
            --r->lost_races;
            // Marking the name as taken is what sets a lost race apart from a refusal: after a
            // refusal the name is still free, and the search is expected to stop instead of trying
            // the next number.
            fake_kernel().taken_names.insert(name);
            return 0;
        }
        for (uint32_t n : r->refused)
            if (n == name) return 0;
        // The low digits count the attempts, so 0x503 says that the third one succeeded.
        return 0x500 + static_cast<uint32_t>(r->tried.size());
    }
};

TEST_F(Registry, CreationUnderAFreeNameTakesTheNextNumberAfterALostRace) {
    struct Case {
        const char* what;
        std::vector<std::string> taken;
        int lost_races;
        std::vector<std::string> refused;
        std::vector<std::string> tried;
        uint32_t made;  // 0: nothing created
    };
    // In "two races lost", MNT1 is taken from the start. MNT0 is tried and lost, MNT1 is skipped
    // without a try, MNT2 is lost, and MNT3 succeeds as the third attempt, giving 0x503.
    const Case cases[] = {
        {"free at once", {}, 0, {}, {"MNT0"}, 0x501},
        {"skips what is taken", {"MNT0", "MNT2"}, 0, {}, {"MNT1"}, 0x501},
        {"two races lost", {"MNT1"}, 2, {}, {"MNT0", "MNT2", "MNT3"}, 0x503},
        {"refused with the name free", {}, 0, {"MNT0"}, {"MNT0"}, 0},
        {"race lost, then refused", {}, 1, {"MNT1"}, {"MNT0", "MNT1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zuka::testing::reset_fake_kernel();
        for (const std::string& t : c.taken)
            fake_kernel().taken_names.insert(nam2num(t.c_str()));
        RacingCreate create{c.lost_races, {}, {}};
        for (const std::string& r : c.refused)
            create.refused.push_back(nam2num(r.c_str()));
        char name[8];
        EXPECT_EQ(rt_create_under_free_name("MNT", 1000, name, sizeof name, RacingCreate::create,
                                            &create),
                  c.made);
        EXPECT_EQ(create.tried, c.tried);
    }
    // Every candidate encodes alike: once that name is taken, the search ends.
    zuka::testing::reset_fake_kernel();
    // One lost race is enough: it takes "ABCDEF", and with six significant characters every later
    // candidate is that same name, so no second attempt may follow.
    RacingCreate create{1, {}, {}};
    char name[16];
    EXPECT_EQ(
        rt_create_under_free_name("ABCDEF", 500, name, sizeof name, RacingCreate::create, &create),
        0u);
    EXPECT_EQ(create.tried, std::vector<std::string>{"ABCDEF"});
}

// The host task reads the tables while set-up still registers: an entry it finds taken carries
// its whole name, never a part of it.
TEST_F(Registry, AReaderSeesAnEntryOnlyWhole) {
    // One letter repeated 200 times, different for neighbouring entries, so a half-written name
    // shows as a short or mixed string.
    auto name_of = [](int i) { return std::string(200, static_cast<char>('a' + i % 26)); };
    for (int round = 0; round < 20; ++round) {
        // Clears the tables before the thread starts, so the clearing itself never runs alongside
        // a registration.
        SetUp();
        std::atomic<bool> done{false};
        std::thread setup([&] {
            for (int i = 0; i < ZUKA_REGISTRY_SIZE; ++i) {
                rtRegisterScope(name_of(i).c_str(), i + 1);
                rtRegisterLogData(name_of(i).c_str(), i + 1, i + 2);
            }
            done = true;
        });
        int torn = 0;
        bool last_pass = false;
        while (!last_pass) {
            // Read before the scan, not after it: once it is true, all registrations are finished
            // and one more full pass still follows.
            last_pass = done.load();
            for (int i = 0; i < ZUKA_REGISTRY_SIZE; ++i) {
                InstrumentEntry scope;
                // A result of 0 means the entry is still free and is no error. Otherwise the count
                // and the name must both belong to entry i.
                if (rt_read_instrument(&zukaScope[i], &scope) != 0 &&
                    (scope.nchan != i + 1 || scope.name != name_of(i)))
                    ++torn;
                LogEntry log;
                if (rt_read_log(&zukaLogData[i], &log) != 0 &&
                    (log.dim1 != i + 1 || log.dim2 != i + 2 || log.name != name_of(i)))
                    ++torn;
            }
        }
        // Torn entries are only counted inside the loop. Leaving the test early, with the thread
        // not yet joined, would end the whole program through std::terminate.
        setup.join();
        EXPECT_EQ(torn, 0);
        InstrumentEntry last;
        EXPECT_EQ(rt_read_instrument(&zukaScope[ZUKA_REGISTRY_SIZE - 1], &last), 1);
    }
}

TEST_F(Registry, GetAnIdEncodesTheFreeName) {
    fake_kernel().taken_names.insert(nam2num("RTS0"));
    EXPECT_EQ(get_an_id("RTS"), nam2num("RTS1"));
    fake_kernel().taken_names.insert(nam2num("QWERTY"));
    // The prefix already fills the six significant characters, so all candidates are the one taken
    // name and the result is 0.
    EXPECT_EQ(get_an_id("QWERTY"), 0u);
    EXPECT_EQ(get_an_id(std::string(300, 'A').c_str()), 0u);
}

TEST_F(Registry, Udn2nlPassesTheDottedAddress) {
    struct {
        double coded;
        const char* dotted;  // null: the kernel is not asked
    } cases[] = {
        {192168001002.0, "192.168.1.2"},     {1000000000.0, "1.0.0.0"}, {10000000001.5, "10.0.0.1"},
        {255255255255.0, "255.255.255.255"}, {999999999.0, nullptr},    {0.0, nullptr},
        {-192168001002.0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coded);
        zuka::testing::reset_fake_kernel();
        // A recognisable answer, so a node of 0x1234 can only have come from the fake kernel.
        fake_kernel().address_node = 0x1234;
        uint32_t node = udn2nl(c.coded);
        auto asked = fake_kernel().of(ZS_ADDRESS_TO_NODE);
        if (c.dotted == nullptr) {
            EXPECT_EQ(node, 0u);
            EXPECT_TRUE(asked.empty());
        } else {
            EXPECT_EQ(node, 0x1234u);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].bytes(), c.dotted);
        }
    }
}

}  // namespace
