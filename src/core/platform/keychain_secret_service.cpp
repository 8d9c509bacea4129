#include "core/platform/keychain_secret_service.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/platform/paths.hpp"
#include "core/format/text.hpp"

namespace corvane::keychain {

namespace {

// A secret larger than this is not one of ours.
constexpr std::size_t maxSecretBytes = 1 << 20;
constexpr std::size_t maxListedAccounts = 4096;
// After cancelling, how long a call may take to wind down before it is left behind.
constexpr std::chrono::milliseconds abandonGrace{500};


template <class T>
struct GObjectRef {
    T* pointer = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* p) : pointer(p) {}
    ~GObjectRef() {
        if (pointer) g_object_unref(pointer);
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    T* get() const { return pointer; }
    explicit operator bool() const { return pointer != nullptr; }
};

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
};

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct HashTable {
    GHashTable* table;
    HashTable() : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
    explicit HashTable(GHashTable* adopted) : table(adopted) {}
    ~HashTable() {
        if (table) g_hash_table_unref(table);
    }
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;
    void insert(const char* key, const std::string& value) { g_hash_table_insert(table, g_strdup(key), g_strdup(value.c_str())); }
    std::optional<std::string> lookup(const char* key) const {
        const auto* value = static_cast<const char*>(g_hash_table_lookup(table, key));
        if (!value) return std::nullopt;
        return std::string(value);
    }
};

// Whether a failed open found no service to ask: the bus could not be joined, or it has no
// Secret Service and cannot start one. A cancelled call, a time-out or the service's own error
// mean a service that is there and may hold items.
bool noServiceThere(const GError* error) {
    if (!error) return false;
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               (error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error->code <= G_DBUS_ERROR_SPAWN_NO_MEMORY);
    }
    // Joining the bus failed: its socket is gone, refused or not a bus.
    return error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED &&
           error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_DBUS_ERROR;
}

// Opens a session with the service on the session bus. Null when the service cannot be reached;
// `absent` then tells whether there was none to reach.
SecretService* openService(GCancellable* cancellable, bool& absent) {
    ErrorSlot error;
    auto* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, error.out());
    absent = !service && noServiceThere(error.error);
    // The bus going away later must not end this process (GLib's default for a shared bus connection).
    if (service) g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
    return service;
}

// Runs one exchange with the service on a worker thread and waits a bounded time for it.
// `unavailable` is the answer when the service does not answer in time, `absent` the one when
// there is no service to ask. While the service is out of reach, `reach` makes calls answer at
// once until its retry time.
template <class Result>
Result runBounded(std::chrono::milliseconds timeout, OutOfReach& reach, const Result& unavailable, const Result& absent,
                  std::function<Result(SecretService*, GCancellable*)> body) {
    if (reach.backingOff()) return reach.absent() ? absent : unavailable;
    // Only a bus that is already there: never one started on demand.
    if (!SecretServiceKeychain::sessionBusAddress()) {
        reach.failed(true);
        return absent;
    }

    struct State {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool reached = false;
        bool absent = false;
        std::optional<Result> result;
        GCancellable* cancellable = g_cancellable_new();
        ~State() { g_object_unref(cancellable); }
    };
    auto state = std::make_shared<State>();
    std::thread worker;
    try {
        worker = std::thread([state, body = std::move(body), unavailable, absentAnswer = absent] {
            Result result = unavailable;
            bool reached = false;
            bool absent = false;
            // A context of this call's own: what GDBus queues for the objects of this call is
            // dispatched here at the end, so nothing keeps the bus connection alive afterwards.
            GMainContext* context = g_main_context_new();
            g_main_context_push_thread_default(context);
            if (SecretService* service = openService(state->cancellable, absent)) {
                GObjectRef<SecretService> owned(service);
                reached = true;
                result = body(service, state->cancellable);
            } else if (absent) {
                result = absentAnswer;
            }
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            std::lock_guard lock(state->mutex);
            state->reached = reached;
            state->absent = absent;
            state->result = std::move(result);
            state->done = true;
            state->finished.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to ask on (a limit on this user's threads): as a service that did not answer.
        return unavailable;
    }

    std::unique_lock lock(state->mutex);
    const auto isDone = [&] { return state->done; };
    if (!state->finished.wait_for(lock, timeout, isDone)) {
        g_cancellable_cancel(state->cancellable);
        if (!state->finished.wait_for(lock, abandonGrace, isDone)) {
            // The worker owns everything it touches; it finishes on its own.
            lock.unlock();
            worker.detach();
            reach.failed(false);
            return unavailable;
        }
    }
    if (!state->reached || g_cancellable_is_cancelled(state->cancellable)) {
        reach.failed(state->absent && !g_cancellable_is_cancelled(state->cancellable));
    } else {
        reach.answered();
    }
    Result result = std::move(*state->result);
    lock.unlock();
    worker.join();
    return result;
}

// For calls whose answer is the same whether the service is absent or silent.
template <class Result>
Result runBounded(std::chrono::milliseconds timeout, OutOfReach& reach, const Result& unavailable,
                  std::function<Result(SecretService*, GCancellable*)> body) {
    return runBounded<Result>(timeout, reach, unavailable, unavailable, std::move(body));
}

struct Search {
    bool answered = false;
    ItemList found;
};

void search(SecretService* service, GCancellable* cancellable, const std::string& serviceName,
            const std::optional<std::string>& account, SecretSearchFlags flags, Search& into) {
    HashTable attributes;
    attributes.insert("service", serviceName);
    if (account) attributes.insert("account", *account);
    ErrorSlot error;
    // No schema: items are matched by these two attributes alone. No SECRET_SEARCH_UNLOCK: never prompt.
    into.found.items = secret_service_search_sync(service, nullptr, attributes.table, flags, cancellable, error.out());
    into.answered = error.error == nullptr;
}

}  // namespace

bool OutOfReach::backingOff() const {
    const auto retryAt = retryAt_.load();
    return retryAt != 0 && std::chrono::steady_clock::now().time_since_epoch().count() < retryAt;
}

void OutOfReach::failed(bool absent) {
    absent_ = absent;
    retryAt_ = (std::chrono::steady_clock::now() + retryAfter_).time_since_epoch().count();
}

void OutOfReach::answered() { retryAt_ = 0; }

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout, std::chrono::milliseconds retryAfter)
    : timeout_(timeout), outOfReach_(retryAfter) {}

std::optional<std::string> SecretServiceKeychain::sessionBusAddress() {
    if (auto address = paths::environment("DBUS_SESSION_BUS_ADDRESS"); address && !text::isBlank(*address))
        return text::trimmed(*address);
    if (auto runtime = paths::environment("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
        const std::string socketPath = *runtime + "/bus";
        struct stat info {};
        if (::stat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid()) {
            char* escaped = g_dbus_address_escape_value(socketPath.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

ItemData SecretServiceKeychain::copyData(const std::string& service, const std::string& account) {
    return runBounded<ItemData>(timeout_, outOfReach_, ItemData{statusItemNotFound, std::nullopt, false},
                                ItemData{statusItemNotFound, std::nullopt, false, true},
                                [service, account](SecretService* secretService, GCancellable* cancellable) {
        Search found;
        search(secretService, cancellable, service, account, SECRET_SEARCH_LOAD_SECRETS, found);
        if (!found.answered) return ItemData{statusItemNotFound, std::nullopt, false};
        if (!found.found.items) return ItemData{statusItemNotFound, std::nullopt};
        auto* item = static_cast<SecretItem*>(found.found.items->data);
        if (secret_item_get_locked(item)) return ItemData{statusInteractionNotAllowed, std::nullopt};
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return ItemData{statusAuthFailed, std::nullopt};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        ItemData result{statusAuthFailed, std::nullopt};
        if (bytes && length <= maxSecretBytes) result = ItemData{statusSuccess, std::string(bytes, length)};
        secret_value_unref(value);
        return result;
    });
}

std::int32_t SecretServiceKeychain::findItem(const std::string& service, const std::string& account) {
    return runBounded<std::int32_t>(timeout_, outOfReach_, statusItemNotFound,
                                    [service, account](SecretService* secretService, GCancellable* cancellable) {
        Search found;
        search(secretService, cancellable, service, account, SECRET_SEARCH_NONE, found);
        if (!found.answered || !found.found.items) return statusItemNotFound;
        auto* item = static_cast<SecretItem*>(found.found.items->data);
        return secret_item_get_locked(item) ? statusInteractionNotAllowed : statusSuccess;
    });
}

std::int32_t SecretServiceKeychain::addItem(const std::string& service, const std::string& account,
                                            std::string_view data) {
    return runBounded<std::int32_t>(timeout_, outOfReach_, statusAuthFailed,
                                    [service, account, value = std::string(data)](SecretService* secretService,
                                                                                  GCancellable* cancellable) {
        ErrorSlot error;
        GObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
            secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, error.out()));
        // No default collection would mean creating one, which asks the user: not here.
        if (!collection) return statusAuthFailed;
        if (secret_collection_get_locked(collection.get())) return statusInteractionNotAllowed;
        HashTable attributes;
        attributes.insert("service", service);
        attributes.insert("account", account);
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        const std::string label = service + " " + account;
        GObjectRef<SecretItem> item(secret_item_create_sync(collection.get(), nullptr, attributes.table, label.c_str(),
                                                            secret, SECRET_ITEM_CREATE_REPLACE, cancellable,
                                                            error.out()));
        secret_value_unref(secret);
        return item ? statusSuccess : statusAuthFailed;
    });
}

std::int32_t SecretServiceKeychain::deleteItems(const std::string& service, const std::string& account) {
    return runBounded<std::int32_t>(timeout_, outOfReach_, statusItemNotFound,
                                    [service, account](SecretService* secretService, GCancellable* cancellable) {
        Search found;
        search(secretService, cancellable, service, account, SECRET_SEARCH_ALL, found);
        if (!found.answered || !found.found.items) return statusItemNotFound;
        for (GList* entry = found.found.items; entry; entry = entry->next) {
            if (secret_item_get_locked(static_cast<SecretItem*>(entry->data))) return statusInteractionNotAllowed;
        }
        for (GList* entry = found.found.items; entry; entry = entry->next) {
            ErrorSlot error;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(entry->data), cancellable, error.out()))
                return statusAuthFailed;
        }
        return statusSuccess;
    });
}

AccountList SecretServiceKeychain::listAccounts(const std::string& service) {
    return runBounded<AccountList>(timeout_, outOfReach_, AccountList{statusItemNotFound, {}},
                                   [service](SecretService* secretService, GCancellable* cancellable) {
        Search found;
        search(secretService, cancellable, service, std::nullopt, SECRET_SEARCH_ALL, found);
        if (!found.answered || !found.found.items) return AccountList{statusItemNotFound, {}};
        AccountList result{statusSuccess, {}};
        for (GList* entry = found.found.items; entry && result.accounts.size() < maxListedAccounts;
             entry = entry->next) {
            HashTable attributes(secret_item_get_attributes(static_cast<SecretItem*>(entry->data)));
            if (!attributes.table) continue;
            if (auto name = attributes.lookup("account")) result.accounts.push_back(*name);
        }
        return result;
    });
}

std::shared_ptr<Keychain> systemKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace corvane::keychain
