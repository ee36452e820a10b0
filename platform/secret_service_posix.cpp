#include "platform/protection_keys_posix.h"

#include "common/identity.h"
#include "platform/environment_posix.h"
#include "platform/gobject.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

// The launcher's keys in the Secret Service (org.freedesktop.secrets, through libsecret).
namespace platform {

namespace {

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

constexpr char const* SECRETS_BUS_NAME = "org.freedesktop.secrets";
// protect and unprotect run on the UI thread: the Secret Service gets this long in all, after
// which the key file is used instead.
constexpr std::chrono::milliseconds SECRET_SERVICE_PATIENCE{3000};
constexpr int SECRET_SERVICE_CALL_TIMEOUT_MS = 3000;
constexpr char const* KEY_ATTRIBUTE = "purpose";
constexpr char const* KEY_ATTRIBUTE_VALUE = "data-protection";
constexpr char const* KEY_LABEL = "Tidewell Launcher data protection key";

SecretSchema const* key_schema() {
    static std::string const name = std::string{common::APPLICATION_ID} + ".DataProtectionKey";
    static SecretSchema const schema = [] {
        SecretSchema value{};
        value.name = name.c_str();
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0] = {KEY_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return &schema;
}

// Cancels everything that uses its cancellable once the patience runs out: a method call, or a
// prompt that some service raises all the same, never holds the caller longer than that.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds patience)
        : m_cancellable(g_cancellable_new()), m_watcher([this, patience] { watch(patience); }) {}
    Deadline(Deadline const&) = delete;
    Deadline& operator=(Deadline const&) = delete;
    ~Deadline() {
        {
            std::lock_guard lock{m_mutex};
            m_done = true;
        }
        m_changed.notify_one();
        m_watcher.join();
        g_object_unref(m_cancellable);
    }

    GCancellable* cancellable() const noexcept { return m_cancellable; }

private:
    void watch(std::chrono::milliseconds patience) {
        std::unique_lock lock{m_mutex};
        if (!m_changed.wait_for(lock, patience, [this] { return m_done; }))
            g_cancellable_cancel(m_cancellable);
    }

    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_watcher; // last, so that it starts after everything it uses
};

// Whether a session bus is configured. GIO would otherwise try to autolaunch one through
// dbus-launch, which is not ours to start.
bool session_bus_configured() {
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
        return true;
    auto runtime_folder = absolute_from_environment("XDG_RUNTIME_DIR");
    if (!runtime_folder)
        return false;
    struct stat status {};
    return ::stat((*runtime_folder / "bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Asks the bus whether a Secret Service runs, without starting one through D-Bus activation: on a
// system without a running keyring, activation could bring up a daemon that prompts.
bool secret_service_running(GDBusConnection* bus, GCancellable* cancellable) {
    OwnedError error;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", SECRETS_BUS_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        SECRET_SERVICE_CALL_TIMEOUT_MS, cancellable, &error.error);
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

} // namespace

// Nothing here unlocks a collection or creates one, since both ask the user through a prompt; a
// locked keyring means the key file is used instead.
std::vector<SecretKey> secret_service_keys(KeyNeed need) {
    std::vector<SecretKey> keys;
    if (!session_bus_configured())
        return keys;
    Deadline const deadline{SECRET_SERVICE_PATIENCE};
    GCancellable* const cancellable = deadline.cancellable();
    OwnedError error;
    GObjectPtr<GDBusConnection> const bus{g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error.error)};
    if (!bus)
        return keys;
    // The shared connection ends the whole process when the bus goes away, unless told otherwise.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    if (!secret_service_running(bus.get(), cancellable))
        return keys;

    GObjectPtr<SecretService> const service{secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error.error)};
    if (!service)
        return keys;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), SECRET_SERVICE_CALL_TIMEOUT_MS);
    if (!secret_service_ensure_session_sync(service.get(), cancellable, &error.error))
        return keys;

    std::unique_ptr<GHashTable, HashTableUnref> const attributes{
        secret_attributes_build(key_schema(), KEY_ATTRIBUTE, KEY_ATTRIBUTE_VALUE, nullptr)};
    std::unique_ptr<GList, ItemListFree> const items{secret_service_search_sync(
        service.get(), key_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancellable, &error.error)};
    if (error.error != nullptr)
        return keys;
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        auto* const item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item))
            continue;
        std::unique_ptr<SecretValue, SecretValueUnref> const value{secret_item_get_secret(item)};
        if (!value)
            continue;
        gsize length = 0;
        gchar const* const bytes = secret_value_get(value.get(), &length);
        if (bytes == nullptr || length != SecretKey::SIZE)
            continue;
        SecretKey key;
        std::memcpy(key.data(), bytes, SecretKey::SIZE);
        keys.push_back(key);
    }
    if (!keys.empty() || need == KeyNeed::Existing)
        return keys;

    GObjectPtr<SecretCollection> const collection{secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error.error)};
    if (!collection || secret_collection_get_locked(collection.get()))
        return keys;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(collection.get()), SECRET_SERVICE_CALL_TIMEOUT_MS);
    SecretKey const key = random_key();
    std::unique_ptr<SecretValue, SecretValueUnref> const value{
        secret_value_new(reinterpret_cast<gchar const*>(key.data()), SecretKey::SIZE, "application/octet-stream")};
    GObjectPtr<SecretItem> const item{secret_item_create_sync(collection.get(), key_schema(), attributes.get(),
                                                              KEY_LABEL, value.get(), SECRET_ITEM_CREATE_NONE,
                                                              cancellable, &error.error)};
    if (item)
        keys.push_back(key);
    return keys;
}

} // namespace platform
