// The worst answers a service can send within the 16 MiB body limit, split as the program
// splits them: the upload worker parses, makes the IPC text and the Markdown (refusing a
// record too large to save) and frees the record; the main thread writes the IPC file, or
// parses and fills the history list.
// One case per run, so that the peak RSS is the case's own.
#include "core/errors.h"
#include "core/ipc.h"
#include "core/json_reader.h"
#include "core/paths.h"
#include "core/prepared_diagnosis.h"
#include "core/text.h"
#include "tray/service/history_data.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QListWidget>

#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

using namespace korvel;

namespace {

// `depth` levels of arrays around as many small elements as fill `bytes`.
std::string deep_body(std::size_t bytes, int depth) {
    std::string body = "{\"summary\":\"deep\",\"x\":";
    body.append(depth, '[');
    body += "0";
    while (body.size() + 2 + depth + 1 < bytes)
        body += ",0";
    body.append(depth, ']');
    body += "}";
    return body;
}

// Short text members full of characters that the IPC text escapes six bytes each.
std::string wide_body(std::size_t bytes) {
    std::string body = "{\"summary\":\"wide\"";
    int i = 0;
    while (body.size() + 64 < bytes)
        body += ",\"m" + std::to_string(i++) + "\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"";
    body += "}";
    return body;
}

std::string history_body(std::size_t bytes) {
    std::string body = "{\"sessions\":[{}";
    while (body.size() + 4 < bytes)
        body += ",{}";
    body += "]}";
    return body;
}

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString which = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 16;
    const std::size_t bytes = mib * 1024 * 1024 - 64;

    std::string body;
    if (which == "deep")
        body = deep_body(bytes, 510);
    else if (which == "flat")
        body = deep_body(bytes, 1); // the most values whose text stays under the limit
    else if (which == "wide")
        body = wide_body(bytes);
    else if (which == "history")
        body = history_body(bytes);
    else {
        std::fprintf(stderr, "usage: bench_hardening deep|flat|wide|history MIB\n");
        return 2;
    }
    const long rss_before = peak_rss_mb();

    const double cpu_start = cpu_ms();
    QElapsedTimer timer;
    timer.start();
    QString outcome;
    double worker_ms = 0;
    double main_ms = 0;
    if (which == "history") {
        // All of it on the main thread: the dialog parses and fills its rows.
        std::size_t total = 0;
        nlohmann::ordered_json value =
            parse_json_body(body, "sessions", std::size_t(MAX_HISTORY_ROWS), &total);
        QListWidget list;
        nlohmann::ordered_json sessions = history_sessions(std::move(value));
        for (const auto& entry : sessions) {
            const HistoryEntry row = history_entry(entry);
            auto* item =
                new QListWidgetItem(first_code_points(row.created_at, 16) +
                                    QStringLiteral("  —  ") + first_code_points(row.summary, 80));
            item->setData(Qt::UserRole, QVariant::fromValue(DiagnosisResponse(entry)));
            list.addItem(item);
        }
        outcome = QStringLiteral("%1 rows of %2 entries").arg(list.count()).arg(total);
        sessions = nullptr;
        main_ms = timer.nsecsElapsed() / 1e6;
    } else {
        // The upload worker: parse, make the texts (refusing what is too large to save),
        // free the record.
        std::optional<PreparedDiagnosis> queued;
        {
            nlohmann::ordered_json value = parse_json_body(body);
            try {
                queued = prepare_diagnosis(value);
            } catch (const Error& e) {
                outcome = QStringLiteral("refused on the worker: ") + e.text();
            }
        }
        worker_ms = timer.nsecsElapsed() / 1e6;
        timer.restart();
        if (queued) {
            // The main thread: the IPC file from the text made, then the texts are dropped.
            try {
                write_diagnosis_text(queued->ipc_text);
                outcome = QStringLiteral("written, %1 bytes, Markdown %2 characters")
                              .arg(QFileInfo(IPC_PATH()).size())
                              .arg(queued->markdown.size());
            } catch (const Error& e) {
                outcome = QStringLiteral("refused: ") + e.text();
            }
            queued.reset();
        }
        main_ms = timer.nsecsElapsed() / 1e6;
    }
    const double cpu = cpu_ms() - cpu_start;
    std::printf("%s %zu MiB body: worker thread %.0f ms, main thread %.0f ms; CPU %.0f ms; "
                "peak RSS %ld MB (%ld MB before parsing) -> %s\n",
                argv[1], mib, worker_ms, main_ms, cpu, peak_rss_mb(), rss_before,
                qPrintable(outcome));
    return 0;
}
