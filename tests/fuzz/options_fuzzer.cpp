// Fuzzes the command line of a model program: any number of arguments of any bytes go to
// rt_parse_options, as the shell would pass them. The usage option ends the process in a program;
// here that exit returns to the fuzzer (the link wraps exit, see CMakeLists.txt).
//
// What must hold: the parser returns -1 (go on), 0 or 1; when the program goes on, every setting
// is one the tasks can use (priority, stack extension and final time not negative, a CPU map
// with a bit set, every text setting a text).
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/rtmain.h"

namespace {

sigjmp_buf g_exit_jump;
bool g_in_parser = false;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "option parser: %s\n", what);
    abort();
}

void reset_settings() {
    verbose = 0;
    UseHRT = 1;
    WaitToStart = 0;
    InternTimer = 1;
    FinalTime = 0.0f;
    CpuMap = 0xF;
    stackinc = 100000;
}

void check_text(const char* text) {
    if (text == nullptr) fail("a text setting is null");
    (void)strlen(text);  // a text that does not end is an out-of-bounds read
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// Every exit of the process comes here: inside the parser it returns to the fuzzer.
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (g_in_parser) {
        g_in_parser = false;
        siglongjmp(g_exit_jump, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The arguments: the input cut at its NUL bytes, at most 64 of them.
    std::vector<std::string> args{"rotor_drift"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && args.size() < 64) args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    reset_settings();
    int priority = -7;
    volatile int result = -2;
    g_in_parser = true;
    if (sigsetjmp(g_exit_jump, 1) == 0) {
        result = rt_parse_options(static_cast<int>(args.size()), argv.data(), &priority);
        g_in_parser = false;
    } else {
        return 0;  // -u: the usage text, then the exit that ends a program
    }
    if (result != -1 && result != 0 && result != 1) fail("a result other than -1, 0 or 1");
    if (result == -1) {
        if (priority < 0) fail("a negative priority accepted");
        if (stackinc < 0) fail("a negative stack extension accepted");
        if (CpuMap <= 0) fail("a CPU map without a CPU accepted");
        if (FinalTime < 0) fail("a negative final time accepted");
    }
    for (const char* t : {HostInterfaceTaskName, TargetMbxID, TargetLogMbxID, TargetMeterMbxID,
                          TargetLedMbxID, TargetSynchronoscopeMbxID})
        check_text(t);
    return 0;
}
