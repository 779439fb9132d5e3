// korvel-mcp: an MCP server on standard input and output that hands the latest diagnosis the
// tray wrote to an AI assistant, and tells the assistant when a new one arrives.
#include "core/ipc.h"
#include "core/log.h"
#include "core/paths.h"
#include "mcp/dispatcher.h"
#include "mcp/features.h"
#include "mcp/folder_watcher.h"
#include "mcp/log.h"
#include "mcp/transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

// Defines the category that mcp/log.h declares. The program needs exactly one such definition, at
// global scope like the declaration.
Q_LOGGING_CATEGORY(lc_mcp, "korvel.mcp")

namespace {

const char* const USAGE = "Usage: korvel-mcp [--print-config | --version | --help]\n"
                          "\n"
                          "An MCP server on standard input and output: AI assistants ask it for\n"
                          "the latest diagnosis the Korvel tray wrote to\n"
                          "~/.korvel/last_diagnosis.json. An MCP client starts it; to set one up,\n"
                          "put the output of --print-config into the client's settings.\n"
                          "\n"
                          "  --print-config  print the client settings for this executable\n"
                          "  --version       print the version\n"
                          "  --help          print this text\n";

// on_signal writes to [1] and the event loop watches [0]. Global because a signal handler is given
// no context of its own.
int g_signal_fds[2] = {-1, -1};

// Runs in signal context, where logging or QCoreApplication::quit() is not allowed but write() is;
// the byte hands the work over to the event loop.
void on_signal(int) {
    const char byte = 1;
    (void)!::write(g_signal_fds[1], &byte, 1);
}

// For the option modes only, which run before main points the standard output descriptor at
// standard error.
void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// For /opt/korvel-mcp the result is {"mcpServers": {"korvel": {"command": "/opt/korvel-mcp",
// "args": []}}}, apart from the layout. The explicit array() keeps args a list; empty braces would
// give null.
std::string client_config(const QString& executable) {
    korvel::DiagnosisResponse config = {
        {"mcpServers",
         {{"korvel",
           {{"command", QDir::toNativeSeparators(executable).toStdString()},
            {"args", korvel::DiagnosisResponse::array()}}}}}};
    return korvel::serialize_diagnosis(config) + '\n';
}

} // namespace

// Serves until the input ends, the output closes or SIGTERM or SIGINT arrives; each of these quits
// the event loop. The dispatcher holds references to the transport, the features and the watcher,
// so it is built after them and, as a local, destroyed before them.
int main(int argc, char** argv) {
    // Comes before QCoreApplication so that messages Qt logs while starting up pass through the
    // handler too.
    korvel::install_log_handler();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvel-mcp"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVEL_MCP_VERSION));

    const QStringList args = app.arguments().mid(1);
    // Accepts one known option at most: "--version --help" is refused with status 2 although both
    // are known.
    if (args.size() > 1 ||
        (args.size() == 1 &&
         !QStringList{QStringLiteral("--print-config"), QStringLiteral("--version"),
                      QStringLiteral("--help"), QStringLiteral("-h")}
              .contains(args[0]))) {
        std::fprintf(stderr, "korvel-mcp: unknown option or extra argument: %s\n\n%s",
                     qUtf8Printable(args.join(QLatin1Char(' '))), USAGE);
        return 2;
    }
    if (args.size() == 1) {
        if (args[0] == QLatin1String("--print-config"))
            write_out(client_config(QCoreApplication::applicationFilePath()));
        else if (args[0] == QLatin1String("--version"))
            write_out("korvel-mcp " KORVEL_MCP_VERSION "\n");
        else
            write_out(USAGE);
        return 0;
    }

    // Standard output carries protocol messages only: keep a private copy of it for them and
    // point the descriptor itself at standard error, so that nothing a library prints can
    // break the stream.
    const int protocol_out = ::dup(STDOUT_FILENO);
    // The copy must come first: after dup2 the descriptor no longer leads to the client.
    if (protocol_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        qCCritical(lc_mcp, "Cannot set up standard output");
        return 1;
    }

    // A write to a client that has gone away ends the session, not the process by signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) != 0) {
        qCCritical(lc_mcp, "Cannot set up signal handling");
        return 1;
    }
    // Runs in the event loop, where logging and quitting are allowed. A signal that arrives before
    // exec() is not lost, as its byte waits in the socket. The byte is never read, since the first
    // activation already ends the loop.
    QSocketNotifier signal_notifier(g_signal_fds[0], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, &app, [] {
        qCInfo(lc_mcp, "Terminated by a signal");
        QCoreApplication::quit();
    });
    // Installed only after the socket pair exists, so the handler has a valid descriptor to write
    // to.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Lets a blocking read or write that a signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // The features and the watcher get the same path, so change reports concern the very file that
    // answers are read from.
    const QString path = korvel::IPC_PATH();
    korvel::mcp::StdioTransport transport(STDIN_FILENO, protocol_out);
    korvel::mcp::Features features(path);
    korvel::mcp::FolderWatcher watcher(path);
    korvel::mcp::Dispatcher dispatcher(transport, features, watcher);

    QObject::connect(&transport, &korvel::mcp::StdioTransport::line_received, &dispatcher,
                     &korvel::mcp::Dispatcher::handle_line);
    QObject::connect(&transport, &korvel::mcp::StdioTransport::line_too_long, &dispatcher,
                     &korvel::mcp::Dispatcher::handle_line_too_long);
    QObject::connect(&watcher, &korvel::mcp::FolderWatcher::changed, &dispatcher,
                     &korvel::mcp::Dispatcher::handle_file_changed);
    // The transport emits a last line without a line end before input_ended, and in one thread
    // these connections are direct calls, so that line is handled before the loop is told to quit.
    QObject::connect(&transport, &korvel::mcp::StdioTransport::input_ended, &app, [] {
        qCInfo(lc_mcp, "End of input");
        QCoreApplication::quit();
    });
    QObject::connect(&transport, &korvel::mcp::StdioTransport::output_closed, &app, [] {
        qCInfo(lc_mcp, "The client closed its end");
        QCoreApplication::quit();
    });

    // Started after the connections are made and before any input is read: it records the file's
    // present state, so exists() is right for the first request and changed() reports only later
    // differences.
    watcher.start();
    transport.start();
    qCInfo(lc_mcp, "korvel-mcp %s serving %s", KORVEL_MCP_VERSION,
           qUtf8Printable(QDir::toNativeSeparators(path)));
    const int status = app.exec();
    qCInfo(lc_mcp, "Stopped");
    return status;
}
