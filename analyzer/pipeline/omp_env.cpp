#include "analyzer/pipeline/omp_env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace korvel::analyzer {

void ensure_single_thread_ocr(char** argv) {
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    if (limit && std::strcmp(limit, "1") == 0)
        return;
    if (setenv("OMP_THREAD_LIMIT", "1", 1) != 0)
        return;
    // /proc/self/exe runs this very binary whatever argv[0] or PATH say.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "could not restart with OMP_THREAD_LIMIT=1: %s\n", std::strerror(errno));
}

} // namespace korvel::analyzer
