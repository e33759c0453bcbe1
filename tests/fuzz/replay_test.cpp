// Replays a fuzzer's corpus and the inputs of the faults it found, in every build (plain and
// sanitized, g++ or clang), so that a fault once found stays found without libFuzzer.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Dot files keep a folder in the repository; NAME.why says why the input NAME is open.
        if (!e.is_regular_file() || name[0] == '.' || e.path().extension() == ".why") continue;
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    SCOPED_TRACE(file.string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
}

TEST(FuzzReplay, EveryCorpusInputRuns) {
    auto files = inputs_in(ZUKA_FUZZ_CORPUS);
    ASSERT_FALSE(files.empty()) << "the corpus " << ZUKA_FUZZ_CORPUS << " is empty";
    for (const auto& f : files)
        replay(f);
}

// Inputs that once crashed or broke a rule, kept under regressions/<fuzzer>/. A file whose name
// starts with "open-" shows a fault not mended yet: it is listed, not run.
TEST(FuzzReplay, EveryFoundFaultStaysMended) {
    auto files = inputs_in(ZUKA_FUZZ_REGRESSIONS);
    std::vector<std::string> open;
    for (const auto& f : files) {
        if (f.filename().string().rfind("open-", 0) == 0) {
            std::ifstream why(f.string() + ".why");
            std::string reason;
            std::getline(why, reason);
            open.push_back(f.filename().string() + " (" + reason + ")");
            continue;
        }
        replay(f);
    }
    if (!open.empty()) {
        std::string list;
        for (const auto& o : open)
            list += " " + o;
        GTEST_SKIP() << "faults found but not mended yet:" << list;
    }
}

}  // namespace
