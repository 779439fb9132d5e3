// The Windows Credential Manager adapter, run under Wine: the real CredReadW/CredWriteW/
// CredDeleteW behind the store's interface.

#include "check.h"
#include "tray/service/credential_store.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using korvel::CredentialStore;
using korvel::CredentialStoreError;

namespace {

CredentialStore& store() {
    return korvel::platform_credential_store();
}

// The message of the CredentialStoreError that f throws; fails the case when none is thrown.
template <typename F> std::string store_error_of(F&& f) {
    try {
        f();
    } catch (const CredentialStoreError& e) {
        return e.what();
    }
    wine_check::fail("no CredentialStoreError", __FILE__, __LINE__);
    return {};
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void write_read_overwrite_delete() {
    const std::string service = "korvel-test", user = "api_token";
    store().set(service, user, "first token");
    CHECK(store().get(service, user) == std::optional<std::string>("first token"));
    store().set(service, user, "second");
    CHECK(store().get(service, user) == std::optional<std::string>("second"));
    // Another user name under the same service is another entry.
    store().set(service, "device_id", "abc");
    CHECK(store().get(service, user) == std::optional<std::string>("second"));
    store().remove(service, user);
    CHECK(!store().get(service, user).has_value());
    CHECK(store().get(service, "device_id") == std::optional<std::string>("abc"));
    store().remove(service, "device_id");
}

void missing_entry() {
    CHECK(!store().get("korvel-test", "never-written").has_value());
    const std::string message =
        store_error_of([] { store().remove("korvel-test", "never-written"); });
    CHECK_MSG(contains(message, "no such credential"), message);
}

void empty_and_blank_secrets() {
    // Kept exactly: an empty secret and surrounding blanks come back unchanged.
    for (const std::string& secret : {std::string(), std::string("  spaced \n")}) {
        store().set("korvel-test", "blank", secret);
        CHECK(store().get("korvel-test", "blank") == std::optional<std::string>(secret));
    }
    store().remove("korvel-test", "blank");
}

void non_ascii_names_and_values() {
    const std::string service =
        "k\xc3\xb8rvel \xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";               // kørvel テスト
    const std::string user = "\xc3\xbcser \xce\xbb";                        // üser λ
    const std::string secret = "p\xc3\xa4ss \xe2\x9c\x93 \xf0\x9f\x94\x91"; // päss ✓ 🔑 (surrogates)
    store().set(service, user, secret);
    CHECK(store().get(service, user) == std::optional<std::string>(secret));
    // A name that differs only in one non-ASCII letter is another entry (Windows compares
    // names without regard to case, so the letter differs in more than case).
    CHECK(!store().get(service, "\xc3\xb6ser \xce\xbb").has_value());
    store().remove(service, user);
    CHECK(!store().get(service, user).has_value());
}

void invalid_utf8_names_which_part() {
    const std::string bad = "bad \xff\xfe text";
    struct Row {
        const char* part;
        std::function<void()> call;
    };
    const std::vector<Row> rows = {
        {"service", [&] { store().set(bad, "user", "secret"); }},
        {"user", [&] { store().set("korvel-test", bad, "secret"); }},
        {"secret", [&] { store().set("korvel-test", "user", bad); }},
        {"service", [&] { (void)store().get(bad, "user"); }},
        {"user", [&] { store().remove("korvel-test", bad); }},
    };
    for (const Row& row : rows) {
        const std::string message = store_error_of(row.call);
        CHECK_MSG(contains(message, std::string("The ") + row.part + " is not valid UTF-8"),
                  message);
    }
    CHECK(!store().get("korvel-test", "user").has_value());
}

// Windows keeps at most 5 x 512 bytes; the adapter stores UTF-16, so 1,280 characters of the
// basic plane fit and one more does not. Wine accepts larger blobs, so the adapter's own
// check is what is tested here.
void size_limit() {
    const std::string longest(1280, 't');
    store().set("korvel-test", "long", longest);
    CHECK(store().get("korvel-test", "long") == std::optional<std::string>(longest));
    const std::string message =
        store_error_of([] { store().set("korvel-test", "long", std::string(1281, 'u')); });
    CHECK_MSG(contains(message, "2562 bytes") && contains(message, "2560"), message);
    // The refused write left the earlier value alone.
    CHECK(store().get("korvel-test", "long") == std::optional<std::string>(longest));
    // Characters outside the basic plane take two UTF-16 units each.
    std::string emoji;
    for (int i = 0; i < 641; ++i)
        emoji += "\xf0\x9f\x94\x91";
    CHECK(!store_error_of([&] { store().set("korvel-test", "long", emoji); }).empty());
    store().remove("korvel-test", "long");
}

// The token (main thread) and the device id (upload thread) use the store at the same time.
void two_threads() {
    std::atomic<int> wrong{0};
    auto worker = [&wrong](const std::string& user) {
        for (int i = 0; i < 200; ++i) {
            const std::string value = user + "-" + std::to_string(i);
            store().set("korvel-test", user, value);
            if (store().get("korvel-test", user) != std::optional<std::string>(value))
                ++wrong;
        }
        store().remove("korvel-test", user);
    };
    std::thread a(worker, "api_token"), b(worker, "device_id");
    a.join();
    b.join();
    CHECK(wrong == 0);
    CHECK(!store().get("korvel-test", "api_token").has_value());
    CHECK(!store().get("korvel-test", "device_id").has_value());
}

} // namespace

int main(int argc, char** argv) {
    return wine_check::run_cases(
        {
            {"write_read_overwrite_delete", write_read_overwrite_delete},
            {"missing_entry", missing_entry},
            {"empty_and_blank_secrets", empty_and_blank_secrets},
            {"non_ascii_names_and_values", non_ascii_names_and_values},
            {"invalid_utf8_names_which_part", invalid_utf8_names_which_part},
            {"size_limit", size_limit},
            {"two_threads", two_threads},
        },
        argc, argv);
}
