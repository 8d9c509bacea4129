#include "harness/core/proxy_client/secret_service_reader.hpp"

#include "harness/core/unicode.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace wayloft::secret_service {
namespace {

// A secret larger than this is not a credential.
constexpr std::size_t kMaxSecretBytes = 1 << 20;

bool isBlank(const char* text) {
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != '\v' && *text != '\f')
            return false;
    return true;
}

struct Attributes {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    ~Attributes() { g_hash_table_unref(table); }
    void insert(const char* key, const std::string& value) {
        g_hash_table_insert(table, g_strdup(key), g_strdup(value.c_str()));
    }
};

std::optional<std::string> search(SecretService* service, GCancellable* cancellable, const std::string& serviceName,
                                  const std::string& account) {
    Attributes attributes;
    attributes.insert("service", serviceName);
    attributes.insert("account", account);
    GError* error = nullptr;
    // No schema: matched by the two attributes alone. No SECRET_SEARCH_UNLOCK: never a prompt.
    GList* items = secret_service_search_sync(service, nullptr, attributes.table, SECRET_SEARCH_LOAD_SECRETS,
                                              cancellable, &error);
    g_clear_error(&error);
    std::optional<std::string> result;
    if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        // A locked item is no credential.
        if (!secret_item_get_locked(item)) {
            if (SecretValue* value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                if (bytes && length <= kMaxSecretBytes) {
                    std::string text(bytes, length);
                    if (unicode::isValidUTF8(text)) result = std::move(text);
                }
                secret_value_unref(value);
            }
        }
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

std::optional<std::string> lookUp(GCancellable* cancellable, const std::string& serviceName,
                                  const std::string& account) {
    // A context of this call's own, drained at the end, so nothing of the call lingers.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<std::string> result;
    GError* error = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    g_clear_error(&error);
    if (service) {
        // The bus going away must not end the harness (GLib's default for a shared connection).
        g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
        result = search(service, cancellable, serviceName, account);
        g_object_unref(service);
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return result;
}

}  // namespace

std::optional<std::string> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && !isBlank(address)) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    const std::string socketPath = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid())
        return std::nullopt;
    char* escaped = g_dbus_address_escape_value(socketPath.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

std::optional<std::string> password(const std::string& service, const std::string& account,
                                    std::chrono::milliseconds timeout) {
    // Only a bus that is already there; GLib would otherwise try to launch one.
    if (!sessionBusAddress()) return std::nullopt;

    struct State {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::optional<std::string> result;
        GCancellable* cancellable = g_cancellable_new();
        ~State() { g_object_unref(cancellable); }
    };
    auto state = std::make_shared<State>();
    std::thread worker([state, service, account] {
        auto result = lookUp(state->cancellable, service, account);
        std::lock_guard lock(state->mutex);
        state->result = std::move(result);
        state->done = true;
        state->finished.notify_all();
    });
    std::unique_lock lock(state->mutex);
    if (!state->finished.wait_for(lock, timeout, [&] { return state->done; })) {
        // A service that does not answer costs the bound and no more: the worker owns what it
        // touches and winds down on its own.
        g_cancellable_cancel(state->cancellable);
        lock.unlock();
        worker.detach();
        return std::nullopt;
    }
    auto result = std::move(state->result);
    lock.unlock();
    worker.join();
    return result;
}

}  // namespace wayloft::secret_service
