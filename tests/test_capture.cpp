#include "test_capture_log.h"
#include "testutil.h"

#include "core/errors.h"
#include "tray/capture/capture.h"
#include "tray/capture/ffmpeg_recorder.h"
#include "tray/config.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

using namespace korvel;

namespace {

// The monitor the stand-in reports under the pointer: the second of two, on display :3.
const ScreenArea kArea{QStringLiteral(":3"), QRect(1920, 0, 1366, 768)};
// Follows from kArea: the size 1366x768 goes to -video_size, and the monitor's left edge 1920 and
// top 0 become the offset after the display, giving ":3+1920,0".
const QStringList kX11{"-f", "x11grab", "-r", "30", "-video_size", "1366x768", "-i", ":3+1920,0"};
const QStringList kAlsa{"-f", "alsa", "-i", "default"};
// No position or size appears here, unlike in the X11 flags: "desktop" stands for the whole
// Windows desktop, so kArea plays no part.
const QStringList kGdi{"-f", "gdigrab", "-framerate", "30", "-i", "desktop"};
const QStringList kMacListingArgs{"-f", "avfoundation", "-list_devices", "true", "-i", ""};
const QStringList kWinListingArgs{"-list_devices", "true", "-f", "dshow", "-i", "dummy"};

// The input is "video:audio" in one argument: "2:default" takes video device 2 with the default
// microphone, "2:none" the same screen without sound.
QStringList avfoundation(const QString& input) {
    return {"-f", "avfoundation", "-capture_screen_cursor", "1", "-i", input};
}
// The device name is part of a single argument and no shell reads it, so blanks and brackets in it
// need no quoting.
QStringList dshow(const QString& device) {
    return {"-f", "dshow", "-audio_buffer_size", "50", "-i", "audio=" + device};
}

// As an avfoundation listing comes out on a laptop with an external display.
const QByteArray kMacListing = "[AVFoundation indev @ 0x7fb1c8704b40] AVFoundation video devices:\n"
                               "[AVFoundation indev @ 0x7fb1c8704b40] [0] FaceTime HD Camera\n"
                               "[AVFoundation indev @ 0x7fb1c8704b40] [1] USB Camera\n"
                               "[AVFoundation indev @ 0x7fb1c8704b40] [2] Capture screen 0\n"
                               "[AVFoundation indev @ 0x7fb1c8704b40] [3] Capture screen 1\n"
                               "[AVFoundation indev @ 0x7fb1c8704b40] AVFoundation audio devices:\n"
                               "[AVFoundation indev @ 0x7fb1c8704b40] [0] MacBook Pro Microphone\n"
                               ": Input/output error\n";
// Only a camera is listed under video, so no line can supply a screen index and the fallback index
// has to be used.
const QByteArray kMacListingNoScreen =
    "[AVFoundation indev @ 0x7f9a2c504a80] AVFoundation video devices:\n"
    "[AVFoundation indev @ 0x7f9a2c504a80] [0] FaceTime HD Camera\n"
    "[AVFoundation indev @ 0x7f9a2c504a80] AVFoundation audio devices:\n"
    "[AVFoundation indev @ 0x7f9a2c504a80] [0] MacBook Pro Microphone\n"
    ": Input/output error\n";

// As a DirectShow listing comes out on Windows (CR LF line ends).
const QByteArray kWinListing =
    "[dshow @ 000001f4c1a2e0c0] \"Integrated Webcam\" (video)\r\n"
    "[dshow @ 000001f4c1a2e0c0]   Alternative name "
    "\"@device_pnp_\\\\?\\usb#vid_0c45&pid_6a10&mi_00#6&2a5b1e3c&0&0000\\global\"\r\n"
    "[dshow @ 000001f4c1a2e0c0] \"Microphone Array (Realtek(R) Audio)\" (audio)\r\n"
    "[dshow @ 000001f4c1a2e0c0]   Alternative name "
    "\"@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave_{6A4F4C35}\"\r\n"
    "[dshow @ 000001f4c1a2e0c0] \"Headset Microphone (USB Audio)\" (audio)\r\n"
    "dummy: Immediate exit requested\r\n";
// Has quoted names but no "(audio)" line, so a search that took just any quoted name would wrongly
// come back with the webcam.
const QByteArray kWinListingVideoOnly =
    "[dshow @ 0000022e5b8f1d40] \"Integrated Webcam\" (video)\r\n"
    "[dshow @ 0000022e5b8f1d40]   Alternative name \"@device_pnp_\\\\?\\usb#vid_0c45\"\r\n"
    "dummy: Immediate exit requested\r\n";

// Optional paths compared as text, so that a failure shows them.
QString shown(const std::optional<QString>& path) {
    return path ? *path : QStringLiteral("<none>");
}

// Where a descriptor of this process leads, as readlink gives it ("pipe:[123]", a path).
QString fd_target(int fd) {
    char buf[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    // readlink adds no terminating zero, so the text is built from the returned length. An
    // unreadable link gives a null string.
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    return n < 0 ? QString() : QString::fromLocal8Bit(buf, n);
}

// Signal 0 delivers nothing and only asks whether the process exists. One that has ended but was
// not yet waited for still counts as existing, so true also shows that the child was reaped. For
// pid 0 the call addresses this program's own group and succeeds, so a missing pid file gives
// false and cannot pass for a dead process.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

pid_t read_pid(const QString& pidfile) {
    QFile f(pidfile);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<pid_t>(f.readAll().trimmed().toLongLong());
}

// The arguments of one call to the listing runner, kept so that a test can check them after the
// flags have been built.
struct ListingCall {
    QString program;
    QStringList args;
    int timeout_ms;
};

} // namespace

// One object serves all the tests, so _tmp and the files in it outlast a single test. That is why
// tests delete a leftover pid or argument file before they wait for a new one.
class CaptureTest : public QObject {
    Q_OBJECT

    QTemporaryDir _tmp;
    // Read when the object is built, before a test can change the search path, so cleanup() has
    // the real value to put back.
    QByteArray _path = qgetenv("PATH");
    // Emptied after every row, so its size is the number of listings in the current row alone.
    std::vector<ListingCall> _calls;
    // A freshly made value brings the product's own locator and listing runner; tests replace just
    // the members they need, and do so before handing it to the recorder.
    CaptureEnvironment _env;

    // Truncating lets every data row reuse the same name. Empty content is fine: write() then
    // returns 0, not a negative number, and an empty file results. The file is closed on return,
    // so a child can read all of it. qFatal is used because QVERIFY's bare return does not fit a
    // function that returns a value.
    QString write_file(const QString& name, const QByteArray& content) {
        QFile f(_tmp.filePath(name));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) < 0)
            qFatal("cannot write %s", qPrintable(f.fileName()));
        return f.fileName();
    }
    // The path is handed on without a look at the disk, so a test can name a program that does not
    // exist and get as far as the failed launch.
    void use_ffmpeg(const QString& path) {
        _env.locator = [path] { return std::optional<QString>(path); };
    }
    // A stand-in ffmpeg on the given system that writes its process id to a fresh pid file;
    // returns that file's path.
    QString use_stand_in(OperatingSystem os, const char* fixture, const char* pid_name) {
        _env.os = os;
        use_ffmpeg(testutil::fixture(fixture));
        const QString pidfile = _tmp.filePath(QString::fromLatin1(pid_name));
        // A pid left by an earlier run would belong to a process long ended, and process_gone()
        // would then hold without proving anything.
        QFile::remove(pidfile);
        qputenv("KORVEL_FAKE_PIDFILE", pidfile.toUtf8());
        return pidfile;
    }
    // Both sources have to be closed: with nothing shipped, get_ffmpeg() goes on to the search
    // path and could find an ffmpeg installed on the machine. cleanup() restores PATH.
    void use_no_ffmpeg() {
        _env.locator = [] { return std::optional<QString>(); };
        qputenv("PATH", "");
    }
    // The product's listing runner, with every call noted.
    void note_listings() {
        // Inside the lambda run_listing is the free function, not the member being assigned, so
        // the call does not come back here. The listing really runs; only the note is added.
        _env.run_listing = [this](const QString& program, const QStringList& args, int timeout_ms) {
            _calls.push_back({program, args, timeout_ms});
            return run_listing(program, args, timeout_ms);
        };
    }
    static void remove_data_folder() {
        const QFileInfo info(KORVEL_DIR());
        // Deleting entries inside a folder needs write permission on it, which the read-only row
        // of recordings_folder_cannot_be_created takes away.
        QFile(KORVEL_DIR()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (info.isSymLink() || info.isFile())
            QFile::remove(KORVEL_DIR()); // never follow a link out of the test's home
        else
            QDir(KORVEL_DIR()).removeRecursively();
    }

private slots:
    void init() {
        // Neither the test display nor a sound device decides these command lines.
        _env.screen_area = [] { return kArea; };
        // No value means that the microphone can be used. A value would be the reason why it
        // cannot, and would turn the sound off.
        _env.mic_probe = [] { return std::optional<QString>(); };
    }
    // QtTest calls this after each row even when a check in it failed, so a broken row does not
    // hand its settings to the next one.
    void cleanup() {
        _env = {};
        qputenv("PATH", _path);
        for (const char* name :
             {"KORVEL_FAKE_LISTING", "KORVEL_FAKE_PIDFILE", "KORVEL_FAKE_ARGS", "KORVEL_FAKE_FDS"})
            qunsetenv(name);
        _calls.clear();
        // Some rows put a file or a link exactly where this folder would be, which works only if
        // nothing is left there from an earlier row.
        remove_data_folder();
    }

    // ---- command lines and device listings

    void input_flags_data() {
        QTest::addColumn<OperatingSystem>("os");
        QTest::addColumn<bool>("mic");
        QTest::addColumn<QByteArray>("listing");
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QStringList>("listing_args"); // empty: no listing may run
        QTest::addColumn<QStringList>("log");

        QTest::newRow("Linux, microphone off") << OperatingSystem::LINUX << false << QByteArray()
                                               << kX11 << QStringList() << QStringList();
        QTest::newRow("Linux, microphone on") << OperatingSystem::LINUX << true << QByteArray()
                                              << kX11 + kAlsa << QStringList() << QStringList();
        // A system that is none of the three known ones must give the same flags as Linux,
        // microphone included.
        QTest::newRow("any other system takes the X11 branch")
            << OperatingSystem::OTHER << true << QByteArray() << kX11 + kAlsa << QStringList()
            << QStringList();

        // The first "Capture screen" line decides. The listing has screens at [2] and [3] after
        // two cameras at [0] and [1], so the input becomes "2:default".
        QTest::newRow("macOS, microphone on")
            << OperatingSystem::MACOS << true << kMacListing << avfoundation("2:default")
            << kMacListingArgs << QStringList();
        // The listing is needed even without sound, because the screen's index comes from it. Only
        // the half after the colon changes.
        QTest::newRow("macOS, microphone off")
            << OperatingSystem::MACOS << false << kMacListing << avfoundation("2:none")
            << kMacListingArgs << QStringList();
        // With no screen in the listing the index falls back to a fixed 1, whatever the camera's
        // index is.
        QTest::newRow("macOS, no screen listed, microphone on")
            << OperatingSystem::MACOS << true << kMacListingNoScreen << avfoundation("1:default")
            << kMacListingArgs << QStringList();
        QTest::newRow("macOS, no screen listed, microphone off")
            << OperatingSystem::MACOS << false << kMacListingNoScreen << avfoundation("1:none")
            << kMacListingArgs << QStringList();
        // The first line that names a screen ends the search. It has no number in brackets (the
        // "[AVFoundation ...]" prefix does not count), so the result is the fallback 1 and not the
        // 5 of the next line.
        QTest::newRow("macOS, screen line without a bracketed index")
            << OperatingSystem::MACOS << false
            << QByteArray("[AVFoundation indev @ 0x7f] Capture screen 0 unavailable\n"
                          "[AVFoundation indev @ 0x7f] [5] Capture screen 1\n")
            << avfoundation("1:none") << kMacListingArgs << QStringList();
        // Blanks inside the brackets are dropped: "[ 4 ]" gives "4:none", as "[4]" would.
        QTest::newRow("macOS, index with blanks")
            << OperatingSystem::MACOS << false
            << QByteArray("[AVFoundation indev @ 0x7f] [ 4 ] Capture screen 0\n")
            << avfoundation("4:none") << kMacListingArgs << QStringList();

        // The desktop needs no device index, so Windows asks for a listing only to find a
        // microphone. This listing does hold microphones, yet must not be requested.
        QTest::newRow("Windows, microphone off: no listing")
            << OperatingSystem::WINDOWS << false << kWinListing << kGdi << QStringList()
            << QStringList();
        // Two audio devices are listed and the first one wins. Its name contains brackets of its
        // own, so the name has to be taken between the quotes, not up to the first bracket. The
        // webcam and the quoted "Alternative name" lines lack "(audio)" and are passed over.
        QTest::newRow("Windows, microphone found")
            << OperatingSystem::WINDOWS << true << kWinListing
            << kGdi + dshow("Microphone Array (Realtek(R) Audio)") << kWinListingArgs
            << QStringList{"INFO Detected Windows mic: Microphone Array (Realtek(R) Audio)"};
        // An "(audio)" line without quotes is skipped and the search goes on, unlike on macOS,
        // where the first screen line settles the matter.
        QTest::newRow("Windows, unquoted audio line before a named one")
            << OperatingSystem::WINDOWS << true
            << QByteArray("[dshow @ 0000029b] Skipping a device without a name (audio)\r\n"
                          "[dshow @ 0000029b] \"Headset Microphone (USB Audio)\" (audio)\r\n")
            << kGdi + dshow("Headset Microphone (USB Audio)") << kWinListingArgs
            << QStringList{"INFO Detected Windows mic: Headset Microphone (USB Audio)"};
        // The empty name on the first audio line ends the search and is logged as detected, then
        // counts as no microphone. The headset on the second line is not tried, hence two log
        // lines and no sound.
        QTest::newRow("Windows, empty device name")
            << OperatingSystem::WINDOWS << true
            << QByteArray("[dshow @ 0000029b] \"\" (audio)\r\n"
                          "[dshow @ 0000029b] \"Headset Microphone\" (audio)\r\n")
            << kGdi << kWinListingArgs
            << QStringList{"INFO Detected Windows mic: ",
                           "WARNING No microphone found, recording without audio"};
        QTest::newRow("Windows, no audio device")
            << OperatingSystem::WINDOWS << true << kWinListingVideoOnly << kGdi << kWinListingArgs
            << QStringList{"WARNING No microphone found, recording without audio"};
    }
    void input_flags() {
        QFETCH(OperatingSystem, os);
        QFETCH(bool, mic);
        QFETCH(QByteArray, listing);
        QFETCH(QStringList, flags);
        QFETCH(QStringList, listing_args);
        QFETCH(QStringList, log);

        _env.os = os;
        use_ffmpeg(testutil::fixture("ffmpeg_listing"));
        note_listings();
        qputenv("KORVEL_FAKE_LISTING", write_file("listing.txt", listing).toUtf8());

        // Made just before the call, so that lines() holds what building the flags logged and
        // nothing from the setup.
        CaptureLog captured;
        QCOMPARE(_build_input_flags(mic, _env), flags);
        QCOMPARE(captured.lines(), log);
        // An empty column means that no child may be started at all, which rows without a need for
        // devices rely on.
        if (listing_args.isEmpty()) {
            QCOMPARE(_calls.size(), size_t(0));
        } else {
            // A failed comparison leaves the test here, so the index 0 below is in range.
            QCOMPARE(_calls.size(), size_t(1));
            QCOMPARE(_calls[0].program, testutil::fixture("ffmpeg_listing"));
            QCOMPARE(_calls[0].args, listing_args);
            // Only macOS and Windows rows reach this point, so two limits are enough.
            QCOMPARE(_calls[0].timeout_ms, os == OperatingSystem::MACOS
                                               ? MACOS_LISTING_TIMEOUT_MS
                                               : WINDOWS_LISTING_TIMEOUT_MS);
        }
    }

    void hung_windows_listing_is_killed() {
        const QString pidfile =
            use_stand_in(OperatingSystem::WINDOWS, "ffmpeg_hang", "listing.pid");

        CaptureLog captured;
        QElapsedTimer timer;
        timer.start();
        // The listing runner is the product's own here, so this call blocks for the full Windows
        // limit before it gives up and returns the screen flags alone.
        QCOMPARE(_build_input_flags(true, _env), kGdi);
        // A lower bound shows that the time limit ended the listing, not an early exit of the
        // child. The 100 ms allow for coarse timers.
        QVERIFY2(timer.elapsed() >= WINDOWS_LISTING_TIMEOUT_MS - 100,
                 qPrintable(QString::number(timer.elapsed())));
        // The seconds in the text come from the limit handed to the runner: 5 s here, and 1 s in
        // the macOS row that passes 1000 ms.
        QCOMPARE(captured.lines(),
                 QStringList({"WARNING Failed to detect Windows mic: ffmpeg did not finish the "
                              "device listing within 5 s",
                              "WARNING No microphone found, recording without audio"}));
        const pid_t pid = read_pid(pidfile);
        // Tells a listing that never started from one that was left running, since process_gone()
        // is false in both cases.
        QVERIFY(pid > 0);
        QVERIFY(process_gone(pid));
    }

    // Covers the two ways a listing can fail before any output: no program found, and a program
    // that does not start. On Windows either one costs only the sound; on macOS, where the screen
    // index comes from the listing, start() throws instead.
    void windows_listing_failures_are_logged_data() {
        QTest::addColumn<QString>("ffmpeg"); // empty: none anywhere
        QTest::addColumn<QString>("failure");
        QTest::newRow("no ffmpeg")
            << QString() << QString::fromUtf8("ffmpeg not found — please reinstall Korvel");
        // Only the text up to the colon is fixed; what follows is the system's own wording.
        QTest::newRow("ffmpeg cannot be started") << "/nonexistent/ffmpeg"
                                                  << "Cannot start /nonexistent/ffmpeg: ";
    }
    void windows_listing_failures_are_logged() {
        QFETCH(QString, ffmpeg);
        QFETCH(QString, failure);
        _env.os = OperatingSystem::WINDOWS;
        if (ffmpeg.isEmpty())
            use_no_ffmpeg();
        else
            use_ffmpeg(ffmpeg);

        CaptureLog captured;
        QCOMPARE(_build_input_flags(true, _env), kGdi);
        const QStringList lines = captured.lines();
        // Checked before indexing. The failure and its consequence are two separate warnings, in
        // that order.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("WARNING Failed to detect Windows mic: " + failure),
                 qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("WARNING No microphone found, recording without audio"));
    }

    // ---- finding ffmpeg

    void ffmpeg_lookup_order_and_no_caching() {
        QVERIFY(_tmp.isValid());
        const QString bin = _tmp.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        const QString on_path = bin + QStringLiteral("/ffmpeg");
        // The search goes by name, so the copy has to be called "ffmpeg". QFile::copy carries the
        // permissions over, which keeps it executable.
        QVERIFY(QFile::copy(testutil::fixture("ffmpeg_listing"), on_path));

        use_no_ffmpeg();
        try {
            get_ffmpeg(_env);
            // Leaves the test at once, so a lookup that succeeds cannot slip past the checks in
            // the catch block.
            QFAIL("no ffmpeg was found, yet get_ffmpeg returned");
        } catch (const Error& e) {
            QCOMPARE(e.text(), QString::fromUtf8("ffmpeg not found — please reinstall Korvel"));
        }
        // Each call looks again: what appears on the search path is found next time...
        qputenv("PATH", ("/nonexistent:" + bin).toUtf8());
        // The locator still reports nothing, so this result comes from PATH. A search folder that
        // does not exist is passed over without an error.
        QCOMPARE(get_ffmpeg(_env), on_path);
        // ...and a shipped one comes first.
        use_ffmpeg(QStringLiteral("/opt/korvel/ffmpeg"));
        // The search path still offers its copy, so this shows the order. No file was created at
        // the shipped path: get_ffmpeg() takes the locator's answer as it is.
        QCOMPARE(get_ffmpeg(_env), QStringLiteral("/opt/korvel/ffmpeg"));
    }

    // Each row describes a small install tree under a prefix. The search starts beside the
    // executable in bin and then tries lib/korvel, and a candidate has to be a file that may be
    // executed.
    void shipped_ffmpeg_locations_data() {
        QTest::addColumn<QStringList>("executables"); // relative to the install prefix
        QTest::addColumn<QStringList>("others");      // plain files ("/" at the end: folders)
        QTest::addColumn<QString>("found");           // empty: none
        QTest::addColumn<OperatingSystem>("os");
        QTest::newRow("beside the executable")
            << QStringList{"bin/ffmpeg"} << QStringList() << "bin/ffmpeg" << OperatingSystem::LINUX;
        QTest::newRow("private folder of the installed layout")
            << QStringList{"lib/korvel/ffmpeg"} << QStringList() << "lib/korvel/ffmpeg"
            << OperatingSystem::LINUX;
        QTest::newRow("beside comes first")
            << QStringList{"bin/ffmpeg", "lib/korvel/ffmpeg"} << QStringList() << "bin/ffmpeg"
            << OperatingSystem::LINUX;
        QTest::newRow("a file that is not executable is passed over")
            << QStringList{"lib/korvel/ffmpeg"} << QStringList{"bin/ffmpeg"} << "lib/korvel/ffmpeg"
            << OperatingSystem::LINUX;
        // Folders usually carry the execute bit too, so a check of permissions alone would take
        // this one for a program.
        QTest::newRow("a folder named ffmpeg is passed over")
            << QStringList() << QStringList{"bin/ffmpeg/"} << QString() << OperatingSystem::LINUX;
        QTest::newRow("none") << QStringList() << QStringList{"bin/dalvo"} << QString()
                              << OperatingSystem::LINUX;
        // On Windows the name sought ends in .exe, so the plain bin/ffmpeg is no match even though
        // bin comes first.
        QTest::newRow("Windows: ffmpeg.exe")
            << QStringList{"lib/korvel/ffmpeg.exe"} << QStringList{"bin/ffmpeg"}
            << "lib/korvel/ffmpeg.exe" << OperatingSystem::WINDOWS;
    }
    void shipped_ffmpeg_locations() {
        QFETCH(QStringList, executables);
        QFETCH(QStringList, others);
        QFETCH(QString, found);
        QFETCH(OperatingSystem, os);
        // A fresh tree for every row, so that a program from an earlier row cannot be found.
        QTemporaryDir prefix;
        QVERIFY(QDir().mkpath(prefix.filePath("bin")));
        // A trailing slash asks for a folder; anything else becomes an empty file, with its parent
        // folders made first. Empty is enough because the lookup inspects the file and nothing
        // runs it. The result tells whether the tree could be built.
        auto make = [&](const QString& rel, bool executable) {
            const QString path = prefix.filePath(rel);
            if (rel.endsWith('/'))
                return QDir().mkpath(path);
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            const auto perms = QFile::ReadOwner | QFile::WriteOwner;
            return f.open(QIODevice::WriteOnly) &&
                   f.setPermissions(executable ? perms | QFile::ExeOwner : perms);
        };
        for (const QString& rel : executables)
            QVERIFY(make(rel, true));
        for (const QString& rel : others)
            QVERIFY(make(rel, false));

        const auto result = locate_shipped_ffmpeg(prefix.filePath("bin"), os);
        // Compared as text, so the private folder has to be returned in clean form:
        // "<prefix>/lib/korvel/ffmpeg", not a path that still runs through "bin/..".
        QCOMPARE(shown(result), found.isEmpty() ? shown(std::nullopt) : prefix.filePath(found));
    }

    // ---- the recording process, with stand-in ffmpegs

    void command_line_and_stop_data() {
        QTest::addColumn<OperatingSystem>("os");
        QTest::addColumn<bool>("mic");
        QTest::addColumn<QByteArray>("listing");
        QTest::addColumn<bool>("native"); // KORVEL_CAPTURE=native
        QTest::addColumn<QStringList>("input");
        QTest::addColumn<QStringList>("picture"); // the output's rate and filter
        // The height follows from the width of 960 and is rounded to an even number, as yuv420p
        // halves the colour planes both ways. For kArea, 960 * 768 / 1366 is about 539.7, which
        // becomes 540.
        const QStringList scaled{"-r", "30", "-vf", "scale=960:-2,format=yuv420p"};
        const QString native_fps = QString::number(NATIVE_RECORDING_FPS);
        // Keeps the captured size but cuts an odd last column or row: a width of 1367 gives
        // trunc(683.5) * 2 = 1366, while an even width stays as it is.
        const QStringList native{"-r", native_fps, "-vf",
                                 "crop=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p"};
        // One audio line is enough here; how a listing is read in detail is the business of
        // input_flags.
        const QByteArray win_mic = "[dshow @ 0] \"Microphone Array (Realtek(R) Audio)\" (audio)\n";
        QTest::newRow("Windows, microphone found")
            << OperatingSystem::WINDOWS << true << win_mic << false
            << kGdi + dshow("Microphone Array (Realtek(R) Audio)") << scaled;
        QTest::newRow("Linux, microphone on")
            << OperatingSystem::LINUX << true << QByteArray() << false << kX11 + kAlsa << scaled;
        QTest::newRow("macOS, microphone off")
            << OperatingSystem::MACOS << false
            << QByteArray("[AVFoundation indev @ 0x1] [3] Capture screen 0\n") << false
            << avfoundation("3:none") << scaled;
        // Works on a copy, so the shared constant stays at 30. Index 3 is the value after "-r",
        // and in gdi_native the one after "-framerate"; reordering the constants would break both.
        // The native rate has to appear on the input side as well as in the output half.
        QStringList x11_native = kX11;
        x11_native[3] = native_fps;
        QTest::newRow("Linux, native size") << OperatingSystem::LINUX << true << QByteArray()
                                            << true << x11_native + kAlsa << native;
        QStringList gdi_native = kGdi;
        gdi_native[3] = native_fps;
        QTest::newRow("Windows, native size")
            << OperatingSystem::WINDOWS << false << QByteArray() << true << gdi_native << native;
    }
    void command_line_and_stop() {
        QFETCH(OperatingSystem, os);
        QFETCH(bool, mic);
        QFETCH(QByteArray, listing);
        QFETCH(bool, native);
        QFETCH(QStringList, input);
        QFETCH(QStringList, picture);
        _env.os = os;
        _env.native = native;
        // The listing is canned, because ffmpeg_record plays only the recording and the child's
        // argument file must hold the recording's command line.
        _env.run_listing = [listing](const QString&, const QStringList&, int) {
            return QString(listing);
        };
        const QString fake = testutil::fixture("ffmpeg_record");
        use_ffmpeg(fake);
        const QString args_file = _tmp.filePath("args.txt");
        const QString fds_file = _tmp.filePath("fds.txt");
        // The test waits for this file to appear. One left by the previous row would end the wait
        // at once and show the wrong command line.
        QFile::remove(args_file);
        qputenv("KORVEL_FAKE_ARGS", args_file.toUtf8());
        qputenv("KORVEL_FAKE_FDS", fds_file.toUtf8());

        CaptureLog captured;
        ScreenCapture capture(mic, CaptureRoute::FFMPEG, _env);
        QVERIFY(!capture.is_recording());
        // The start time lies between two clock readings taken around start(). Fixed-width digits
        // sort as text in time order ("20250101_120000" before "20250101_120001"), so plain string
        // comparison is enough, even when the second changes in between.
        const QString before = QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss");
        const QString path = capture.start();
        const QString after = QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss");
        QCOMPARE(shown(capture.output_path()), path);
        QVERIFY(capture.is_recording());

        // dalvo_<local start time>.mp4 in the recordings folder
        const auto name = QRegularExpression(QStringLiteral("^dalvo_(\\d{8}_\\d{6})\\.mp4$"))
                              .match(QFileInfo(path).fileName());
        // Without a match captured(1) would be empty and the comparison below would fail without
        // showing the path.
        QVERIFY2(name.hasMatch(), qPrintable(path));
        QVERIFY(before <= name.captured(1) && name.captured(1) <= after);
        QCOMPARE(QFileInfo(path).path(), RECORDINGS_DIR());
        QVERIFY(QFileInfo(RECORDINGS_DIR()).isDir());

        // The child writes its arguments in its own time after start() has returned, hence the
        // polling.
        QTRY_VERIFY(QFile::exists(args_file));
        QFile args(args_file);
        QVERIFY(args.open(QIODevice::ReadOnly));
        QStringList command = QString::fromUtf8(args.readAll()).split('\n');
        // Splitting "a\nb\n" gives "a", "b" and an empty third entry, which is not an argument.
        command.removeLast(); // after the last line end
        command.prepend(fake);
        // The order matters as much as the content: ffmpeg applies options to the next file named,
        // so everything before an -i belongs to that input, and the picture and codec options
        // belong to the output path at the very end.
        const QStringList expected =
            QStringList{fake, "-y"} + input + picture +
            QStringList{"-c:v",      "libx264",   "-crf",       "28", "-preset",
                        "ultrafast", "-movflags", "+faststart", path};
        QCOMPARE(command, expected);
        // 2 for the program and -y, 6 for the desktop, 6 for the microphone, 4 for the picture, 8
        // for codec and container, 1 for the path: 27. A device name split at its blanks would
        // raise the count.
        if (os == OperatingSystem::WINDOWS && mic)
            QCOMPARE(command.size(), 27);

        // Input a pipe, output shared with this program, errors discarded, or read through a
        // pipe (never a file) when they may tell why the audio input failed.
        QFile fds(fds_file);
        QVERIFY(fds.open(QIODevice::ReadOnly));
        // One line for each of the descriptors 0, 1 and 2 as the child sees them.
        const QStringList targets = QString::fromUtf8(fds.readAll()).trimmed().split('\n');
        QCOMPARE(targets.size(), 3);
        QVERIFY2(targets[0].startsWith("pipe:"), qPrintable(targets[0]));
        // The child inherits standard output, so both links must lead to the same place.
        QCOMPARE(targets[1], fd_target(1));
        // Only the ALSA input is watched for failure this way; on Windows the errors are discarded
        // even with a microphone.
        if (os == OperatingSystem::LINUX && mic)
            QVERIFY2(targets[2].startsWith("pipe:"), qPrintable(targets[2]));
        else
            QCOMPARE(targets[2], QStringLiteral("/dev/null"));

        // Drops what start() logged, such as the detected microphone, so that the lines below come
        // from stop() alone.
        captured.clear();
        QCOMPARE(shown(capture.stop()), path);
        // The process id differs from run to run and shows as "<pid>" in the captured text.
        // "poll=None" means that the process was still running when stop() looked.
        QCOMPARE(captured.lines(), QStringList({"INFO Stopping ffmpeg (PID <pid>, poll=None)...",
                                                "INFO ffmpeg stopped cleanly (returncode=0)"}));
        QVERIFY(!capture.is_recording());
        QFile out(path); // the stand-in writes it only after reading "q"
        // Readable straight after stop(), without polling, because stop() waits for the process to
        // end and so for the file to be finished.
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), QByteArray("stand-in recording\n"));

        // A second stop sends nothing and reports the exit.
        captured.clear();
        // The path stays known after the end, and "poll=0" now carries the exit code from the
        // first stop.
        QCOMPARE(shown(capture.stop()), path);
        QCOMPARE(captured.lines(), QStringList({"INFO Stopping ffmpeg (PID <pid>, poll=0)...",
                                                "WARNING ffmpeg already exited with code 0"}));
    }

    // ---- a microphone that cannot be opened costs only the sound

    void microphone_unavailable_data() {
        // Sound can fail in two places: the probe reports it before the launch, or ffmpeg ends at
        // once and its error text blames the audio input. The third kind, a failing screen, must
        // not be mistaken for either.
        QTest::addColumn<QString>("probe");      // empty: the probe finds the input usable
        QTest::addColumn<QByteArray>("failing"); // KORVEL_FAKE_FAIL
        QTest::addColumn<QStringList>("starts"); // input half of each command line run
        QTest::addColumn<QString>("warning");    // empty: none, and no notification
        QTest::addColumn<bool>("recorded");
        // The reason as audio_failure_in() gives it, without the "[alsa @ ...]" prefix.
        const QString busy = QStringLiteral("cannot open audio device default (Device or "
                                            "resource busy)");
        const QString probe_reason =
            QStringLiteral("the ALSA input \"default\" cannot be opened (No such file or "
                           "directory)");
        QTest::newRow("probe fails: screen alone from the start")
            << probe_reason << QByteArray() << QStringList{kX11.join(' ')} << probe_reason << true;
        // Two starts in order, the first with sound and the second with the screen alone. The
        // recording still counts as made.
        QTest::newRow("ffmpeg ends at once over the audio input: started again without it")
            << QString() << QByteArray() << QStringList{(kX11 + kAlsa).join(' '), kX11.join(' ')}
            << busy << true;
        // Leaving out the sound would not help here, so there is one start, no warning and no
        // recording.
        QTest::newRow("ffmpeg ends at once over the screen input: no second start")
            << QString() << QByteArray("video") << QStringList{(kX11 + kAlsa).join(' ')}
            << QString() << false;
    }
    void microphone_unavailable() {
        QFETCH(QString, probe);
        QFETCH(QByteArray, failing);
        QFETCH(QStringList, starts);
        QFETCH(QString, warning);
        QFETCH(bool, recorded);
        _env.os = OperatingSystem::LINUX;
        // An empty column has to become an optional without a value: an optional that holds empty
        // text would still count as a failure.
        _env.mic_probe = [probe] {
            return probe.isEmpty() ? std::optional<QString>() : std::optional<QString>(probe);
        };
        use_ffmpeg(testutil::fixture("ffmpeg_audio_fails"));
        const QString args_file = _tmp.filePath("starts.txt");
        QFile::remove(args_file);
        qputenv("KORVEL_FAKE_ARGS", args_file.toUtf8());
        qputenv("KORVEL_FAKE_FAIL", failing);

        // ffmpeg's error output stays in the program: nothing lands in the temporary folder.
        QTemporaryDir temporary;
        const QByteArray previous_tmpdir = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        // A failed check returns early, so the variable is restored by a guard. Being declared
        // after the folder, the guard acts before that folder is deleted.
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", previous_tmpdir); });

        CaptureLog captured;
        // Declared before the recorder, which makes it outlive the recorder and keeps the
        // reference in the callback valid.
        QStringList told;
        ScreenCapture capture(true, CaptureRoute::FFMPEG, _env);
        // Set before start(), since a failed probe is known as early as that.
        capture.set_mic_warning([&told](const QString& text) { told << text; });
        const QString path = capture.start();
        QVERIFY(QDir(temporary.path()).isEmpty());
        const auto run = [&] {
            const QStringList lines =
                QString::fromUtf8(testutil::read_file(args_file)).split('\n', Qt::SkipEmptyParts);
            QStringList inputs;
            // The separator includes "-vf" because the X11 input has a "-r 30" of its own;
            // splitting at that would cut the input short. mid(3) then drops the leading "-y ",
            // leaving "-f x11grab ... -i :3+1920,0".
            for (const QString& line : lines) // drop the common output half and the path
                inputs << line.section(QStringLiteral(" -r 30 -vf"), 0, 0).mid(3);
            return inputs;
        };
        // The second start follows only after the first process has ended, and the waiting macro
        // keeps the event loop running meanwhile.
        QTRY_COMPARE(run(), starts);
        if (recorded)
            QTRY_VERIFY(capture.is_recording());
        else
            QTRY_VERIFY(!capture.is_recording());
        QCOMPARE(shown(capture.stop()), path); // the same file throughout
        qunsetenv("KORVEL_FAKE_FAIL");
        // A start that ended over the screen leaves no file, while one started again without sound
        // writes to the path that start() returned.
        QCOMPARE(QFile::exists(path), recorded);

        const QString text = QStringLiteral("Microphone unavailable, recording without audio: ");
        // Exactly one notification, although the recording may have been started twice.
        QCOMPARE(told, warning.isEmpty() ? QStringList() : QStringList{text + warning});
        // Filtered by the fixed text, as start() and stop() log other lines that do not matter
        // here.
        QCOMPARE(captured.lines().filter(text),
                 warning.isEmpty() ? QStringList() : QStringList{"WARNING " + text + warning});
        QCOMPARE(run(), starts); // nothing started again at the stop
        QVERIFY(QDir(temporary.path()).isEmpty());
    }

    // Feeds the reader of ffmpeg's error text directly, so no process is needed.
    void audio_failure_in_ffmpeg_errors_data() {
        QTest::addColumn<QString>("errors");
        QTest::addColumn<QString>("reason"); // empty: not the audio input
        // Three lines speak of the failure, but only the one from the alsa input is taken, with
        // its "[alsa @ ...]" prefix removed. The library's line before it and the general error
        // after it are ignored.
        QTest::newRow("no sound device")
            << "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\n"
               "[alsa @ 0x55af90e0e7c0] cannot open audio device default (No such file or "
               "directory)\ndefault: Input/output error\n"
            << "cannot open audio device default (No such file or directory)";
        // The carriage return before the line end must not become part of the reason, which is
        // shown to the user.
        QTest::newRow("Windows line ends")
            << "[alsa @ 0x1] cannot open audio device default (Device or resource busy)\r\n"
            << "cannot open audio device default (Device or resource busy)";
        // Shares the words "Cannot open" with the audio message, so matching on those alone would
        // restart a recording whose screen is at fault.
        QTest::newRow("the display, not the sound")
            << "[x11grab @ 0x55d1] Cannot open display :9+0,0, error 1.\n"
            << QString();
        QTest::newRow("nothing said") << QString() << QString();
    }
    void audio_failure_in_ffmpeg_errors() {
        QFETCH(QString, errors);
        QFETCH(QString, reason);
        const std::optional<QString> got = audio_failure_in(errors);
        QCOMPARE(got.value_or(QString()), reason);
    }

    // A second recording in the same second must not overwrite the first.
    void recording_names_never_collide_data() {
        // The suffix starts at _2 for the second recording and counts up until a name is free:
        // with the plain name and _2 taken, the result is _3.
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("free") << QStringList() << "dalvo_20250101_120000.mp4";
        QTest::newRow("taken") << QStringList{"dalvo_20250101_120000.mp4"}
                               << "dalvo_20250101_120000_2.mp4";
        QTest::newRow("taken twice")
            << QStringList{"dalvo_20250101_120000.mp4", "dalvo_20250101_120000_2.mp4"}
            << "dalvo_20250101_120000_3.mp4";
        // The plain name is tried first, so a lone _2 does not push the next recording to _3.
        QTest::newRow("only a later one taken")
            << QStringList{"dalvo_20250101_120000_2.mp4"} << "dalvo_20250101_120000.mp4";
    }
    // The time stamp is passed in, so the clock plays no part and the choice depends only on which
    // files exist.
    void recording_names_never_collide() {
        QFETCH(QStringList, taken);
        QFETCH(QString, chosen);
        QTemporaryDir dir;
        for (const QString& name : taken)
            testutil::write_file(dir.filePath(name), "x");
        QCOMPARE(free_recording_path(dir.path(), QStringLiteral("20250101_120000")),
                 dir.filePath(chosen));
    }

    // Stopping a recorder that was never started, even twice, returns no path and logs nothing, so
    // a caller need not ask first.
    void never_started() {
        CaptureLog captured;
        ScreenCapture capture(false, CaptureRoute::FFMPEG, _env);
        QVERIFY(!capture.is_recording());
        QCOMPARE(shown(capture.output_path()), shown(std::nullopt));
        QCOMPARE(shown(capture.stop()), shown(std::nullopt));
        QCOMPARE(shown(capture.stop()), shown(std::nullopt));
        QVERIFY(captured.lines().isEmpty());
    }

    // The rows fail at different steps: finding ffmpeg, listing the devices on macOS, and
    // launching. Each one must reach the caller as an Error whose text begins as given here.
    void failed_start_leaves_nothing_running_data() {
        QTest::addColumn<OperatingSystem>("os");
        QTest::addColumn<QString>("ffmpeg"); // empty: none shipped, empty search path
        QTest::addColumn<QString>("error");  // the start of the failure's text
        const QString not_found = QString::fromUtf8("ffmpeg not found — please reinstall Korvel");
        QTest::newRow("no ffmpeg anywhere") << OperatingSystem::LINUX << QString() << not_found;
        QTest::newRow("macOS listing without ffmpeg")
            << OperatingSystem::MACOS << QString() << not_found;
        QTest::newRow("ffmpeg cannot be launched")
            << OperatingSystem::LINUX << "/nonexistent/ffmpeg"
            << "Cannot start ffmpeg (/nonexistent/ffmpeg): ";
        // "1 s" is the shortened limit that the test passes on, not the one the recorder asked
        // for.
        QTest::newRow("macOS listing hangs")
            << OperatingSystem::MACOS << testutil::fixture("ffmpeg_hang")
            << "ffmpeg did not finish the device listing within 1 s";
    }
    void failed_start_leaves_nothing_running() {
        QFETCH(OperatingSystem, os);
        QFETCH(QString, ffmpeg);
        QFETCH(QString, error);
        _env.os = os;
        if (ffmpeg.isEmpty()) {
            // The real locator: nothing is shipped beside the test program.
            qputenv("PATH", "");
        } else {
            use_ffmpeg(ffmpeg);
        }
        // The listing limit is checked, then shortened to keep the test quick.
        int listing_limit = 0;
        // Holds a reference to a local variable although _env lives longer; cleanup() resets _env
        // before another test can call it.
        _env.run_listing = [&](const QString& program, const QStringList& args, int timeout_ms) {
            listing_limit = timeout_ms;
            return run_listing(program, args, 1000);
        };
        const QString pidfile = _tmp.filePath(QStringLiteral("hang.pid"));
        QFile::remove(pidfile);
        qputenv("KORVEL_FAKE_PIDFILE", pidfile.toUtf8());

        CaptureLog captured;
        ScreenCapture capture(false, CaptureRoute::FFMPEG, _env);
        try {
            capture.start();
            QFAIL("start succeeded");
        } catch (const Error& e) {
            QVERIFY2(e.text().startsWith(error), qPrintable(e.text()));
        }
        // Only this row gets as far as running a listing, so only here are a limit and a pid to be
        // found.
        if (ffmpeg.endsWith("ffmpeg_hang")) {
            QCOMPARE(listing_limit, MACOS_LISTING_TIMEOUT_MS);
            QVERIFY(process_gone(read_pid(pidfile)));
        }
        // The planned path stays; stop returns it without a word, and there is no file.
        const auto path = capture.output_path();
        // Looked at before the pointer access below, which needs a value.
        QVERIFY(path.has_value());
        QVERIFY(path->startsWith(RECORDINGS_DIR() + "/dalvo_"));
        QVERIFY(!capture.is_recording());
        QCOMPARE(shown(capture.stop()), shown(path));
        // The capture spans the failed start as well: the failure is reported by the exception
        // alone and not logged a second time.
        QVERIFY(captured.lines().isEmpty());
        QVERIFY(!QFile::exists(*path));
    }

    // The setup is a keyword that the test turns into a state on disk; the last one is handled by
    // its final else branch. An empty reason is filled in while the test runs.
    void recordings_folder_cannot_be_created_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file in place of the folder")
            << "recordings file"
            << QStringLiteral("%1 is a file, not a folder").arg(RECORDINGS_DIR());
        // The message has to name the part of the path that is in the way, here the parent and not
        // the recordings folder itself.
        QTest::newRow("a file in place of its parent")
            << "korvel file" << QStringLiteral("%1 is a file, not a folder").arg(KORVEL_DIR());
        // sysfs refuses new folders even to root: a folder without permission that the tests,
        // which run as root, cannot otherwise have.
        QTest::newRow("a parent that refuses new folders")
            << "korvel in sysfs" << QString(); // whatever the system answers there
        QTest::newRow("a parent without write permission")
            << "korvel read-only" << QString::fromLocal8Bit(strerror(EACCES));
    }
    void recordings_folder_cannot_be_created() {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        if (setup == "recordings file") {
            QVERIFY(QDir().mkpath(KORVEL_DIR()));
            // The temporary QFile closes at once and leaves an empty file, which is all that is
            // needed to block the folder.
            QVERIFY(QFile(RECORDINGS_DIR()).open(QIODevice::WriteOnly));
        } else if (setup == "korvel file") {
            QVERIFY(QFile(KORVEL_DIR()).open(QIODevice::WriteOnly));
        } else if (setup == "korvel in sysfs") {
            if (!QFileInfo(QStringLiteral("/sys")).isDir())
                QSKIP("no sysfs here");
            QVERIFY(QFile::link(QStringLiteral("/sys"), KORVEL_DIR()));
            // With the link in place, this is the folder that start() would have to create. Trying
            // it directly gives the error that this system answers with, and that becomes the
            // expected reason.
            QVERIFY(::mkdir("/sys/recordings", 0700) == -1);
            reason = QString::fromLocal8Bit(strerror(errno));
        } else {
            // Permission bits do not hold root back, so the folder would be created and the row
            // would prove nothing.
            if (geteuid() == 0)
                QSKIP("root may write into a read-only folder");
            QVERIFY(QDir().mkpath(KORVEL_DIR()));
            QVERIFY(QFile(KORVEL_DIR()).setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        }
        int lookups = 0;
        // The count shows the order of steps: the folder has to exist before ffmpeg is even looked
        // for.
        _env.locator = [&] {
            ++lookups;
            return std::optional<QString>(testutil::fixture("ffmpeg_record"));
        };

        CaptureLog captured;
        ScreenCapture capture(false, CaptureRoute::FFMPEG, _env);
        try {
            capture.start();
            QFAIL("start succeeded");
        } catch (const Error& e) {
            QCOMPARE(e.text(), QStringLiteral("Cannot create the recordings folder %1: %2")
                                   .arg(RECORDINGS_DIR(), reason));
        }
        QCOMPARE(lookups, 0); // nothing was launched
        // Unlike a start that fails later, this one leaves no planned path behind.
        QCOMPARE(shown(capture.output_path()), shown(std::nullopt));
        QVERIFY(!capture.is_recording());
        QCOMPARE(shown(capture.stop()), shown(std::nullopt));
        QVERIFY(captured.lines().isEmpty());
    }

    void ffmpeg_that_ignores_q_is_killed() {
        const QString pidfile = use_stand_in(OperatingSystem::LINUX, "ffmpeg_hang", "ignore-q.pid");

        ScreenCapture capture(false, CaptureRoute::FFMPEG, _env);
        const QString path = capture.start();
        // The pid is needed for the check at the end, so stop() must not come before the child has
        // written it.
        QTRY_VERIFY(read_pid(pidfile) > 0);
        CaptureLog captured;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(shown(capture.stop()), path);
        // Proves that the full waiting time was granted before the kill, again with 100 ms to
        // spare.
        QVERIFY2(timer.elapsed() >= STOP_TIMEOUT_MS - 100,
                 qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(captured.lines(), QStringList({"INFO Stopping ffmpeg (PID <pid>, poll=None)...",
                                                "WARNING ffmpeg didn't stop in 10s, killing"}));
        QVERIFY(process_gone(read_pid(pidfile)));
        QVERIFY(!capture.is_recording());

        captured.clear();
        QCOMPARE(shown(capture.stop()), path);
        // An end by signal is reported as the negative signal number: -9 for SIGKILL.
        QCOMPARE(captured.lines(), QStringList({"INFO Stopping ffmpeg (PID <pid>, poll=-9)...",
                                                "WARNING ffmpeg already exited with code -9"}));
    }

    // Writing "q" to a pipe that nobody reads fails. That failure may not escape from stop() or
    // leave the process behind: it is logged, the process is ended and the path is returned all
    // the same.
    void broken_input_pipe_at_stop() {
        const QString pidfile =
            use_stand_in(OperatingSystem::LINUX, "ffmpeg_closed_stdin", "closed.pid");

        ScreenCapture capture(false, CaptureRoute::FFMPEG, _env);
        const QString path = capture.start();
        // The next wait builds a /proc path from this pid. It stays valid because a process that
        // replaces its program keeps its id.
        QTRY_VERIFY(read_pid(pidfile) > 0);
        // The stand-in closes its input as it turns into "sleep". Waiting for "sleep" itself:
        // the link reads empty for a moment while the shell starts, and a "q" written then
        // still reached an open pipe.
        QTRY_VERIFY(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(read_pid(pidfile)))
                        .endsWith("/sleep"));
        CaptureLog captured;
        QCOMPARE(shown(capture.stop()), path);
        const QStringList lines = captured.lines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("INFO Stopping ffmpeg (PID <pid>, poll=None)..."));
        // The rest of the line is the system's wording for the failed write, so only the beginning
        // is fixed.
        QVERIFY2(lines[1].startsWith("WARNING Error stopping ffmpeg: "), qPrintable(lines[1]));
        // "sleep" never received a "q", so its end is the work of stop() and shows that the error
        // path does not give up on the process.
        QVERIFY(process_gone(read_pid(pidfile)));
        QVERIFY(!capture.is_recording());
    }
};

// The class has Q_OBJECT and is defined in a .cpp file, so its generated moc code is included at
// the end, where the full class is known.
KORVEL_TEST_MAIN(CaptureTest)
#include "test_capture.moc"
