// Runs code with standard output and standard error going to files, and hands back what it wrote.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace zuka::testing {

struct Output {
    std::string out;
    std::string err;
};

inline std::string read_all(FILE* f) {
    fflush(f);
    std::string text;
    char buf[4096];
    rewind(f);
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

template <typename F>
Output capture_output(F&& body) {
    fflush(stdout);
    fflush(stderr);
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    int saved_out = dup(1);
    int saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    body();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    Output o{read_all(out), read_all(err)};
    fclose(out);
    fclose(err);
    return o;
}

}  // namespace zuka::testing
