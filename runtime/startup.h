// The command-line table of a model program, for the parser and for tests that exercise it.
#pragma once

#include <getopt.h>

#ifdef __cplusplus
extern "C" {
#endif

// The 16 long options, in the order the help text lists them, and the all-zero end entry.
extern const struct option options[];
extern const char rt_short_options[];

#ifdef __cplusplus
}
#endif
