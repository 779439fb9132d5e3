/*
 * Checks how a device id is found or made, and how a hardware fingerprint is built from an
 * address, a host name, an operating system name and a login name. The fingerprint helpers are
 * mostly fed invented values through Qt Test tables, where a slot ending in _data supplies the
 * rows for the slot of the same name. The device id slots call get_device_id() with an in-memory
 * store swapped in and a file prepared on disk, then look at both places to see where the id ended
 * up. They share the data folder, so it is wiped before each run.
 */
#include "testutil.h"

#include "test_credential_store_support.h"

#include "core/errors.h"
#include "tray/config.h"
#include "tray/service/auth.h"
#include "tray/service/device_id.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

using namespace korvel;
using testutil::FakeStore;
using Mode = testutil::FakeStore::Mode;

// QVariant must know the type before the Mode columns and their QFETCH can use it. The macro has
// to stand at global scope, which is why it is not inside the namespace below.
Q_DECLARE_METATYPE(testutil::FakeStore::Mode)

using testutil::read_file;
using testutil::write_file;

namespace {

// Lower case only, without braces. The third group starts with the version digit 4, and the fourth
// with 8, 9, a or b, the variant bits of a standard random UUID.
const QRegularExpression
    kUuid4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

QString id_file() {
    return KORVEL_DIR() + QStringLiteral("/device_id");
}

// The map key FakeStore uses for the device id. Rows are seeded and results inspected through it,
// so it must match the service and user names that get_device_id() passes.
const std::pair<std::string, std::string> kKey{"korvel", "device_id"};

} // namespace

class DeviceIdTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each slot and again before each data row, so an id file written by
    // one row is not found by the next.
    void init() {
        QDir(KORVEL_DIR()).removeRecursively();
        // One row below puts a plain file where the data folder belongs. removeRecursively() does
        // not delete a plain file, so that case needs its own removal.
        QFile::remove(KORVEL_DIR());
    }

    void fingerprint_of_four_fields_data() {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("digest");
        QTest::newRow("example")
            << "001a2b3c4d5e"
            << "HOST"
            << "Windows"
            << "ann"
            << "001a2b3c4d5e|HOST|Windows|ann"
            << "7bfdfb017112293acf9be5edff84d398eb323a5e202e34cdd86849dd3d5ae610";
        // Bars inside a field are not escaped: four fields here give five pieces between bars.
        QTest::newRow("bar in a host name stays") << "001a2b3c4d5e"
                                                  << "a|b"
                                                  << "Linux"
                                                  << "ann"
                                                  << "001a2b3c4d5e|a|b|Linux|ann"
                                                  << "064d5b500b9e1a09009ad2643a6f5b468bd0051b577f"
                                                     "5542157c8c04557c9472";
        // Pins the encoding that is hashed: the last letter is the two bytes C3 AB in UTF-8, and
        // other bytes would give another digest.
        QTest::newRow("UTF-8 login") << "001a2b3c4d5e"
                                     << "HOST"
                                     << "Windows" << QString::fromUtf8("zo\u00eb")
                                     << QString::fromUtf8("001a2b3c4d5e|HOST|Windows|zo\u00eb")
                                     << "cecfb0c2c0402487b3f551caa371116495fed8811210f85977954b7d3"
                                        "5e6a976";
        // Empty fields keep their separators, so three bars remain after the address.
        QTest::newRow("empty host and os") << "000000000000"
                                           << ""
                                           << ""
                                           << ""
                                           << "000000000000|||"
                                           << "b354965b67234a135973796975702e35e7ccfd5b23af65f83"
                                              "8deca83f5b0cbd2";
    }
    void fingerprint_of_four_fields() {
        QFETCH(QString, mac);
        QFETCH(QString, host);
        QFETCH(QString, os);
        QFETCH(QString, login);
        QFETCH(QString, text);
        QFETCH(QString, digest);
        QCOMPARE(_fingerprint_text(mac, host, os, login), text);
        // Hashes the expected text rather than the joined one, so the digest check does not depend
        // on the joining step.
        QCOMPARE(_fingerprint_of(text), digest);
    }

    void hardware_address_is_twelve_padded_digits_data() {
        QTest::addColumn<quint64>("address");
        QTest::addColumn<QString>("field");
        // The number has ten hex digits, so two zeros are added in front.
        QTest::newRow("padded") << quint64(0x1a2b3c4d5e) << "001a2b3c4d5e";
        QTest::newRow("zero") << quint64(0) << "000000000000";
        QTest::newRow("lower case") << quint64(0xABCDEF012345) << "abcdef012345";
        QTest::newRow("all ones") << quint64(0xffffffffffff) << "ffffffffffff";
    }
    void hardware_address_is_twelve_padded_digits() {
        QFETCH(quint64, address);
        QFETCH(QString, field);
        QCOMPARE(_format_hardware_address(address), field);
    }

    void interface_choice_data() {
        // Each interface: "address,loopback?,up?".
        QTest::addColumn<QStringList>("interfaces");
        QTest::addColumn<QString>("chosen"); // empty: none
        QTest::newRow("loopback only") << QStringList{"00:00:00:00:00:00,lo,up"} << "";
        // The 0x02 bit of the first octet marks a locally assigned address. 7E has it and 00 does
        // not, so the second interface wins even though it is down.
        QTest::newRow("real card beats an earlier virtual one that is up")
            << QStringList{"7E:D5:E7:3D:67:36,,up", "00:1A:2B:3C:4D:5E,,down"} << "001a2b3c4d5e";
        // Neither address is locally assigned, so list order decides and being up does not matter.
        QTest::newRow("first of two real cards")
            << QStringList{"00:11:22:33:44:55,,down", "00:1A:2B:3C:4D:5E,,up"} << "001122334455";
        // Both candidates besides loopback are locally assigned (7E and 02), and only then does
        // being up decide, ahead of list order.
        QTest::newRow("container: the interface that is up")
            << QStringList{"00:00:00:00:00:00,lo,up", "7E:D5:E7:3D:67:36,,down",
                           "02:FC:00:00:00:01,,up"}
            << "02fc00000001";
        QTest::newRow("only an idle virtual one")
            << QStringList{"7e:d5:e7:3d:67:36,,down"} << "7ed5e73d6736";
        // In order: all zero, an odd first octet (01, the multicast bit), twenty octets, four
        // octets, and no text. Being up rescues none of them.
        QTest::newRow("zero, multicast, non-Ethernet and empty skipped")
            << QStringList{"00:00:00:00:00:00,,up", "01:00:5E:00:00:01,,up",
                           "80:00:02:08:FE:80:00:00:00:00:00:00:00:02:C9:03:00:0A:0B:0C,,up",
                           "00:1A:2B:3C,,up", ",,up"}
            << "";
    }
    void interface_choice() {
        QFETCH(QStringList, interfaces);
        QFETCH(QString, chosen);
        std::vector<InterfaceFacts> facts;
        for (const QString& i : interfaces) {
            // Empty parts are kept by split(), so "7E:D5:E7:3D:67:36,,up" still gives three parts
            // and parts[2] exists. A new row needs both commas.
            const QStringList parts = i.split(QLatin1Char(','));
            facts.push_back({parts[0], parts[1] == "lo", parts[2] == "up"});
        }
        const std::optional<std::uint64_t> address = _choose_hardware_address(facts);
        // No choice is compared as empty text, which keeps it apart from address zero, formatted
        // as twelve zeros.
        QCOMPARE(address ? _format_hardware_address(*address) : QString(), chosen);
    }

    void random_address_is_a_multicast_48_bit_number() {
        const std::uint64_t first = _random_hardware_address();
        const std::uint64_t second = _random_hardware_address();
        for (std::uint64_t a : {first, second}) {
            QVERIFY(a < (1ULL << 48));
            // The first octet fills bits 40 to 47, so bit 40 is its multicast bit. A network
            // card's own address leaves it clear, so a random one cannot be mistaken for it.
            QVERIFY(a & (1ULL << 40)); // lowest bit of the first octet
        }
        QVERIFY(first != second); // a new run draws a new one
    }

    // The value depends on the machine, so only its form and its stability are checked. The
    // fingerprint test below relies on that stability, as it asks for the address separately.
    void hardware_address_is_fixed_for_the_run() {
        const QString first = _get_mac_address();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(first).hasMatch());
        QCOMPARE(_get_mac_address(), first);
    }

    void login_name_order_data() {
        QTest::addColumn<QVariantMap>("env");
        // Three cases: an invalid value means no lookup function is passed, an empty text means
        // the lookup finds no entry, and other text is the name found.
        QTest::addColumn<QVariant>("database"); // invalid: no user database (Windows)
        QTest::addColumn<QString>("login");     // empty: a failure
        const QVariant none;
        QTest::newRow("LOGNAME first")
            << QVariantMap{{"LOGNAME", "ann"}, {"USER", "bob"}, {"LNAME", "cy"}, {"USERNAME", "di"}}
            << QVariant("root") << "ann";
        QTest::newRow("empty values skipped")
            << QVariantMap{{"LOGNAME", ""}, {"USER", "bob"}} << QVariant("root") << "bob";
        QTest::newRow("LNAME before USERNAME")
            << QVariantMap{{"LNAME", "cy"}, {"USERNAME", "di"}} << none << "cy";
        QTest::newRow("USERNAME last") << QVariantMap{{"USERNAME", "di"}} << none << "di";
        // A variable that is set but empty does not stop the search, which goes on to the user
        // database.
        QTest::newRow("user database") << QVariantMap{{"USER", ""}} << QVariant("root") << "root";
        QTest::newRow("no entry in the user database") << QVariantMap{} << QVariant("") << "";
        QTest::newRow("Windows without variables") << QVariantMap{} << none << "";
    }
    void login_name_order() {
        QFETCH(QVariantMap, env);
        QFETCH(QVariant, database);
        QFETCH(QString, login);
        // Replaces the process environment, so the variables of whoever runs the tests have no
        // effect. Unset gives nullopt and set but empty gives an empty text, as the rows need
        // both.
        const EnvLookup lookup = [&](const char* name) -> std::optional<QString> {
            const auto it = env.find(QString::fromLatin1(name));
            return it == env.end() ? std::nullopt : std::optional<QString>(it->toString());
        };
        // Stays empty when there is no database. Calling an empty std::function throws
        // std::bad_function_call, so _login_name() has to test it first.
        std::function<std::optional<QString>()> users;
        if (database.isValid())
            users = [&]() -> std::optional<QString> {
                const QString name = database.toString();
                return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
            };
        if (login.isEmpty()) {
            try {
                _login_name(lookup, users);
                QFAIL("no login name must be a failure");
            } catch (const Error& e) {
                QVERIFY2(e.text().contains(QStringLiteral("login name")), e.what());
            }
        } else {
            QCOMPARE(_login_name(lookup, users), login);
        }
    }

    void fingerprint_of_this_machine() {
        // LOGNAME is consulted first, so the login part is known whichever account runs the test.
        qputenv("LOGNAME", "ann");
        QCOMPARE(_os_name(), QStringLiteral("Linux"));
        const QString expected =
            _fingerprint_of(_get_mac_address() + '|' + QSysInfo::machineHostName() + "|Linux|ann");
        QCOMPARE(get_hardware_fingerprint(), expected);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(expected).hasMatch());
        qunsetenv("LOGNAME");
    }

    void device_id_store_then_file_data() {
        QTest::addColumn<Mode>("get_mode");
        QTest::addColumn<Mode>("set_mode");
        QTest::addColumn<QVariant>("stored"); // invalid: no entry
        QTest::addColumn<QVariant>("file");   // invalid: no file
        QTest::addColumn<QString>("id");      // "new": a fresh version-4 UUID
        QTest::addColumn<QString>("kept_in"); // "store", "file" or "" (already where it was)
        const QVariant none;
        // The trailing space must survive: a stored id is returned as it is, while an id from the
        // file is trimmed.
        QTest::newRow("stored id used exactly, file ignored")
            << Mode::Works << Mode::Works << QVariant("stored-id ") << QVariant("file-id")
            << "stored-id "
            << "";
        QTest::newRow("empty store: new id stored, no file")
            << Mode::Works << Mode::Works << none << none << "new"
            << "store";
        QTest::newRow("empty value counts as none")
            << Mode::Works << Mode::Works << QVariant("") << none << "new"
            << "store";
        QTest::newRow("store unavailable, no file: new id in the file")
            << Mode::StoreError << Mode::StoreError << none << none << "new"
            << "file";
        // OtherError throws a plain std::runtime_error, not a CredentialStoreError. The new id
        // goes to the file although a write to the store would work.
        QTest::newRow("store breaks oddly: the file all the same")
            << Mode::OtherError << Mode::Works << none << none << "new"
            << "file";
        // The read finds nothing, a new id is made, and the store refuses it. The file's id is
        // then returned without its line end, and the file keeps its bytes.
        QTest::newRow("store refuses the write: that id is dropped for the file's")
            << Mode::Works << Mode::StoreError << none << QVariant("file-id\n") << "file-id"
            << "";
        QTest::newRow("file id trimmed")
            << Mode::StoreError << Mode::Works << none << QVariant("  abc-id \r\n") << "abc-id"
            << "";
        QTest::newRow("empty file replaced")
            << Mode::StoreError << Mode::Works << none << QVariant("") << "new"
            << "file";
        QTest::newRow("white space file replaced")
            << Mode::StoreError << Mode::Works << none << QVariant(" \n\t ") << "new"
            << "file";
    }
    void device_id_store_then_file() {
        QFETCH(Mode, get_mode);
        QFETCH(Mode, set_mode);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, file);
        QFETCH(QString, id);
        QFETCH(QString, kept_in);
        FakeStore store;
        store.get_mode = get_mode;
        store.set_mode = set_mode;
        if (stored.isValid())
            store.entries[kKey] = stored.toString().toStdString();
        if (file.isValid())
            write_file(id_file(), file.toString().toUtf8());
        // Taken before the first call, so rows with an empty kept_in can show that the file was
        // not rewritten, not even to drop white space.
        const QByteArray file_before = read_file(id_file());
        // Declared after the store so that it is destroyed first, and the swapped-in pointer never
        // outlives the store.
        testutil::StoreSwap swap(&store);
        testutil::LogCapture log;

        const QString got = get_device_id();
        if (id == "new")
            QVERIFY2(kUuid4.match(got).hasMatch(), qPrintable(got));
        else
            QCOMPARE(got, id);
        if (kept_in == "store") {
            QCOMPARE(QString::fromStdString(store.entries[kKey]), got);
            QVERIFY(!QFile::exists(id_file()));
        } else if (kept_in == "file") {
            QCOMPARE(read_file(id_file()), got.toUtf8()); // no line end
        } else {
            QCOMPARE(read_file(id_file()), file_before);
        }
        if (set_mode == Mode::StoreError && get_mode == Mode::Works)
            QVERIFY(!store.entries.count(kKey));
        // Where the store refuses writes, this call goes through the refusal again and must still
        // arrive at the same id.
        QCOMPARE(get_device_id(), got); // the next upload sends the same id
        // Falling back to the file is silent here, unlike for the token, where storing it in the
        // file logs a warning.
        QVERIFY2(log.lines().isEmpty(), qPrintable(log.lines().join('\n')));
    }

    void device_id_file_failures_reach_the_caller_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::newRow("not UTF-8") << "bad-utf8"
                                   << "not valid UTF-8";
        QTest::newRow("data folder is a file") << "folder-blocked"
                                               << "cannot create the folder";
        QTest::newRow("id path is a folder") << "id-is-folder"
                                             << "Cannot read";
    }
    // With the store failing throughout, the file is the only source left. A file that cannot be
    // read or created must raise an Error, not yield a fresh id that would be lost.
    void device_id_file_failures_reach_the_caller() {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        if (setup == "bad-utf8")
            write_file(id_file(), QByteArray("\xff\xfe\x80id"));
        else if (setup == "folder-blocked")
            write_file(KORVEL_DIR(), "x");
        else
            QVERIFY(QDir().mkpath(id_file()));
        FakeStore store;
        store.fail_all(Mode::StoreError);
        testutil::StoreSwap swap(&store);
        try {
            const QString id = get_device_id();
            QFAIL(qPrintable("expected a failure, got " + id));
        } catch (const Error& e) {
            QVERIFY2(e.text().contains(message), e.what());
        }
    }

    void store_usable_again_after_the_file_served() {
        FakeStore store;
        testutil::StoreSwap swap(&store);
        store.fail_all(Mode::StoreError);
        const QString from_file = get_device_id();
        QCOMPARE(read_file(id_file()), from_file.toUtf8());

        store.fail_all(Mode::Works);
        // The working store is asked first and is empty, so it gets a new id. The file's id is not
        // copied over, and the device id therefore changes at this point.
        const QString from_store = get_device_id();
        QVERIFY(kUuid4.match(from_store).hasMatch());
        QVERIFY(from_store != from_file);
        QCOMPARE(QString::fromStdString(store.entries[kKey]), from_store);
        QCOMPARE(get_device_id(), from_store);
        QCOMPARE(read_file(id_file()), from_file.toUtf8()); // left alone, no longer used
    }
};

KORVEL_TEST_MAIN(DeviceIdTest)

#include "test_device_id.moc"
