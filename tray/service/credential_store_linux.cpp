// The Secret Service (GNOME Keyring, KWallet and others) through libsecret's synchronous calls.

#include "tray/service/credential_store.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace korvel {

namespace {

// Items are found by their attributes alone, so entries written by other tools
// (for example `secret-tool store service korvel username api_token`) are found too.
const SecretSchema kSchema = {
    "app.korvel.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

[[noreturn]] void fail(const char* what, GError* raw) {
    const ErrorPtr error(raw);
    throw CredentialStoreError(std::string(what) + ": " +
                               (error ? error->message : "unknown failure"));
}

// Where GLib would find the session bus without starting one. When neither place is set,
// GLib falls back to autolaunching a bus through X11 (dbus-launch); a bus started that way
// has no unlocked keyring, and the unlock prompt it would bring up can block for ever.
bool session_bus_address_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat info {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// How long one keyring call may take. A keyring that wants to show an unlock or
// "create keyring" prompt nobody answers (a headless session, a prompt behind other windows)
// would otherwise hold the upload, or the tray, for ever.
constexpr std::chrono::seconds kCallLimit{10};

// Cancels its GCancellable when the call it guards outlives kCallLimit.
class Deadline {
public:
    Deadline() : _cancellable(g_cancellable_new()) {
        _watchdog = std::thread([this] {
            std::unique_lock lock(_m);
            if (!_cv.wait_for(lock, kCallLimit, [this] { return _done; }))
                g_cancellable_cancel(_cancellable);
        });
    }
    ~Deadline() {
        {
            const std::lock_guard lock(_m);
            _done = true;
        }
        _cv.notify_one();
        _watchdog.join();
        g_object_unref(_cancellable);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return _cancellable; }
    bool expired() const { return g_cancellable_is_cancelled(_cancellable); }

private:
    GCancellable* _cancellable;
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
    std::thread _watchdog;
};

class SecretServiceStore final : public CredentialStore {
public:
    std::optional<std::string> get(const std::string& service, const std::string& user) override {
        const std::lock_guard lock(_mutex);
        connect_bus();
        const Deadline deadline;
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(&kSchema, deadline.cancellable(), &error, "service",
                                        service.c_str(), "username", user.c_str(), nullptr);
        check(deadline, "Cannot read from the keyring", error);
        if (secret) {
            std::string value(secret);
            secret_password_free(secret);
            return value;
        }
        // A locked entry whose unlock prompt was dismissed also comes back as nothing; tell
        // it apart from a missing one.
        if (locked_entry_exists(service, user, deadline))
            throw CredentialStoreError("The keyring is locked");
        return std::nullopt;
    }

    void set(const std::string& service, const std::string& user,
             const std::string& secret) override {
        const std::lock_guard lock(_mutex);
        connect_bus();
        const std::string label = service + "/" + user;
        const Deadline deadline;
        GError* error = nullptr;
        const gboolean stored =
            secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       secret.c_str(), deadline.cancellable(), &error, "service",
                                       service.c_str(), "username", user.c_str(), nullptr);
        check(deadline, "Cannot write to the keyring", error);
        if (!stored)
            fail("Cannot write to the keyring", nullptr);
    }

    void remove(const std::string& service, const std::string& user) override {
        const std::lock_guard lock(_mutex);
        connect_bus();
        const Deadline deadline;
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(&kSchema, deadline.cancellable(), &error, "service",
                                       service.c_str(), "username", user.c_str(), nullptr);
        check(deadline, "Cannot delete from the keyring", error);
        if (!removed)
            throw CredentialStoreError("No keyring entry for " + service + "/" + user);
    }

private:
    // Called with the mutex held. A call that ran out of time is only that call's failure:
    // the next use asks again, since a user may unlock the keyring a minute later.
    void check(const Deadline& deadline, const char* what, GError* error) {
        if (deadline.expired()) {
            if (error)
                g_error_free(error);
            throw CredentialStoreError(std::string(what) + ": the keyring did not answer within " +
                                       std::to_string(kCallLimit.count()) + " s");
        }
        if (error)
            fail(what, error);
    }

    // Called with the mutex held.
    void connect_bus() {
        if (_bus)
            return;
        if (!session_bus_address_known())
            throw CredentialStoreError("No session bus: DBUS_SESSION_BUS_ADDRESS is not set and "
                                       "$XDG_RUNTIME_DIR/bus does not exist");
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus)
            fail("Cannot connect to the session bus", error);
        // The shared connection ends the process when the bus goes away; for us the store
        // merely becomes unusable. The reference is kept so that libsecret shares this one.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        _bus = bus;
    }

    bool locked_entry_exists(const std::string& service, const std::string& user,
                             const Deadline& deadline) {
        GHashTable* attributes = secret_attributes_build(&kSchema, "service", service.c_str(),
                                                         "username", user.c_str(), nullptr);
        GError* error = nullptr;
        GList* items = secret_service_search_sync(nullptr, &kSchema, attributes, SECRET_SEARCH_ALL,
                                                  deadline.cancellable(), &error);
        g_hash_table_unref(attributes);
        check(deadline, "Cannot search the keyring", error);
        bool locked = false;
        for (GList* item = items; item; item = item->next)
            locked = locked || secret_item_get_locked(SECRET_ITEM(item->data));
        g_list_free_full(items, g_object_unref);
        return locked;
    }

    // libsecret and libgcrypt have had races between threads that use them at once; the
    // calls are short, so one at a time costs nothing that matters.
    std::mutex _mutex;
    GDBusConnection* _bus = nullptr;
};

} // namespace

CredentialStore& platform_credential_store() {
    static SecretServiceStore store;
    return store;
}

} // namespace korvel
