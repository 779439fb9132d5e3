// Time per history write (add_session) and read (sessions, a full history of 50) of one store:
// median and p95 over N operations each, after a few unmeasured ones.
//   history_store_bench sqlite FILE [N]
//   history_store_bench postgresql URL [N]
#include "analyzer/pg_store.h"
#include "analyzer/sqlite_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A record of the usual shape and size: the text members, a 4 KB context, a timeline.
nlohmann::ordered_json record(int n) {
    nlohmann::ordered_json timeline = nlohmann::ordered_json::array();
    for (int i = 0; i < 10; ++i)
        timeline.push_back({{"t", i * 1.5}, {"text", "step " + std::to_string(i)}});
    return {{"summary", "TypeError in checkout.py line " + std::to_string(n)},
            {"what_i_see", std::string(300, 's')},
            {"what_i_hear", std::string(200, 'h')},
            {"diagnosis", std::string(400, 'd')},
            {"likely_cause", std::string(200, 'c')},
            {"suggested_fix", std::string(300, 'f')},
            {"confidence", "high"},
            {"context_for_ai", std::string(4000, 'x')},
            {"created_at", "2026-12-16T06:20:00Z"},
            {"timeline", timeline},
            {"secrets_masked", 0}};
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::size_t(q * double(ms.size() - 1) + 0.5)]; };
    std::printf("%-5s n=%zu median %.3f ms  p95 %.3f ms  max %.3f ms\n", what, ms.size(), at(0.5),
                at(0.95), ms.back());
}

std::vector<double> time_each(int n, const std::function<void()>& op) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        op();
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s sqlite FILE | postgresql URL [N]\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const int n = argc > 3 ? std::atoi(argv[3]) : 300;
    try {
        std::unique_ptr<korvel::analyzer::HistoryStore> store;
        if (kind == "sqlite")
            store = std::make_unique<korvel::analyzer::SqliteStore>(argv[2]);
        else
            store = std::make_unique<korvel::analyzer::PgStore>(argv[2]);
        const auto account = *store->account_for_token(store->issue_token());
        int i = 0;
        const auto write = [&] { store->add_session(account, "device-1", record(++i)); };
        const auto read = [&] {
            if (store->sessions(account).size() != std::size_t(store->limit()))
                throw std::runtime_error("history not full");
        };
        // Fill the history to its cap first, so every write also prunes and every read is full.
        time_each(store->limit() + 10, write);
        report("write", time_each(n, write));
        time_each(10, read);
        report("read", time_each(n, read));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
