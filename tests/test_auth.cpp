/*
 * Exercises token lookup, storage and removal and the opening of the sign-in page, with a fake
 * credential store swapped in for the real one and the token file under KORVEL_DIR(). A test
 * prepares the store's entries or the file, picks how the store behaves, calls the auth functions,
 * then compares the result, what is left in both places and the exact log lines. The store comes
 * first and the file is the fallback, so most cases differ in what the store holds or how it
 * fails. The store, its swap and the log capture are locals of each test, and the folder is wiped
 * before each one, so cases share no token.
 */
#include "testutil.h"

#include "test_credential_store_support.h"

#include "core/errors.h"
#include "tray/config.h"
#include "tray/service/auth.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <QUrlQuery>

#include <sys/stat.h>

using namespace korvel;
using testutil::FakeStore;
using Mode = testutil::FakeStore::Mode;

// Lets the enum travel through the QVariant cells of the data tables. The macro specialises a Qt
// template, so it has to stand outside any namespace.
Q_DECLARE_METATYPE(testutil::FakeStore::Mode)

using testutil::read_file;
using testutil::write_file;

namespace {

// Tests store and look up the token under this pair, so they also pin the key that get_token,
// set_token and clear_token use.
const std::pair<std::string, std::string> kKey{"korvel", "api_token"};
const char* const kFolder = "<folder>"; // a file place taken by a folder

QString token_file() {
    return KORVEL_DIR() + QStringLiteral("/token");
}

// Gives the permission bits with setuid, setgid and sticky, without the file type. A failed stat
// gives 0, so a missing file can't pass for 0600.
mode_t mode_of(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. Q_OBJECT in a .cpp file needs the moc output included at the end.
class AuthTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test and every data row. The second removal is for a plain file at the
    // folder's path, which set_token_failures_reach_the_caller leaves behind.
    void init() {
        QDir(KORVEL_DIR()).removeRecursively();
        QFile::remove(KORVEL_DIR());
    }

    void get_token_store_then_file_data() {
        QTest::addColumn<Mode>("get_mode");
        QTest::addColumn<QVariant>("stored"); // invalid: no entry
        QTest::addColumn<QVariant>("file");   // invalid: no file
        QTest::addColumn<QVariant>("token");  // invalid: no token
        QTest::addColumn<QStringList>("log");
        // An invalid QVariant means absence, which stays distinct from a valid one holding an
        // empty string.
        const QVariant none;
        QTest::newRow("store token kept with its trailing space")
            << Mode::Works << QVariant("tok ") << none << QVariant("tok ") << QStringList();
        QTest::newRow("store token wins over the file")
            << Mode::Works << QVariant("stok") << QVariant("ftok") << QVariant("stok")
            << QStringList();
        // File text is trimmed at both ends, here and in the next row, while a store token is
        // returned as it stands.
        QTest::newRow("store empty, file token without its line end")
            << Mode::Works << none << QVariant("ftok\n") << QVariant("ftok") << QStringList();
        QTest::newRow("empty value in the store: the file")
            << Mode::Works << QVariant("") << QVariant(" ftok") << QVariant("ftok")
            << QStringList();
        // Trimming leaves nothing, and that must count as no token, not as an empty one.
        QTest::newRow("file of white space")
            << Mode::Works << none << QVariant(" \r\n\t") << none << QStringList();
        QTest::newRow("store unusable, no file: silence")
            << Mode::StoreError << none << none << none << QStringList();
        QTest::newRow("store unusable, file")
            << Mode::StoreError << none << QVariant("ftok") << QVariant("ftok") << QStringList();
        // The entry is there but can't be read, so the expected token is the file's. Unlike
        // StoreError, this failure leaves a log line.
        QTest::newRow("unexpected store failure logged, then the file")
            << Mode::OtherError << QVariant("stok") << QVariant("ftok") << QVariant("ftok")
            << QStringList{"tray.auth DEBUG: Unexpected error reading keychain: unexpected "
                           "breakage"};
        // The byte 0xff never occurs in UTF-8. The result must be no token, not one with
        // replacement characters.
        QTest::newRow("file not UTF-8")
            << Mode::StoreError << none << QVariant(QByteArray("\xff\xfetok")) << none
            << QStringList();
        QTest::newRow("file place taken by a folder")
            << Mode::StoreError << none << QVariant(kFolder) << none << QStringList();
    }
    void get_token_store_then_file() {
        QFETCH(Mode, get_mode);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, file);
        QFETCH(QVariant, token);
        QFETCH(QStringList, log);
        FakeStore store;
        store.get_mode = get_mode;
        if (stored.isValid())
            store.entries[kKey] = stored.toString().toStdString();
        if (file.toString() == kFolder)
            QVERIFY(QDir().mkpath(token_file()));
        else if (file.isValid())
            write_file(token_file(), file.toByteArray());
        // Declared after the store, so it is destroyed before the object it was given a pointer
        // to.
        testutil::StoreSwap swap(&store);
        testutil::LogCapture capture;

        const std::optional<QString> got = get_token();
        // Compared before the value, so that an empty token can't pass for a missing one.
        QCOMPARE(got.has_value(), token.isValid());
        if (got)
            QCOMPARE(*got, token.toString());
        QCOMPARE(is_authenticated(), token.isValid());
        // Each call asks again: is_authenticated repeats get_token's lines.
        QStringList expected;
        for (const QString& line : log)
            expected << line;
        // In the OtherError row one line becomes two, from get_token and from is_authenticated;
        // for the other rows the list stays empty.
        expected << expected;
        QCOMPARE(capture.lines(), expected);
    }

    // Another process (`dalvo --sign-in`, the user editing the file) changes the token while
    // this one runs: every call sees the token as it is now.
    void token_changed_by_another_process_is_read_at_the_next_call_data() {
        QTest::addColumn<Mode>("store_mode");
        QTest::addColumn<QByteArrayList>("steps"); // each: "file:TEXT", "store:TEXT", "store:"
        QTest::addColumn<QStringList>("tokens");   // what get_token gives after each step
        QTest::newRow("file replaced, emptied, replaced")
            << Mode::StoreError << QByteArrayList{"file:tok123", "file: \n\t", "file:tok456"}
            << QStringList{"tok123", "", "tok456"};
        QTest::newRow("signed in elsewhere: the keyring's new token")
            << Mode::Works << QByteArrayList{"store:stok1", "store:stok2"}
            << QStringList{"stok1", "stok2"};
        // The file is written once and never touched again, so its token shows through as soon as
        // the store's entry is erased.
        QTest::newRow("keyring emptied: the file again")
            << Mode::Works << QByteArrayList{"file:ftok", "store:stok", "store:"}
            << QStringList{"ftok", "stok", "ftok"};
    }
    void token_changed_by_another_process_is_read_at_the_next_call() {
        QFETCH(Mode, store_mode);
        QFETCH(QByteArrayList, steps);
        QFETCH(QStringList, tokens);
        // One store and one swap serve all steps, so a token remembered from an earlier step would
        // show up as a wrong result.
        FakeStore store;
        store.fail_all(store_mode);
        testutil::StoreSwap swap(&store);
        for (qsizetype i = 0; i < steps.size(); ++i) {
            // Cuts at the first colon: "file:tok123" gives "tok123", and "store:" gives an empty
            // value, which erases the entry below.
            const QByteArray value = steps[i].mid(steps[i].indexOf(':') + 1);
            if (steps[i].startsWith("file:"))
                write_file(token_file(), value);
            else if (value.isEmpty())
                store.entries.erase(kKey);
            else
                store.entries[kKey] = value.toStdString();
            const std::optional<QString> got = get_token();
            // A missing token becomes an empty string here, which is how the tokens column writes
            // it.
            QCOMPARE(got.value_or(QString()), tokens[i]);
            QCOMPARE(is_authenticated(), !tokens[i].isEmpty());
        }
    }

    // A keyring that locks, or stops answering, costs only the calls made meanwhile.
    void keyring_locked_for_a_while() {
        FakeStore store;
        store.entries[kKey] = "stok";
        testutil::StoreSwap swap(&store);
        QCOMPARE(get_token(), std::optional<QString>(QStringLiteral("stok")));
        store.fail_all(Mode::StoreError);
        // No file exists in this test, so a failing store leaves nothing to fall back on.
        QCOMPARE(get_token(), std::nullopt);
        // The entry was never touched, so the token must return without a new set_token.
        store.fail_all(Mode::Works);
        QCOMPARE(get_token(), std::optional<QString>(QStringLiteral("stok")));
    }

    void set_token_with_a_working_store_leaves_the_file() {
        FakeStore store;
        testutil::StoreSwap swap(&store);
        write_file(token_file(), "old-token");
        testutil::LogCapture capture;
        set_token(QStringLiteral("new-token"));
        QCOMPARE(store.entries[kKey], std::string("new-token"));
        // The file's older token is only shadowed: get_token below finds the store's entry first.
        QCOMPARE(read_file(token_file()), QByteArray("old-token"));
        QCOMPARE(get_token(), std::optional<QString>(QStringLiteral("new-token")));
        QVERIFY(capture.lines().isEmpty());
    }

    void set_token_falls_back_to_an_owner_only_file_data() {
        QTest::addColumn<QVariant>("existing"); // invalid: no file yet
        QTest::newRow("new file") << QVariant();
        QTest::newRow("readable older file with a longer token")
            << QVariant(QByteArray("an-older-and-longer-token\n"));
    }
    void set_token_falls_back_to_an_owner_only_file() {
        QFETCH(QVariant, existing);
        if (existing.isValid()) {
            write_file(token_file(), existing.toByteArray());
            // Sets the mode to 0604, so set_token has to tighten a file that already exists as
            // well as create a new one privately.
            QVERIFY(QFile::setPermissions(token_file(), QFileDevice::ReadOwner |
                                                            QFileDevice::WriteOwner |
                                                            QFileDevice::ReadOther));
        }
        FakeStore store;
        store.fail_all(Mode::StoreError);
        testutil::StoreSwap swap(&store);
        testutil::LogCapture capture;
        // Under a umask of 077 even a file created with 0666 would come out as 0600 and hide a
        // missing restriction. The old mask is put back before the first check, because a failing
        // check returns at once.
        const mode_t old_mask = ::umask(0); // the mode must not depend on the umask
        const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm4ifQ.c2ln");
        set_token(token);
        ::umask(old_mask);

        QCOMPARE(mode_of(token_file()), mode_t(0600));
        QCOMPARE(read_file(token_file()), token.toUtf8());
        QCOMPARE(capture.lines(),
                 QStringList{"tray.auth WARNING: Stored token in file fallback: " + token_file()});
        // The store still fails, so this reads the token back from the file.
        QCOMPARE(get_token(), std::optional<QString>(token));
    }

    void set_token_failures_reach_the_caller() {
        FakeStore store;
        testutil::StoreSwap swap(&store);
        testutil::LogCapture capture;

        // Only StoreError leads to the file fallback; another exception passes through and no file
        // is written.
        store.set_mode = Mode::OtherError;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, set_token(QStringLiteral("t1")));
        QVERIFY(!QFile::exists(token_file()));

        store.set_mode = Mode::StoreError;
        // A plain file at this path keeps the folder from being created, so the store and the
        // fallback both fail.
        write_file(KORVEL_DIR(), "a file where the folder belongs");
        QVERIFY_THROWS_EXCEPTION(Error, set_token(QStringLiteral("t2")));
        QVERIFY(capture.lines().isEmpty()); // the warning comes only once the file holds it
    }

    void clear_token_store_and_file_data() {
        QTest::addColumn<Mode>("remove_mode");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("throws");
        QTest::newRow("entry and file") << Mode::Works << true << true << false;
        QTest::newRow("store refuses, file still goes")
            << Mode::StoreError << true << true << false;
        QTest::newRow("absent entry, file goes") << Mode::Works << false << true << false;
        QTest::newRow("neither exists") << Mode::Works << false << false << false;
        QTest::newRow("unexpected store failure keeps the file")
            << Mode::OtherError << true << true << true;
    }
    void clear_token_store_and_file() {
        QFETCH(Mode, remove_mode);
        QFETCH(bool, stored);
        QFETCH(bool, file);
        QFETCH(bool, throws);
        FakeStore store;
        store.remove_mode = remove_mode;
        if (stored)
            store.entries[kKey] = "stok";
        if (file)
            write_file(token_file(), "ftok");
        testutil::StoreSwap swap(&store);
        testutil::LogCapture capture;
        if (throws) {
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, clear_token());
            // The store is asked first, and its unexpected failure ends the call before the file
            // is deleted.
            QVERIFY(QFile::exists(token_file()));
        } else {
            clear_token();
            // A StoreError is swallowed, so the entry outlives a call that returns normally;
            // otherwise no entry may remain.
            QCOMPARE(bool(store.entries.count(kKey)), remove_mode == Mode::StoreError && stored);
            QVERIFY(!QFile::exists(token_file()));
        }
        QVERIFY(capture.lines().isEmpty());
    }

    // The page opens with a loopback redirect and a fresh state; asked again while that
    // sign-in runs, the same page opens again.
    void open_signup_asks_the_desktop_for_the_sign_in_page() {
        testutil::UrlReceiver receiver(QStringLiteral("https"));
        testutil::LogCapture capture;
        open_signup();
        open_signup();
        QCOMPARE(receiver.opened.size(), 2);
        // Whole URLs are compared, so the second call must reuse the first one's port and state.
        QCOMPARE(receiver.opened[1], receiver.opened[0]);
        const QUrl url = receiver.opened[0];
        QCOMPARE(url.adjusted(QUrl::RemoveQuery), QUrl(SIGNUP_URL()));
        const QUrlQuery query(url);
        // The redirect is itself a URL inside a query value, so its percent-encoding has to be
        // undone before it is parsed.
        const QUrl redirect(
            query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QCOMPARE(redirect.scheme(), QStringLiteral("http"));
        QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
        // QUrl gives -1 when no port is named, so the redirect must carry an explicit one.
        QVERIFY(redirect.port() > 0);
        QCOMPARE(redirect.path(), QStringLiteral("/callback"));
        QVERIFY(query.queryItemValue(QStringLiteral("state")).size() >= 40);
        QVERIFY(capture.lines().isEmpty());
    }

    void open_signup_failure_is_only_logged() {
        // The offscreen platform has no URL opener, so the desktop refuses.
        testutil::LogCapture capture;
        open_signup();
        // Other components may log about the refused URL too, so only this category's lines are
        // counted.
        const QStringList ours = capture.lines().filter(QStringLiteral("tray.auth"));
        QCOMPARE(ours.size(), 1);
        // Only the start is compared, up to the page's base address, because the rest of the line
        // can vary.
        QVERIFY2(ours[0].startsWith("tray.auth ERROR: Failed to open signup URL: " + SIGNUP_URL()),
                 qPrintable(ours[0]));
    }
};

KORVEL_TEST_MAIN(AuthTest)

#include "test_auth.moc"
