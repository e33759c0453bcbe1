// The kernel tool as a user runs it: names, listing, data mailboxes, exit statuses.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::program;
using zuka::testing::run;

std::string zuka_cmd(const std::string& args) {
    return program("zuka") + " " + args;
}

TEST(ZukaTool, EncodesAndDecodesNames) {
    auto r = run(zuka_cmd("name IFTASK mnt0 PLANT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1753072292\n1402014\n61472183\n");
    r = run(zuka_cmd("name -d 1753072292"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "IFTASK\n");
    for (const char* bad : {"name -d 1", "name -d abc", "name -d 4294967296", "name"}) {
        r = run(zuka_cmd(bad));
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_FALSE(r.err.empty()) << bad;
    }
}

TEST(ZukaTool, ListsObjectsNameFirstThenKind) {
    ZukaTask t = rt_task_init_schmod(nam2num("LSTSK"), 42, 0, 0, 0, 0xFF);
    ZukaSem s = rt_typed_sem_init(nam2num("LSSEM"), 3, ZUKA_SEM_COUNTING);
    ZukaMbx m = rt_typed_named_mbx_init(nam2num("LSMBX"), 24, ZUKA_MBX_FIFO);
    auto r = run(zuka_cmd("ls"));
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string header, line, name, kind;
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("NAME", 0), 0u);
    std::map<std::string, std::string> rows;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        words >> name >> kind;
        rows[name] = kind;
        const std::map<std::string, std::string> detail = {{"LSTSK", "priority 42"},
                                                           {"LSSEM", "count 3"},
                                                           {"LSMBX", "capacity 24 held 0 users 1"}};
        if (auto d = detail.find(name); d != detail.end()) {
            EXPECT_NE(line.find(d->second), std::string::npos) << line;
        }
    }
    EXPECT_EQ(rows["LSTSK"], "task");
    EXPECT_EQ(rows["LSSEM"], "sem");
    EXPECT_EQ(rows["LSMBX"], "mbx");
    EXPECT_EQ(rt_named_mbx_delete(m), 0);
    EXPECT_EQ(rt_sem_delete(s), 0);
    EXPECT_EQ(rt_task_delete(t), 0);
}

TEST(ZukaTool, PutsAndGetsDataMessages) {
    ZukaMbx plant = rt_typed_named_mbx_init(nam2num("PLANT"), 16, ZUKA_MBX_FIFO);
    ZukaMbx scope = rt_typed_named_mbx_init(nam2num("RTS0"), 24, ZUKA_MBX_FIFO);
    ASSERT_NE(plant, 0u);
    ASSERT_NE(scope, 0u);
    // put overwrites with little-endian doubles; get takes one message of the capacity.
    EXPECT_EQ(run(zuka_cmd("mbx put PLANT 2 3")).status, 0);
    EXPECT_EQ(run(zuka_cmd("mbx put PLANT 2.5 -0.125")).status, 0);
    double got[2] = {};
    EXPECT_EQ(rt_mbx_receive_if(plant, got, 16), 0);
    EXPECT_EQ(got[0], 2.5);
    EXPECT_EQ(got[1], -0.125);
    EXPECT_EQ(run(zuka_cmd("mbx put PLANT 7 8")).status, 0);
    auto r = run(zuka_cmd("mbx get PLANT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "7 8\n");
    r = run(zuka_cmd("mbx get PLANT"));
    EXPECT_EQ(r.status, 3);  // no whole message: nothing printed
    EXPECT_EQ(r.out, "");
    // Scope samples in single precision, several to a mailbox.
    const float samples[6] = {0.1f, 1.0f, 2.0f, 0.2f, 3.0f, 4.0f};
    EXPECT_EQ(rt_mbx_send_if(scope, samples, 24), 0);
    r = run(zuka_cmd("mbx get RTS0 --f32 --size 12"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0.100000001 1 2\n");
    r = run(zuka_cmd("mbx get RTS0 --size 12 --f32"));
    EXPECT_EQ(r.out, "0.200000003 3 4\n");

    struct Bad {
        const char* args;
        int status;
    };
    for (const Bad& b :
         {Bad{"mbx get NOSUCH", 2}, Bad{"mbx put NOSUCH 1", 2}, Bad{"mbx put PLANT 1 2 3", 1},
          Bad{"mbx put PLANT x", 1}, Bad{"mbx get PLANT --size 12", 1},
          Bad{"mbx get PLANT --size -8", 1}, Bad{"mbx get TOOLONGNAME", 2}, Bad{"mbx get ''", 2}}) {
        r = run(zuka_cmd(b.args));
        EXPECT_EQ(r.status, b.status) << b.args;
        EXPECT_FALSE(r.err.empty()) << b.args;
    }
    EXPECT_EQ(rt_named_mbx_delete(plant), 0);
    EXPECT_EQ(rt_named_mbx_delete(scope), 0);
}

}  // namespace
