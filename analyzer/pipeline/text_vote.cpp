/*
 * Chooses among several readings of a text the one that agrees best with the rest, weighted by
 * confidence. The winner is returned unchanged; readings are never merged.
 */
#include "analyzer/pipeline/text_vote.h"

#include <algorithm>

namespace korvel::analyzer {

// Edit distance over bytes, scaled by the longer length: "cat" and "cart" differ by one insertion,
// giving 1 - 1/4 = 0.75.
double text_similarity(const std::string& a, const std::string& b) {
    if (a == b)
        return 1.0;
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if (n == 0 || m == 0)
        return 0.0;
    std::vector<std::size_t> prev(m + 1), cur(m + 1);
    for (std::size_t j = 0; j <= m; ++j)
        prev[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= m; ++j)
            cur[j] = std::min(
                {prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        // After the swap prev holds the finished row, so the distance ends up in prev[m].
        std::swap(prev, cur);
    }
    return 1.0 - static_cast<double>(prev[m]) / static_cast<double>(std::max(n, m));
}

std::string vote(const std::vector<Reading>& readings) {
    if (readings.empty())
        return {};
    std::size_t best = 0;
    double best_score = -1;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        double score = 0;
        for (const Reading& other : readings)
            score += text_similarity(readings[i].text, other.text) * (other.confidence + 1.0);
        // The strict comparison keeps the earliest reading on a tie.
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    return readings[best].text;
}

} // namespace korvel::analyzer
