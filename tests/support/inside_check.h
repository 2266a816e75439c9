// A check for code that runs inside the appliance (RunFn): a failed check
// prints what went wrong and gives its number as the exit status.
#pragma once

#include <cstdio>

#define CHECK_OR(n, cond)                                       \
    do {                                                        \
        if (!(cond)) {                                          \
            fprintf(stderr, "check %d failed: %s\n", n, #cond); \
            return n;                                           \
        }                                                       \
    } while (0)
