#pragma once

// A small test harness for the programs that run under Wine: they are built with mingw-w64,
// where Qt is not available. Each case is a function; a failed check reports the case and the
// condition and ends that case; main returns non-zero when any case failed.

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wine_check {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void fail(const std::string& what, const char* file, int line) {
    throw Failure(std::string(file) + ":" + std::to_string(line) + ": " + what);
}

struct Case {
    const char* name;
    std::function<void()> run;
};

// Runs the cases named on the command line, or all; prints one line per case.
inline int run_cases(const std::vector<Case>& cases, int argc, char** argv) {
    int failed = 0, ran = 0;
    for (const Case& c : cases) {
        bool chosen = argc < 2;
        for (int i = 1; i < argc; ++i)
            chosen = chosen || std::string(argv[i]) == c.name;
        if (!chosen)
            continue;
        ++ran;
        try {
            c.run();
            std::printf("PASS   %s\n", c.name);
        } catch (const std::exception& e) {
            ++failed;
            std::printf("FAIL!  %s: %s\n", c.name, e.what());
        }
        std::fflush(stdout);
    }
    std::printf("Totals: %d passed, %d failed\n", ran - failed, failed);
    return failed == 0 && ran > 0 ? 0 : 1;
}

} // namespace wine_check

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            wine_check::fail("check failed: " #cond, __FILE__, __LINE__);                          \
    } while (0)

#define CHECK_MSG(cond, message)                                                                   \
    do {                                                                                           \
        if (!(cond))                                                                               \
            wine_check::fail(std::string("check failed: " #cond ": ") + (message), __FILE__,       \
                             __LINE__);                                                            \
    } while (0)
