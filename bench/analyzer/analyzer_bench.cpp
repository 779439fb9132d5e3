// One analysis of a recording with the real pipeline, as the service runs it: prints one line
// of figures (wall and CPU time, peak RSS, OCR word recall against the words the fixture put
// on screen).
//   analyzer_bench RECORDING.mp4 WORDS.txt
// BENCH_LINES_TO=FILE writes every screen line read, BENCH_RECORD_TO=FILE the record.
#include "analyzer/pipeline/omp_env.h"
#include "analyzer/pipeline/pipeline.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// Times one run of the analysis pipeline and scores how many expected words it read from the
// screen. Loading is timed apart, so the wall and CPU figures cover the analysis alone. The rusage
// helpers count from the start of the process: CPU time is therefore the difference of two calls,
// while the peak includes loading. Expected and read text both pass through words_of, so that the
// two sets compare word for word.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A high-water mark that never falls, in kilobytes on Linux; main reads it after the analysis so
// that the run's own peak is in it.
long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long current_rss_kb() {
    // VmRSS can fall again, unlike the peak. From "VmRSS:   51200 kB" stol skips the blanks after
    // the colon and stops at the unit, giving 51200. Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Words as compared: lower case, without the punctuation around them.
std::set<std::string> words_of(const std::string& text) {
    // A set, so a repeated word counts once and the order on screen does not matter.
    std::set<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        // Strips the ends only: "(Re-run)," ends up as "re-run", its inner hyphen kept. The cast
        // is needed because ispunct is undefined for negative char values.
        while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back())))
            w.pop_back();
        while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.front())))
            w.erase(w.begin());
        std::transform(w.begin(), w.end(), w.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A token of ASCII punctuation alone, such as "--", is empty by now; any_of is false on
        // it, so it stays out of the set.
        if (std::any_of(w.begin(), w.end(), [](unsigned char c) { return std::isalnum(c); }))
            out.insert(w);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    korvel::analyzer::ensure_single_thread_ocr(argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: analyzer_bench RECORDING.mp4 WORDS.txt\n");
        return 2;
    }
    const auto load_start = std::chrono::steady_clock::now();
    korvel::analyzer::Pipeline pipeline({});
    const double load_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    // Taken between loading and analysis: what the process holds with the pipeline ready and no
    // recording worked on yet.
    const long idle_kb = current_rss_kb();

    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const nlohmann::ordered_json record = pipeline.analyze({argv[1], "", ""});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;

    std::ifstream words_file(argv[2]);
    std::stringstream expected_text;
    expected_text << words_file.rdbuf();
    const std::set<std::string> expected = words_of(expected_text.str());
    // The newline keeps the last word of one line from joining the first word of the next.
    std::string read_text;
    for (const std::string& line : pipeline.last_screen_lines())
        read_text += line + "\n";
    const std::set<std::string> read = words_of(read_text);
    std::size_t found = 0;
    // Words with a letter apart: digits carry the font's dotted zero, read as 6 at this size.
    std::size_t lettered = 0;
    std::size_t lettered_found = 0;
    std::string missed;
    for (const std::string& w : expected) {
        found += read.count(w);
        if (!read.count(w))
            missed += " " + w;
        // "v2" has a letter and counts in both recalls, "2024" only in the overall one.
        if (std::any_of(w.begin(), w.end(), [](unsigned char c) { return std::isalpha(c); })) {
            ++lettered;
            lettered_found += read.count(w);
        }
    }

    std::fprintf(stderr, "missed:%s\n", missed.c_str());
    if (const char* dump = std::getenv("BENCH_LINES_TO")) // what was read, to study misses
        std::ofstream(dump) << read_text;
    if (const char* dump = std::getenv("BENCH_RECORD_TO")) // the record, for bench/quality
        std::ofstream(dump) << record.dump(2) << "\n";
    const double minutes = record["duration_seconds"].get<double>() / 60.0;
    // A recall whose word set is empty prints as 0 instead of dividing by zero. For
    // idle_machine_wall_s, CPU times of 4 s decoding, 10 s OCR and 6 s speech give 4 + 10 = 14.
    std::printf(
        "duration_s=%.1f load_s=%.2f wall_s=%.2f cpu_s=%.2f wall_per_min=%.2f "
        "cpu_per_min=%.2f idle_rss_kb=%ld peak_rss_kb=%ld recall=%.3f (%zu/%zu) "
        "recall_lettered=%.3f (%zu/%zu) "
        "frames_used=%d decode_s=%.2f ocr_s=%.2f speech_s=%.2f decode_cpu_s=%.2f ocr_cpu_s=%.2f "
        "speech_cpu_s=%.2f idle_machine_wall_s=%.2f confidence=%s\n",
        record["duration_seconds"].get<double>(), load_s, wall, cpu, wall / minutes, cpu / minutes,
        idle_kb, peak_rss_kb(),
        expected.empty() ? 0.0 : static_cast<double>(found) / expected.size(), found,
        expected.size(), lettered ? static_cast<double>(lettered_found) / lettered : 0.0,
        lettered_found, lettered, record["frames_used"].get<int>(),
        record["timings"]["decode_seconds"].get<double>(),
        record["timings"]["ocr_seconds"].get<double>(),
        record["timings"]["speech_seconds"].get<double>(),
        record["timings"]["decode_cpu_seconds"].get<double>(),
        record["timings"]["ocr_cpu_seconds"].get<double>(),
        record["timings"]["speech_cpu_seconds"].get<double>(),
        // Two cores to itself: decoding, then the longer of the two threads.
        record["timings"]["decode_cpu_seconds"].get<double>() +
            std::max(record["timings"]["ocr_cpu_seconds"].get<double>(),
                     record["timings"]["speech_cpu_seconds"].get<double>()),
        record["confidence"].get<std::string>().c_str());
    if (const char* missing = std::getenv("KORVEL_BENCH_MISSING"); missing && *missing) {
        for (const std::string& w : expected)
            if (!read.count(w))
                std::fprintf(stderr, "missing: %s\n", w.c_str());
    }
    return 0;
}
