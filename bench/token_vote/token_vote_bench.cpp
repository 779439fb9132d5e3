// Screens of 600 log lines, each line read by several frames, every reading with one or two
// look-alike misreads (0/O/6/8/@, 1/l/I, 5/S) at random places; plus 200 clean lines read once,
// with look-alike numbers in sequence and ports that look alike. Prints, per number of frames,
// how many lines and tokens come out exactly right after the line vote and after the token
// vote, how many clean lines the token vote changed (must be 0), and its time per screen.
#include "analyzer/pipeline/token_vote.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace korvel::analyzer;

namespace {

std::vector<std::string> tokens(const std::string& s) {
    std::vector<std::string> out;
    std::string t;
    for (char c : s + " ") {
        if (c == ' ' || c == ':') {
            if (!t.empty())
                out.push_back(t);
            t.clear();
        } else {
            t += c;
        }
    }
    return out;
}

std::size_t right_tokens(const std::string& got, const std::string& truth) {
    const auto a = tokens(got);
    const auto b = tokens(truth);
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        n += a[i] == b[i] ? 1 : 0;
    return n;
}

std::string noisy(std::string t, std::mt19937& rng) {
    static const std::string from = "0O68@1lI5S";
    static const std::string to = "O0860lI1S5";
    for (unsigned e = 0, n = 1 + rng() % 2; e < n; ++e) {
        std::vector<std::size_t> at;
        for (std::size_t k = 0; k < t.size(); ++k)
            if (from.find(t[k]) != std::string::npos)
                at.push_back(k);
        const std::size_t k = at[rng() % at.size()];
        t[k] = to[from.find(t[k])];
    }
    return t;
}

} // namespace

int main() {
    for (int frames : {3, 5, 9}) {
        std::mt19937 rng(11);
        ScreenReading s;
        s.frame_times = {1.0};
        s.frame_lines.emplace_back();
        std::vector<std::string> truth;
        auto add = [&](const std::string& base, int readings) {
            ScreenLine l;
            for (int r = 0; r < readings; ++r)
                l.readings.push_back({readings == 1 ? base : noisy(base, rng), 80});
            l.text = vote(l.readings);
            s.frame_lines[0].push_back(static_cast<int>(s.lines.size()));
            s.lines.push_back(std::move(l));
            truth.push_back(base);
        };
        for (int i = 0; i < 600; ++i)
            add("ERROR worker " + std::to_string(i % 4) + " batch " + std::to_string(1000 + i) +
                    " to 127.0.0.1:" + std::to_string(8000 + (i % 3) * 80) +
                    " file /srv/app/jobs_" + std::to_string(i % 7) +
                    ".py:" + std::to_string(10 + i % 90),
                frames);
        for (int i = 0; i < 200; ++i)
            add("INFO batch " + std::to_string(1000 + i) +
                    " sent to localhost:" + std::to_string(i % 2 ? 8080 : 8000) +
                    " from /srv/model" + std::to_string(i % 2 ? 0 : 8) + ".bin",
                1);
        std::size_t lines_before = 0, tokens_before = 0, all_tokens = 0;
        for (std::size_t i = 0; i < 600; ++i) {
            lines_before += s.lines[i].text == truth[i] ? 1 : 0;
            tokens_before += right_tokens(s.lines[i].text, truth[i]);
            all_tokens += tokens(truth[i]).size();
        }
        const auto t0 = std::chrono::steady_clock::now();
        settle_tokens(s);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        std::size_t lines_after = 0, tokens_after = 0, clean_changed = 0;
        for (std::size_t i = 0; i < 600; ++i) {
            lines_after += s.lines[i].text == truth[i] ? 1 : 0;
            tokens_after += right_tokens(s.lines[i].text, truth[i]);
        }
        for (std::size_t i = 600; i < s.lines.size(); ++i)
            clean_changed += s.lines[i].text != truth[i] ? 1 : 0;
        std::printf(
            "frames=%d lines_right: line_vote=%zu/600 token_vote=%zu/600  "
            "tokens_right: line_vote=%.1f%% token_vote=%.1f%%  clean_lines_changed=%zu/200  "
            "settle_ms=%.1f\n",
            frames, lines_before, lines_after, 100.0 * tokens_before / all_tokens,
            100.0 * tokens_after / all_tokens, clean_changed, ms);
    }
}
