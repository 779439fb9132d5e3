// korvel-analyzer: the analysis service on this computer, for the tray's uploads and history.
#include "analyzer/limits.h"
#include "analyzer/log.h"
#include "analyzer/open_store.h"
#include "analyzer/pg_store.h"
#include "analyzer/pipeline/omp_env.h"
#include "analyzer/pipeline/pipeline.h"
#include "analyzer/public_url.h"
#include "analyzer/service.h"
#include "analyzer/socket_activation.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

// The usage text spells this number out too, so the two change together.
constexpr int DEFAULT_PORT = 8765;

struct Options {
    int port = DEFAULT_PORT;
    std::string listen_address = "127.0.0.1";
    bool port_given = false;
    bool listen_given = false;
    std::string data_dir;
    std::string database_url; // empty: SQLite in data_dir
    korvel::analyzer::ServiceOptions service;
    std::chrono::seconds idle_exit{0}; // 0: serve until stopped
};

void usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: korvel-analyzer [--port N | --listen ADDR:PORT] [--public-url URL]\n"
                 "                       [--name NAME] [--data DIR] [--database URL]\n"
                 "                       [--max-upload-mib N] [--idle-exit SECONDS]\n"
                 "  --port N    port on 127.0.0.1 (default 8765; 0 picks a free one); a socket\n"
                 "              handed over by the service manager (LISTEN_FDS) is used instead\n"
                 "  --listen ADDR:PORT  an IPv4 address and port instead (behind a proxy)\n"
                 "  --public-url URL    the address clients use, https://host[:port]; needed\n"
                 "                      with --listen beyond loopback\n"
                 "  --name NAME  this instance's name in every log line\n"
                 "  --data DIR  folder of the history database (default the user's data folder)\n"
                 "  --database URL  history in PostgreSQL (postgresql://user@host/db; default\n"
                 "              $KORVEL_DATABASE_URL, else SQLite in the data folder)\n"
                 "  --max-upload-mib N  largest upload taken (default %zu)\n"
                 "  --idle-exit SECONDS  on a handed-over socket only: exit once no connection\n"
                 "              has been open this long (the service manager starts it again)\n"
                 "  --version   print the version\n",
                 korvel::analyzer::limits::UPLOAD_BYTES / korvel::analyzer::limits::MIB);
}

// $XDG_DATA_HOME/korvel, else ~/.local/share/korvel.
std::string default_data_dir() {
    // Only an absolute path counts; an empty or relative value falls through to HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/korvel";
    // With HOME unset or empty the path starts at the current directory.
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/korvel";
}

// A whole number from 0 to 65535.
bool parse_port(const char* text, int& port) {
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old error would look
    // like a new one.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // "" fails because no digit was read (end == text), "80x" because end stops at the x. On
    // failure port keeps its value.
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535)
        return false;
    port = int(value);
    return true;
}

// 1 to 64 letters, digits and ".-_@", as a systemd template's instance name is.
bool is_instance_name(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
            c != '@')
            return false;
    return true;
}

// Where the service listens: the socket the service manager handed over (the idle exit then
// allowed), else the --listen address (127.0.0.1) and port bound here.
int start_listening(korvel::analyzer::Service& service, std::optional<int> inherited,
                    const Options& options) {
    if (!inherited)
        return service.bind(options.listen_address, options.port);
    const int port = service.adopt(*inherited);
    qCInfo(lcAnalyzer, "Serving the socket handed over by the service manager");
    if (options.idle_exit.count() > 0) {
        service.set_idle_exit(options.idle_exit, [seconds = options.idle_exit.count()] {
            qCInfo(lcAnalyzer, "Nothing asked for %lld s: exiting until the next connection",
                   static_cast<long long>(seconds));
        });
    }
    return port;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else: it may run this program again (same process) with the limit set.
    korvel::analyzer::ensure_single_thread_ocr(argv);
    korvel::install_log_handler();
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("korvel-analyzer %s\n", KORVEL_VERSION);
            return 0;
        }
        if (arg == "--port" && i + 1 < argc) {
            if (!parse_port(argv[++i], options.port)) {
                std::fprintf(stderr, "korvel-analyzer: --port takes a number from 0 to 65535\n");
                return 2;
            }
            options.port_given = true;
        } else if (arg == "--listen" && i + 1 < argc) {
            const auto listen = korvel::analyzer::ListenAddress::parse(argv[++i]);
            if (!listen) {
                std::fprintf(stderr, "korvel-analyzer: --listen takes an IPv4 address and a port, "
                                     "such as 10.0.0.5:8765\n");
                return 2;
            }
            options.listen_address = listen->address;
            options.port = listen->port;
            options.listen_given = true;
        } else if (arg == "--public-url" && i + 1 < argc) {
            options.service.public_url = korvel::analyzer::PublicUrl::parse(argv[++i]);
            if (!options.service.public_url) {
                std::fprintf(stderr, "korvel-analyzer: --public-url takes the address clients "
                                     "use, such as https://korvel.example.com (scheme, host and "
                                     "port only)\n");
                return 2;
            }
        } else if (arg == "--name" && i + 1 < argc) {
            const std::string name = argv[++i];
            if (!is_instance_name(name)) {
                std::fprintf(stderr, "korvel-analyzer: --name takes 1 to 64 letters, digits and "
                                     "\".-_@\"\n");
                return 2;
            }
            korvel::set_log_instance(QString::fromStdString(name));
        } else if (arg == "--max-upload-mib" && i + 1 < argc) {
            int mib = 0;
            if (!parse_port(argv[++i], mib) || mib < 1) {
                std::fprintf(stderr, "korvel-analyzer: --max-upload-mib takes a number from 1 "
                                     "to 65535\n");
                return 2;
            }
            options.service.max_body = std::size_t(mib) * korvel::analyzer::limits::MIB;
        } else if (arg == "--idle-exit" && i + 1 < argc) {
            int seconds = 0;
            if (!parse_port(argv[++i], seconds) || seconds < 1) {
                std::fprintf(stderr, "korvel-analyzer: --idle-exit takes a number of seconds "
                                     "from 1 to 65535\n");
                return 2;
            }
            options.idle_exit = std::chrono::seconds(seconds);
        } else if (arg == "--data" && i + 1 < argc) {
            options.data_dir = argv[++i];
        } else if (arg == "--database" && i + 1 < argc) {
            options.database_url = argv[++i];
            if (options.database_url.empty()) {
                std::fprintf(stderr, "korvel-analyzer: --database takes a postgresql:// URL\n");
                return 2;
            }
            if (options.database_url != korvel::analyzer::mask_database_url(options.database_url))
                qCWarning(lcAnalyzer, "--database holds a password, which other users can read "
                                      "in the process list; use KORVEL_DATABASE_URL or ~/.pgpass");
        } else {
            std::fprintf(stderr, "korvel-analyzer: unknown argument %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (options.port_given && options.listen_given) {
        std::fprintf(stderr, "korvel-analyzer: give --port or --listen, not both\n");
        return 2;
    }
    // Beyond loopback requests come through a proxy under the public name; without it every one
    // would be refused as a wrong host.
    const bool loopback = korvel::analyzer::ListenAddress{options.listen_address, 0}.is_loopback();
    if (!loopback && !options.service.public_url) {
        std::fprintf(stderr,
                     "korvel-analyzer: --listen %s is beyond loopback: give the address "
                     "clients use with --public-url\n",
                     options.listen_address.c_str());
        return 2;
    }
    if (options.data_dir.empty())
        options.data_dir = default_data_dir();
    if (const char* url = std::getenv("KORVEL_DATABASE_URL"); options.database_url.empty() && url)
        options.database_url = url;
    std::optional<int> inherited;
    try {
        inherited = korvel::analyzer::inherited_listen_socket();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvel-analyzer: %s\n", e.what());
        return 2;
    }
    // Exiting when idle only makes sense where something starts the analyzer again.
    if (options.idle_exit.count() > 0 && !inherited) {
        std::fprintf(stderr, "korvel-analyzer: --idle-exit needs a socket handed over by the "
                             "service manager (korvel-analyzer.socket)\n");
        return 2;
    }

    // Signals go to one waiting thread, not to whichever thread they hit: block them before any
    // other thread exists.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        const auto store =
            korvel::analyzer::open_history_store(options.database_url, options.data_dir);

        qCInfo(lcAnalyzer, "Loading the models...");
        korvel::analyzer::Pipeline pipeline{korvel::analyzer::PipelineOptions{}};
        korvel::analyzer::Service service(
            *store,
            [&pipeline](const korvel::analyzer::AnalysisRequest& request) {
                return pipeline.analyze(request);
            },
            options.service);
        const int port = start_listening(service, inherited, options);

        std::thread waiter([&service, stop_signals] {
            int caught = 0;
            sigwait(&stop_signals, &caught);
            qCInfo(lcAnalyzer, "Stopping (%s)", caught == SIGINT ? "SIGINT" : "SIGTERM");
            service.stop();
        });
        std::cout << "listening on http://" << options.listen_address << ":" << port << std::endl;
        qCInfo(lcAnalyzer, "Listening on http://%s:%d", options.listen_address.c_str(), port);
        if (options.service.public_url)
            qCInfo(lcAnalyzer, "Public address: %s", options.service.public_url->origin().c_str());
        service.run();
        // run() also ends when listening fails; then the waiter still waits for its signal.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        qCInfo(lcAnalyzer, "Stopped");
    } catch (const std::exception& e) {
        qCCritical(lcAnalyzer, "%s", e.what());
        std::fprintf(stderr, "korvel-analyzer: %s\n", e.what());
        return 1;
    }
    return 0;
}
