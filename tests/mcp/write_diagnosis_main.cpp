// The tray's own writer for the tests and the benchmark: writes each record given on the
// command line to ~/.korvel/last_diagnosis.json in turn, with core's write_diagnosis, and
// prints after each the monotonic time in nanoseconds at which its rename was done.
#include "core/errors.h"
#include "core/ipc.h"
#include "core/json_reader.h"

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        try {
            korvel::write_diagnosis(korvel::parse_json_body(argv[i]));
        } catch (const korvel::Error& e) {
            std::fprintf(stderr, "write_diagnosis: %s\n", e.what());
            return 1;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
    }
    return 0;
}
