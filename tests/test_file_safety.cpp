// The files of the data folder against a full disk, planted links and wide modes: the IPC file,
// the Markdown fallback, the token file and the device id file.
#include "testutil.h"

#include "test_credential_store_support.h"

#include "core/errors.h"
#include "core/ipc.h"
#include "tray/config.h"
#include "tray/service/auth.h"
#include "tray/service/device_id.h"
#include "tray/ui/clipboard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <csignal>
#include <cstring>

using namespace korvel;
using testutil::FakeStore;
using testutil::read_file;
using testutil::write_file;

namespace {

mode_t mode_of(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool is_link(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

QString data_file(const QString& name) {
    return KORVEL_DIR() + QLatin1Char('/') + name;
}

// The file each kind writes, and the temporary file it goes through.
QString target_of(const QString& kind) {
    if (kind == "ipc")
        return IPC_PATH();
    if (kind == "markdown")
        return FALLBACK_PATH();
    return data_file(kind); // "token", "device_id"
}
QString temporary_of(const QString& kind) {
    return kind == "ipc" ? data_file(QStringLiteral("last_diagnosis.tmp"))
                         : target_of(kind) + QStringLiteral(".tmp");
}

// A record whose IPC text and Markdown are about `bytes` long.
DiagnosisResponse record_of(qsizetype bytes) {
    DiagnosisResponse record = DiagnosisResponse::object();
    record["summary"] = std::string(static_cast<std::size_t>(bytes), 's');
    return record;
}

// Writes through the real operation of `kind`; the text of its failure, or "" on success.
QString write_as(const QString& kind, qsizetype bytes) {
    FakeStore store;
    store.fail_all(FakeStore::Mode::StoreError); // token and device id go to their files
    testutil::StoreSwap swap(&store);
    const ClipboardWriter previous = set_clipboard_writer([](const QString&) { return false; });
    QString failure;
    try {
        if (kind == "ipc")
            write_diagnosis(record_of(bytes));
        else if (kind == "markdown")
            copy_diagnosis(record_of(bytes));
        else if (kind == "token")
            set_token(QString(bytes, QLatin1Char('t')));
        else
            get_device_id();
    } catch (const std::exception& e) {
        failure = error_text(e);
        if (failure.isEmpty())
            failure = QStringLiteral("<empty failure text>");
    }
    set_clipboard_writer(previous);
    return failure;
}

// What each kind leaves as its previous file. The device id is written only when its file
// holds no id, so its "previous" file is blank.
QByteArray previous_of(const QString& kind) {
    return kind == "device_id" ? QByteArray("   ") : QByteArray("previous ") + kind.toUtf8();
}

} // namespace

class FileSafetyTest : public QObject {
    Q_OBJECT

    bool _mounted = false;

    void clear() {
        if (_mounted) {
            ::umount2(QFile::encodeName(KORVEL_DIR()).constData(), MNT_DETACH);
            _mounted = false;
        }
        QDir(KORVEL_DIR()).removeRecursively();
        QFile::remove(KORVEL_DIR());
    }

private slots:
    void initTestCase() {
        // A write past RLIMIT_FSIZE raises SIGXFSZ, which would end the process instead of
        // failing the write.
        std::signal(SIGXFSZ, SIG_IGN);
    }
    void init() { clear(); }
    void cleanup() { clear(); }

    void full_disk_keeps_the_previous_file_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qsizetype>("free");  // bytes left on the disk
        QTest::addColumn<qsizetype>("bytes"); // what the new content is about
        QTest::newRow("IPC file, 30 KB into 12 KiB")
            << "ipc" << qsizetype(12288) << qsizetype(30000);
        QTest::newRow("Markdown fallback, 30 KB into 12 KiB")
            << "markdown" << qsizetype(12288) << qsizetype(30000);
        QTest::newRow("token, 30 KB into 12 KiB")
            << "token" << qsizetype(12288) << qsizetype(30000);
        QTest::newRow("device id, disk full") << "device_id" << qsizetype(0) << qsizetype(36);
    }
    void full_disk_keeps_the_previous_file() {
        QFETCH(QString, kind);
        QFETCH(qsizetype, free);
        QFETCH(qsizetype, bytes);
        QVERIFY(QDir().mkpath(KORVEL_DIR()));
        const QByteArray dir = QFile::encodeName(KORVEL_DIR());
        // A small disk of its own; where mounting is refused, a file size limit cuts the write
        // short the same way.
        _mounted = ::mount("tmpfs", dir.constData(), "tmpfs", 0, "size=256k,mode=0700") == 0;
        write_file(target_of(kind), previous_of(kind));
        QString reason;
        rlimit old_limit{};
        if (_mounted) {
            struct statvfs fs {};
            QVERIFY(::statvfs(dir.constData(), &fs) == 0);
            const qsizetype available = qsizetype(fs.f_bavail) * qsizetype(fs.f_frsize);
            write_file(data_file(QStringLiteral("filler")), QByteArray(available - free, 'f'));
            reason = QString::fromLocal8Bit(std::strerror(ENOSPC));
        } else {
            QVERIFY(::getrlimit(RLIMIT_FSIZE, &old_limit) == 0);
            rlimit limit = old_limit;
            limit.rlim_cur = rlim_t(free);
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
            reason = QString::fromLocal8Bit(std::strerror(EFBIG));
        }

        const QString failure = write_as(kind, bytes);
        if (!_mounted)
            ::setrlimit(RLIMIT_FSIZE, &old_limit);

        QVERIFY2(failure.contains(reason), qPrintable(failure));
        QVERIFY2(failure.contains(temporary_of(kind)), qPrintable(failure));
        QCOMPARE(read_file(target_of(kind)), previous_of(kind));
        QVERIFY(!QFile::exists(temporary_of(kind)));
    }

    void links_are_replaced_never_followed_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("at_temporary"); // the link sits at the temporary file's name
        for (const char* kind : {"ipc", "markdown", "token", "device_id"}) {
            QTest::addRow("%s, link at the file", kind) << kind << false;
            QTest::addRow("%s, link at the temporary file", kind) << kind << true;
        }
    }
    void links_are_replaced_never_followed() {
        QFETCH(QString, kind);
        QFETCH(bool, at_temporary);
        const QString victim = testutil::home() + QStringLiteral("/victim");
        // Blank, so that the device id is written, not read, through a link at its file.
        write_file(victim, " \n");
        QVERIFY(QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadOther));
        const mode_t victim_mode = mode_of(victim);
        QVERIFY(QDir().mkpath(KORVEL_DIR()));
        const QString link = at_temporary ? temporary_of(kind) : target_of(kind);
        QVERIFY(QFile::link(victim, link));

        const QString failure = write_as(kind, 100);

        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(read_file(victim), QByteArray(" \n"));
        QCOMPARE(mode_of(victim), victim_mode);
        QVERIFY(!is_link(target_of(kind)));
        QVERIFY(QFileInfo(target_of(kind)).isFile());
        QVERIFY(!read_file(target_of(kind)).isEmpty());
        QCOMPARE(mode_of(target_of(kind)), mode_t(0600));
        QVERIFY(!QFile::exists(temporary_of(kind)) && !is_link(temporary_of(kind)));
    }

    void wide_modes_are_narrowed_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("IPC file") << "ipc";
        QTest::newRow("Markdown fallback") << "markdown";
        QTest::newRow("token") << "token";
        QTest::newRow("device id, read and kept") << "device_id";
    }
    void wide_modes_are_narrowed() {
        QFETCH(QString, kind);
        const mode_t old_mask = ::umask(022);
        QVERIFY(QDir().mkpath(KORVEL_DIR())); // 0755, as an older version left it
        // A device id that is read back is kept, not rewritten: its mode is narrowed in place.
        write_file(target_of(kind),
                   kind == "device_id" ? "0b5c3a52-9a43-4f0e-8d5c-2f8f0e9b7a61" : "previous");
        QCOMPARE(mode_of(target_of(kind)), mode_t(0644));

        const QString failure = write_as(kind, 100);
        ::umask(old_mask);

        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        if (kind != "device_id")
            QCOMPARE(mode_of(KORVEL_DIR()), mode_t(0700));
        QCOMPARE(mode_of(target_of(kind)), mode_t(0600));
    }

    void new_data_folder_is_owner_only() {
        const mode_t old_mask = ::umask(0);
        const QString failure = write_as(QStringLiteral("ipc"), 10);
        ::umask(old_mask);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(mode_of(KORVEL_DIR()), mode_t(0700));
        QCOMPARE(mode_of(IPC_PATH()), mode_t(0600));
    }

    void record_too_large_for_the_ipc_file_is_refused() {
        write_diagnosis(record_of(10));
        const QByteArray previous = read_file(IPC_PATH());
        // 500 levels deep with many small elements: each element's line carries ~1,000 blanks
        // of indent, so a 320 KB record would take ~160 MB of text.
        DiagnosisResponse record = DiagnosisResponse::object();
        DiagnosisResponse* at = &record["deep"];
        for (int level = 0; level < 500; ++level) {
            at->push_back(DiagnosisResponse::array());
            at = &at->back();
        }
        for (int i = 0; i < 160000; ++i)
            at->push_back(0);

        QString failure;
        try {
            write_diagnosis(record);
        } catch (const TextTooLarge& e) {
            failure = e.text();
        }
        QCOMPARE(failure, QStringLiteral("it is too large"));
        QCOMPARE(read_file(IPC_PATH()), previous);
        QVERIFY(!QFile::exists(temporary_of(QStringLiteral("ipc"))));
    }
};

KORVEL_TEST_MAIN(FileSafetyTest)
#include "test_file_safety.moc"
