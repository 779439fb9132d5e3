// The macOS Keychain: generic passwords by service and account, through the SecItem calls.
// Security and CoreFoundation are loaded at run time, so this file needs no framework headers.

#include "tray/service/credential_store.h"

#include <dlfcn.h>

#include <cstdint>
#include <string>

namespace korvel {

namespace {

using CFTypeRef = const void*;
using CFIndex = long;
using OSStatus = std::int32_t;
using CFStringEncoding = std::uint32_t;

constexpr CFStringEncoding kUtf8 = 0x08000100;
constexpr OSStatus kSuccess = 0;
// The one error status that callers treat specially: get answers it with nullopt and set goes on
// to add the item, while remove reports it as an error.
constexpr OSStatus kItemNotFound = -25300;
constexpr OSStatus kInteractionNotAllowed = -25308; // locked keychain, no UI allowed
constexpr OSStatus kUserCanceled = -128;
constexpr OSStatus kNotAvailable = -25291;
constexpr OSStatus kNoSuchKeychain = -25294;
constexpr OSStatus kAuthFailed = -25293;

// The entry points and constants taken from the two frameworks, filled once by api(). The
// signatures are written by hand and must match the real C ones, since the compiler has nothing to
// check them against. Every CoreFoundation object is a plain const void* here, so passing a string
// where a dictionary belongs also compiles.
struct Api {
    void* security = nullptr;
    void* foundation = nullptr;

    CFTypeRef (*CFDictionaryCreateMutable)(CFTypeRef, CFIndex, const void*, const void*) = nullptr;
    void (*CFDictionarySetValue)(CFTypeRef, CFTypeRef, CFTypeRef) = nullptr;
    CFTypeRef (*CFStringCreateWithBytes)(CFTypeRef, const std::uint8_t*, CFIndex, CFStringEncoding,
                                         unsigned char) = nullptr;
    CFTypeRef (*CFDataCreate)(CFTypeRef, const std::uint8_t*, CFIndex) = nullptr;
    const std::uint8_t* (*CFDataGetBytePtr)(CFTypeRef) = nullptr;
    CFIndex (*CFDataGetLength)(CFTypeRef) = nullptr;
    unsigned long (*CFGetTypeID)(CFTypeRef) = nullptr;
    unsigned long (*CFDataGetTypeID)() = nullptr;
    void (*CFRelease)(CFTypeRef) = nullptr;

    OSStatus (*SecItemCopyMatching)(CFTypeRef, CFTypeRef*) = nullptr;
    OSStatus (*SecItemAdd)(CFTypeRef, CFTypeRef*) = nullptr;
    OSStatus (*SecItemUpdate)(CFTypeRef, CFTypeRef) = nullptr;
    OSStatus (*SecItemDelete)(CFTypeRef) = nullptr;

    // Exported constants: dlsym gives the address of each variable.
    const void* kCFTypeDictionaryKeyCallBacks = nullptr;
    const void* kCFTypeDictionaryValueCallBacks = nullptr;
    // From here on a slot holds the value read out of the exported variable. The two callback
    // slots above hold the variable's own address, because CFDictionaryCreateMutable takes
    // pointers to those structs.
    CFTypeRef kCFBooleanTrue = nullptr;
    CFTypeRef kSecClass = nullptr;
    CFTypeRef kSecClassGenericPassword = nullptr;
    CFTypeRef kSecAttrService = nullptr;
    CFTypeRef kSecAttrAccount = nullptr;
    CFTypeRef kSecValueData = nullptr;
    CFTypeRef kSecReturnData = nullptr;
    CFTypeRef kSecMatchLimit = nullptr;
    CFTypeRef kSecMatchLimitOne = nullptr;

    // Keeps the first name that could not be found; later failures do not overwrite it.
    std::string missing; // empty when everything was found
};

// F is deduced from the slot, so the symbol is cast to exactly the pointer type declared in Api.
template <typename F>
void function(void* library, const char* name, F& slot, std::string& missing) {
    slot = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    if (!slot && missing.empty())
        missing = name;
}

// The exported variable is itself a pointer to an object, hence the extra dereference. A variable
// that holds null counts as missing too.
void constant(void* library, const char* name, CFTypeRef& slot, std::string& missing) {
    void* address = library ? dlsym(library, name) : nullptr;
    slot = address ? *static_cast<CFTypeRef*>(address) : nullptr;
    if (!slot && missing.empty())
        missing = name;
}

void address_of(void* library, const char* name, const void*& slot, std::string& missing) {
    slot = library ? dlsym(library, name) : nullptr;
    if (!slot && missing.empty())
        missing = name;
}

// The static is initialised once, even when two threads arrive together. The libraries are never
// closed, so the pointers stay valid for the life of the process. A failed load is remembered as
// well: later calls do not try again.
const Api& api() {
    static const Api loaded = [] {
        Api a;
        a.foundation = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
                              RTLD_LAZY | RTLD_LOCAL);
        a.security = dlopen("/System/Library/Frameworks/Security.framework/Security",
                            RTLD_LAZY | RTLD_LOCAL);
        // Set before the lookups so that the message names the framework rather than its first
        // symbol. If Security does not load, the lookups below still run and leave its slots null,
        // but missing stays "Security.framework".
        if (!a.foundation)
            a.missing = "CoreFoundation.framework";
        else if (!a.security)
            a.missing = "Security.framework";
        function(a.foundation, "CFDictionaryCreateMutable", a.CFDictionaryCreateMutable, a.missing);
        function(a.foundation, "CFDictionarySetValue", a.CFDictionarySetValue, a.missing);
        function(a.foundation, "CFStringCreateWithBytes", a.CFStringCreateWithBytes, a.missing);
        function(a.foundation, "CFDataCreate", a.CFDataCreate, a.missing);
        function(a.foundation, "CFDataGetBytePtr", a.CFDataGetBytePtr, a.missing);
        function(a.foundation, "CFDataGetLength", a.CFDataGetLength, a.missing);
        function(a.foundation, "CFGetTypeID", a.CFGetTypeID, a.missing);
        function(a.foundation, "CFDataGetTypeID", a.CFDataGetTypeID, a.missing);
        function(a.foundation, "CFRelease", a.CFRelease, a.missing);
        function(a.security, "SecItemCopyMatching", a.SecItemCopyMatching, a.missing);
        function(a.security, "SecItemAdd", a.SecItemAdd, a.missing);
        function(a.security, "SecItemUpdate", a.SecItemUpdate, a.missing);
        function(a.security, "SecItemDelete", a.SecItemDelete, a.missing);
        address_of(a.foundation, "kCFTypeDictionaryKeyCallBacks", a.kCFTypeDictionaryKeyCallBacks,
                   a.missing);
        address_of(a.foundation, "kCFTypeDictionaryValueCallBacks",
                   a.kCFTypeDictionaryValueCallBacks, a.missing);
        constant(a.foundation, "kCFBooleanTrue", a.kCFBooleanTrue, a.missing);
        constant(a.security, "kSecClass", a.kSecClass, a.missing);
        constant(a.security, "kSecClassGenericPassword", a.kSecClassGenericPassword, a.missing);
        constant(a.security, "kSecAttrService", a.kSecAttrService, a.missing);
        constant(a.security, "kSecAttrAccount", a.kSecAttrAccount, a.missing);
        constant(a.security, "kSecValueData", a.kSecValueData, a.missing);
        constant(a.security, "kSecReturnData", a.kSecReturnData, a.missing);
        constant(a.security, "kSecMatchLimit", a.kSecMatchLimit, a.missing);
        constant(a.security, "kSecMatchLimitOne", a.kSecMatchLimitOne, a.missing);
        return a;
    }();
    return loaded;
}

// The gate in front of the function pointers: once this returns, no slot is null. get, set and
// remove each call it before anything else.
const Api& usable_api() {
    const Api& a = api();
    if (!a.missing.empty())
        throw CredentialStoreError("The Keychain cannot be used: " + a.missing + " not found");
    return a;
}

// Owns one CoreFoundation reference.
class Ref {
public:
    // Takes over the reference without retaining it, so the caller must not release it as well.
    // Null is accepted, and the destructor then does nothing; CFRelease itself must not be given
    // null.
    Ref(const Api& a, CFTypeRef ref) : _api(a), _ref(ref) {}
    ~Ref() {
        if (_ref)
            _api.CFRelease(_ref);
    }
    // A copy would release the same reference twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    CFTypeRef get() const { return _ref; }
    // For calls that hand back a new reference through a pointer. Use it only while the Ref holds
    // null, since an overwritten reference would never be released.
    CFTypeRef* out() { return &_ref; }

private:
    const Api& _api;
    CFTypeRef _ref;
};

// The caller owns the returned string and wraps it in a Ref. CFStringCreateWithBytes gives null
// when the bytes are not valid in the encoding, which becomes an exception here, so later code
// never sees a null name.
CFTypeRef text(const Api& a, const std::string& value) {
    CFTypeRef ref =
        a.CFStringCreateWithBytes(nullptr, reinterpret_cast<const std::uint8_t*>(value.data()),
                                  static_cast<CFIndex>(value.size()), kUtf8, 0);
    if (!ref)
        throw CredentialStoreError("The Keychain takes only UTF-8 names");
    return ref;
}

// Turns a status into the exception text; a status without a case keeps its number, so -50 ends in
// "status -50".
[[noreturn]] void fail(const char* what, OSStatus status) {
    std::string reason;
    switch (status) {
    case kInteractionNotAllowed:
    case kAuthFailed:
        reason = "the keychain is locked";
        break;
    case kUserCanceled:
        reason = "the user refused access";
        break;
    case kNotAvailable:
    case kNoSuchKeychain:
        reason = "no keychain is available";
        break;
    case kItemNotFound:
        reason = "no such item";
        break;
    default:
        reason = "status " + std::to_string(status);
        break;
    }
    throw CredentialStoreError(std::string(what) + ": " + reason);
}

// Has no data members: each call builds its own query and releases it through Ref, also when fail
// throws halfway. That is why there is no mutex here, unlike in the Secret Service store.
class KeychainStore final : public CredentialStore {
public:
    std::optional<std::string> get(const std::string& service, const std::string& user) override {
        const Api& a = usable_api();
        Ref service_ref(a, text(a, service));
        Ref user_ref(a, text(a, user));
        Ref query(a, item_query(a, service_ref.get(), user_ref.get()));
        // Without this key the search would report success but hand back no secret.
        a.CFDictionarySetValue(query.get(), a.kSecReturnData, a.kCFBooleanTrue);
        a.CFDictionarySetValue(query.get(), a.kSecMatchLimit, a.kSecMatchLimitOne);
        Ref result(a, nullptr);
        const OSStatus status = a.SecItemCopyMatching(query.get(), result.out());
        // Must come before the general check, which would turn a merely absent entry into an
        // exception.
        if (status == kItemNotFound)
            return std::nullopt;
        if (status != kSuccess)
            fail("Cannot read from the Keychain", status);
        // The item exists but came back without data: an empty string, as distinct from nullopt.
        // get_token treats both alike and turns to the file.
        if (!result.get() || a.CFGetTypeID(result.get()) != a.CFDataGetTypeID())
            return std::string();
        const auto* bytes = a.CFDataGetBytePtr(result.get());
        // Copies the bytes while result still owns them; the pointer is dead once the Ref releases
        // the data.
        return std::string(reinterpret_cast<const char*>(bytes),
                           static_cast<size_t>(a.CFDataGetLength(result.get())));
    }

    // Updates first and adds only when there is nothing to update, because SecItemAdd refuses an
    // item that already exists. A first sign-in therefore makes two calls, and replacing a token
    // makes one.
    void set(const std::string& service, const std::string& user,
             const std::string& secret) override {
        const Api& a = usable_api();
        Ref service_ref(a, text(a, service));
        Ref user_ref(a, text(a, user));
        Ref data(a, a.CFDataCreate(nullptr, reinterpret_cast<const std::uint8_t*>(secret.data()),
                                   static_cast<CFIndex>(secret.size())));
        Ref query(a, item_query(a, service_ref.get(), user_ref.get()));
        Ref change(a, a.CFDictionaryCreateMutable(nullptr, 1, a.kCFTypeDictionaryKeyCallBacks,
                                                  a.kCFTypeDictionaryValueCallBacks));
        // The query selects the item and this second dictionary lists only what changes, so the
        // item's other attributes stay as they are.
        a.CFDictionarySetValue(change.get(), a.kSecValueData, data.get());
        OSStatus status = a.SecItemUpdate(query.get(), change.get());
        if (status == kItemNotFound) {
            // The same query now serves as the description of the new item: class, service and
            // account, plus the secret. This works because item_query puts no search or return
            // options into it.
            a.CFDictionarySetValue(query.get(), a.kSecValueData, data.get());
            status = a.SecItemAdd(query.get(), nullptr);
        }
        if (status != kSuccess)
            fail("Cannot write to the Keychain", status);
    }

    // An absent entry arrives as kItemNotFound and is thrown like other failures, as the interface
    // demands; clear_token catches it and still deletes the file.
    void remove(const std::string& service, const std::string& user) override {
        const Api& a = usable_api();
        Ref service_ref(a, text(a, service));
        Ref user_ref(a, text(a, user));
        Ref query(a, item_query(a, service_ref.get(), user_ref.get()));
        const OSStatus status = a.SecItemDelete(query.get());
        if (status != kSuccess)
            fail("Cannot delete from the Keychain", status);
    }

private:
    // The attributes shared by all three operations; set and remove must address the same item
    // that get reads. The caller owns the result.
    static CFTypeRef item_query(const Api& a, CFTypeRef service, CFTypeRef user) {
        // A capacity of 0 sets no limit, so callers can add keys. With these callbacks the
        // dictionary retains its keys and values and compares keys by content rather than by
        // address.
        CFTypeRef query = a.CFDictionaryCreateMutable(nullptr, 0, a.kCFTypeDictionaryKeyCallBacks,
                                                      a.kCFTypeDictionaryValueCallBacks);
        a.CFDictionarySetValue(query, a.kSecClass, a.kSecClassGenericPassword);
        a.CFDictionarySetValue(query, a.kSecAttrService, service);
        a.CFDictionarySetValue(query, a.kSecAttrAccount, user);
        return query;
    }
};

} // namespace

// Creating the store loads nothing: the frameworks are opened at the first get, set or remove, so
// a failure to load surfaces there as CredentialStoreError, which the token functions catch.
CredentialStore& platform_credential_store() {
    static KeychainStore store;
    return store;
}

} // namespace korvel
