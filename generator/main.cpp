// dialosgen: writes a model's code from its description.
//   dialosgen DESCRIPTION.yaml OUTDIR   writes NAME.h, NAME_data.cpp, NAME_sched.cpp,
//                                       NAME_devices.cpp and NAME_table.cpp into OUTDIR
//   dialosgen --check DESCRIPTION.yaml  checks the description and writes nothing
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "generator/model.h"

namespace {

const char kUsage[] =
    "usage: dialosgen DESCRIPTION.yaml OUTDIR\n"
    "       dialosgen --check DESCRIPTION.yaml\n"
    "Writes the code of the model a description gives (NAME.h, NAME_data.cpp, NAME_sched.cpp,\n"
    "NAME_devices.cpp, NAME_table.cpp) into OUTDIR; with --check only checks the description.\n";

// Every file is written beside its place first and renamed into it once all are written, so a
// failed run leaves the files of the run before it as they were.
bool write_all(const std::vector<dialos::GeneratedFile>& files, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        fprintf(stderr, "dialosgen: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
        return false;
    }
    const std::string tag = ".tmp" + std::to_string(getpid());
    std::vector<std::filesystem::path> written;
    bool ok = true;
    for (const auto& f : files) {
        const std::filesystem::path tmp = dir / (f.name + tag);
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << f.text;
        out.close();
        if (!out) {
            fprintf(stderr, "dialosgen: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
            ok = false;
            break;
        }
        written.push_back(tmp);
    }
    for (size_t i = 0; ok && i < written.size(); ++i) {
        std::filesystem::rename(written[i], dir / files[i].name, ec);
        if (ec) {
            fprintf(stderr, "dialosgen: cannot write %s: %s\n", (dir / files[i].name).c_str(),
                    ec.message().c_str());
            ok = false;
        }
    }
    for (const auto& p : written)
        std::filesystem::remove(p, ec);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    const bool check = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (argc != 3) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string description = check ? argv[2] : argv[1];
    try {
        const dialos::Model model = dialos::load_model(description);
        const auto files =
            dialos::emit_model(model, std::filesystem::path(description).filename().string());
        if (check) {
            printf("%s: model %s, %zu blocks, %zu links: good\n", description.c_str(),
                   model.name.c_str(), model.blocks.size(), model.links.size());
            return 0;
        }
        return write_all(files, argv[2]) ? 0 : 1;
    } catch (const dialos::DescriptionError& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
