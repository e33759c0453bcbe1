// Ten programs started at the same instant: all start, every name is taken once, every scope
// mailbox has one writer, and the timer users' count is right; also when some of them are killed
// at random instants of their start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "support/run.h"
#include "zuka/zuka.h"

namespace {

using zuka::testing::eventually;
using zuka::testing::program;

constexpr int kPrograms = 10;
constexpr int kRounds = 20;

// Programs that wait on one pipe and start when it closes.
class Launch {
  public:
    explicit Launch(int n) : out_(n) {
        int gate[2];
        EXPECT_EQ(pipe(gate), 0);
        const std::string path = program("rotor_drift");
        for (int i = 0; i < n; ++i) {
            out_[i] = "/tmp/zuka-same-" + std::to_string(getpid()) + "-" + std::to_string(i);
            const std::string name = "SAME" + std::to_string(i);
            pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                char byte;
                (void)read(gate[0], &byte, 1);  // returns when the parent closes the gate
                int fd = open(out_[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(fd, 1);
                dup2(fd, 2);
                execl(path.c_str(), path.c_str(), "-n", name.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            pids_.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);  // all of them go at once
    }
    ~Launch() {
        for (pid_t p : pids_) {
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
        for (const auto& f : out_)
            unlink(f.c_str());
    }
    void kill_one(int i) {
        if (pids_[i] <= 0) return;  // killed already (and never kill(-1): that is everyone)
        kill(pids_[i], SIGKILL);
        waitpid(pids_[i], nullptr, 0);
        pids_[i] = -1;
    }
    // Stops the living ones with SIGTERM; true when every one ended with status 0.
    bool stop_all() {
        bool ok = true;
        for (pid_t p : pids_)
            if (p > 0) kill(p, SIGTERM);
        for (pid_t& p : pids_) {
            if (p <= 0) continue;
            int status = 0;
            bool ended = eventually([&] { return waitpid(p, &status, WNOHANG) == p; }, 10000);
            ok = ok && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!ended) kill(p, SIGKILL), waitpid(p, nullptr, 0);
            p = -1;
        }
        return ok;
    }
    int living() const {
        int n = 0;
        for (pid_t p : pids_)
            n += p > 0;
        return n;
    }
    std::set<int32_t> living_pids() const {
        std::set<int32_t> s;
        for (pid_t p : pids_)
            if (p > 0) s.insert(p);
        return s;
    }

  private:
    std::vector<pid_t> pids_;
    std::vector<std::string> out_;
};

// What the domain holds of the programs: per name prefix, the owners of its objects.
struct Census {
    std::map<std::string, std::vector<int32_t>> owners;  // "MNT", "BRT", "RTS" -> owner pids
    int timer_users = -1;                                // HTMRCN's count, -1 when absent
    bool shared_scope = false;                           // a scope mailbox with two users
};

Census census() {
    Census c;
    std::vector<zuka::kernel::ObjectInfo> objects;
    zuka::kernel::list_objects(objects);
    for (const auto& o : objects) {
        char text[8];
        num2nam(o.name, text);
        const std::string name = text;
        if (name == "HTMRCN") c.timer_users = o.count;
        for (const char* prefix : {"MNT", "BRT", "RTS"}) {
            if (name.rfind(prefix, 0) == 0) c.owners[prefix].push_back(o.owner_pid);
        }
        if (name.rfind("RTS", 0) == 0 && o.users != 1) c.shared_scope = true;
    }
    return c;
}

// Every living program has one main task, one base-rate task and one scope mailbox of its own,
// nobody else has any, and the timer users' count is the living programs minus one.
bool settled(const Launch& programs) {
    const Census c = census();
    const std::set<int32_t> living = programs.living_pids();
    for (const char* prefix : {"MNT", "BRT", "RTS"}) {
        auto it = c.owners.find(prefix);
        std::vector<int32_t> owners = it != c.owners.end() ? it->second : std::vector<int32_t>{};
        std::multiset<int32_t> seen(owners.begin(), owners.end());
        if (owners.size() != living.size()) return false;
        for (int32_t pid : living)
            if (seen.count(pid) != 1) return false;
    }
    return !c.shared_scope && c.timer_users == static_cast<int>(living.size()) - 1;
}

void run_rounds(bool with_kills) {
    std::mt19937 random(with_kills ? 7 : 3);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Launch programs(kPrograms);
        if (with_kills) {
            // Two or three of them die at random instants of their start.
            const int kills = 2 + static_cast<int>(random() % 2);
            for (int k = 0; k < kills; ++k) {
                usleep(random() % 150000);
                programs.kill_one(static_cast<int>(random() % kPrograms));
            }
        }
        ASSERT_TRUE(eventually([&] { return settled(programs); }, 20000))
            << "living " << programs.living() << ", timer users " << census().timer_users
            << "; the domain holds:\n"
            << zuka::testing::run(program("zuka") + " ls").out;
        EXPECT_TRUE(programs.stop_all());
        EXPECT_TRUE(eventually([] {
            std::vector<zuka::kernel::ObjectInfo> objects;
            zuka::kernel::list_objects(objects);
            return objects.empty();
        })) << "objects left after the last program stopped";
        std::vector<std::string> problems;
        ASSERT_TRUE(zuka::kernel::check_domain(problems));
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

TEST(SameInstant, TenProgramsStartTogether) {
    run_rounds(false);
}

TEST(SameInstant, TenProgramsStartTogetherWhileSomeAreKilled) {
    run_rounds(true);
}

}  // namespace
