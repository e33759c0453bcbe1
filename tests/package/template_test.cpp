// The package as a new user meets it: cmake --install into a prefix, a copy of the model template
// configured and built against that prefix alone, and its program run beside rotor_drift on the
// one hard timer, watched and tuned with the installed rtmon; and a model of the user's own from a
// description and four lines of CMake.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using zuka::testing::Background;
using zuka::testing::eventually;
using zuka::testing::run;
using zuka::testing::target_runs;

constexpr int kInstallMs = 60000;
constexpr int kBuildMs = 200000;

// A scratch folder of its own, removed at the end.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/rotordrift-package-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        out.push_back(part);
    return out;
}

// One scope sample: time, target level, tank level.
struct Sample {
    double t, target, level;
};

std::vector<Sample> samples(const fs::path& csv) {
    std::vector<Sample> out;
    const std::vector<std::string> rows = split(slurp(csv), '\n');
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = split(rows[i], ',');
        if (f.size() == 3) out.push_back({std::stod(f[0]), std::stod(f[1]), std::stod(f[2])});
    }
    return out;
}

// "Version X.\n" of a model program's -V.
std::string version_of(const std::string& program) {
    const auto r = run(program + " -V");
    if (r.status != 0 || r.err.rfind("Version ", 0) != 0) return "none: " + r.err;
    return r.err.substr(8, r.err.size() - 10);
}

// This build installed into a scratch prefix, and the folders of a user's project beside it.
class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        prefix = scratch_.path() / "prefix";
        source = scratch_.path() / "mymodel";
        build = scratch_.path() / "build";
        bin = (prefix / "bin").string() + "/";
        const auto r = run("cmake --install " + std::string(getenv("ZUKA_TEST_BIN_DIR")) +
                               " --prefix " + prefix.string(),
                           kInstallMs);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Configures the user's project against the prefix alone, with this build's compiler.
    std::string configure() const {
        return "cmake -S " + source.string() + " -B " + build.string() +
               " -DCMAKE_CXX_COMPILER=" + ROTORDRIFT_CXX_COMPILER +
               " '-DCMAKE_CXX_FLAGS=" + ROTORDRIFT_CXX_FLAGS +
               "' -DCMAKE_PREFIX_PATH=" + prefix.string();
    }
    const fs::path& scratch() const { return scratch_.path(); }

    Scratch scratch_;
    fs::path prefix, source, build;
    std::string bin;
};

TEST_F(Installed, TheTemplateBuiltOnTheInstallRunsBesideRotorDriftAndIsTuned) {
    zuka::testing::Run r{};

    // Installed headers serve any model: none of them names one of this tree's models.
    for (const auto& e : fs::recursive_directory_iterator(prefix / "include")) {
        if (!e.is_regular_file()) continue;
        const std::string text = slurp(e.path());
        for (const char* model : {"rotor_drift", "bypassdriver", "ROTOR_DRIFT", "BYPASSDRIVER"})
            EXPECT_EQ(text.find(model), std::string::npos) << e.path() << " names " << model;
    }

    // The user copies the installed template and builds it against the prefix alone.
    fs::copy(prefix / "share" / "rotordrift" / "template", source, fs::copy_options::recursive);
    r = run(configure(), kBuildMs);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string found = "Rotordrift " + version_of(bin + "rotor_drift") + " from ";
    EXPECT_NE(r.out.find(found + (prefix / "lib").string()), std::string::npos) << found << "\n"
                                                                                << r.out;
    r = run("cmake --build " + build.string() + " -j2", kBuildMs);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    const std::string usermodel = (build / "usermodel").string();
    EXPECT_EQ(version_of(usermodel), version_of(bin + "rotor_drift"));

    Background rotor_drift(bin + "rotor_drift");
    ASSERT_TRUE(eventually([&] { return target_runs(bin + "rtmon time"); }));
    Background mine(usermodel);
    ASSERT_TRUE(eventually([&] { return target_runs(bin + "rtmon --name USRIF time"); }));

    // Both on one hard timer, under names of their own.
    r = run(bin + "zuka ls");
    for (const char* line : {"\nIFTASK ", "\nRTS0 ", "\nUSRIF ", "\nUSS0 ", "\nMNT1 ", "\nBRT1 "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    // The timer users' semaphore counts the living programs minus one.
    const size_t timer = r.out.find("\nHTMRCN ");
    ASSERT_NE(timer, std::string::npos) << r.out;
    const std::string timer_line = r.out.substr(timer + 1, r.out.find('\n', timer + 1) - timer);
    EXPECT_NE(timer_line.find("count 1\n"), std::string::npos) << timer_line;

    // Two seconds of its scope: the target level of 2 and the tank filling toward it.
    const fs::path before = scratch() / "before.csv";
    r = run(bin + "rtmon --name USRIF scope LEVEL --prefix USS --duration 2 --csv " +
            before.string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Sample> early = samples(before);
    ASSERT_GE(early.size(), 5u) << r.err;
    for (size_t i = 0; i < early.size(); ++i) {
        EXPECT_EQ(early[i].target, 2.0);
        EXPECT_LT(early[i].level, 2.0);
        if (i > 0) {
            EXPECT_GT(early[i].level, early[i - 1].level);
        }
    }

    // A new target level, by name, from the next step on.
    r = run(bin + "rtmon --name USRIF set 'GAINBLK#Target.Level[0]' 5");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(bin + "rtmon --name USRIF get 0");
    EXPECT_NE(r.out.find("GAINBLK#Target.Level         Value[0]   5\n"), std::string::npos)
        << r.out;
    const fs::path after = scratch() / "after.csv";
    r = run(bin + "rtmon --name USRIF scope LEVEL --prefix USS --duration 1 --csv " +
            after.string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Sample> late = samples(after);
    ASSERT_GE(late.size(), 3u) << r.err;
    for (const Sample& s : late)
        EXPECT_EQ(s.target, 5.0);
    EXPECT_GT(late.back().level, early.back().level);
    EXPECT_GT(late.back().level, 2.0);  // past the old target, toward the new one

    // rotor_drift ran on through all of it.
    EXPECT_TRUE(target_runs(bin + "rtmon time"));

    EXPECT_EQ(run(bin + "rtmon --name USRIF stop").status, 0);
    EXPECT_EQ(mine.wait(), 0) << mine.err();
    EXPECT_EQ(run(bin + "rtmon stop").status, 0);
    EXPECT_EQ(rotor_drift.wait(), 0) << rotor_drift.err();
    r = run(bin + "zuka ls");
    EXPECT_EQ(r.out.find("USS0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("HTMRCN"), std::string::npos) << r.out;
}

// A model of one's own: a description and four lines of CMake in an empty folder, built against
// the installed package alone; a broken description stops the configuration with its own message.
TEST_F(Installed, ADescriptionAndFourLinesOfCMakeMakeAModelProgram) {
    zuka::testing::Run r{};

    fs::create_directories(source);
    std::ofstream(source / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.20)\n"
                                                "project(mymodel CXX)\n"
                                                "find_package(Rotordrift 3 REQUIRED)\n"
                                                "rotordrift_add_model(mymodel mymodel.yaml)\n";
    // Twice the value from the mailbox "MYIN", on the scope "OUT".
    std::ofstream(source / "mymodel.yaml") << "model: mymodel\n"
                                              "period: 0.02\n"
                                              "blocks:\n"
                                              "  - type: mailbox_receive\n"
                                              "    mailbox: MYIN\n"
                                              "    outputs: [u]\n"
                                              "  - type: gain\n"
                                              "    name: Twice\n"
                                              "    real: [2.0]\n"
                                              "    inputs: [u]\n"
                                              "    outputs: [y]\n"
                                              "  - type: scope\n"
                                              "    scope: OUT\n"
                                              "    inputs: [u, y]\n";
    r = run(configure(), kBuildMs);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run("cmake --build " + build.string() + " -j2", kBuildMs);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;

    Background rotor_drift(bin + "rotor_drift");
    ASSERT_TRUE(eventually([&] { return target_runs(bin + "rtmon time"); }));
    Background mine((build / "mymodel").string());
    // Names of its own, from the target's name.
    ASSERT_TRUE(eventually([&] { return target_runs(bin + "rtmon --name MYMOIF time"); }))
        << mine.err();
    r = run(bin + "rtmon --name MYMOIF info");
    EXPECT_NE(r.out.find("model mymodel\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GAINBLK#Twice"), std::string::npos) << r.out;
    ASSERT_EQ(run(bin + "zuka mbx put MYIN 1.5").status, 0);
    const fs::path csv = scratch() / "out.csv";
    r = run(bin + "rtmon --name MYMOIF scope OUT --prefix MYMS --duration 1 --csv " + csv.string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = split(slurp(csv), '\n');
    ASSERT_GE(rows.size(), 20u) << r.err;
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].substr(rows[i].find(',')), ",1.5,3") << rows[i];
    EXPECT_TRUE(target_runs(bin + "rtmon time"));
    EXPECT_EQ(run(bin + "rtmon --name MYMOIF stop").status, 0);
    EXPECT_EQ(mine.wait(), 0) << mine.err();
    EXPECT_EQ(run(bin + "rtmon stop").status, 0);
    EXPECT_EQ(rotor_drift.wait(), 0) << rotor_drift.err();

    // A description with a typo: the configuration stops and says where and what.
    std::ofstream(source / "mymodel.yaml", std::ios::app) << "  - type: scope\n"
                                                             "    scope: TWO\n"
                                                             "    inputs: [yy]\n";
    r = run(configure(), kBuildMs);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("mymodel.yaml:17: input 'yy' of block 3 (scope) is wired to nothing"),
              std::string::npos)
        << r.err;
}

}  // namespace
