// Calls the start-up helper, then prints its process id and OMP_THREAD_LIMIT as it runs.
#include "analyzer/pipeline/omp_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int, char** argv) {
    korvel::analyzer::ensure_single_thread_ocr(argv);
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    std::printf("%d %s %s\n", static_cast<int>(getpid()), limit ? limit : "-",
                argv[1] ? argv[1] : "-");
    return 0;
}
