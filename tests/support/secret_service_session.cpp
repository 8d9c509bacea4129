/*
 * Starts a private dbus-daemon from a generated configuration and waits until clients can connect,
 * then optionally starts gnome-keyring-daemon on that bus and waits until the Secret Service names
 * a default collection. Both waits share one deadline. The helpers speak D-Bus through GIO with
 * blocking calls that never auto-start services, so only the daemons started here can answer. The
 * destructor stops both processes, keyring first, and storeItem and clearItem run secret-tool
 * against the same bus address.
 */
#include "support/secret_service_session.hpp"

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"
#include "support/process_runner.hpp"

namespace corvane::testing {

namespace {

// One budget for the whole constructor: the deadline is set once before the bus wait and also
// bounds the keyring wait.
constexpr auto startupLimit = std::chrono::seconds(20);

// No service files: nothing is started on demand, so a bus without the keyring has no Secret Service.
constexpr const char* busConfigurationHead = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
)";
// The default policy lets any client own any name and send anywhere, so the keyring can claim the
// Secret Service name without further rules.
constexpr const char* busConfigurationTail = R"(  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Returns null on any failure and drops the error, so callers can simply poll. Exit-on-close is
// turned off so a bus that goes away does not end the test process.
GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

// A blocking call with a two-second timeout that returns null on error or timeout. NO_AUTO_START
// makes a name nobody owns fail at once, and a floating parameters variant is consumed by the
// call.
GVariant* call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_clear_error(&error);
    return reply;
}

// Ready means ReadAlias("default") returns a path other than "/", which stands for no collection;
// an unowned name or a keyring still starting both give false.
bool serviceReady(const std::string& address) {
    GDBusConnection* connection = connect(address);
    if (!connection) return false;
    bool ready = false;
    if (GVariant* alias = call(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                               "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"))) {
        const gchar* path = nullptr;
        // "&o" borrows the string from the reply, so path is used only before the unref.
        g_variant_get(alias, "(&o)", &path);
        ready = path && std::string(path) != "/";
        g_variant_unref(alias);
    }
    g_object_unref(connection);
    return ready;
}

// Takes the pid by reference and sets it to -1, so a second stop from an error path or the
// destructor does nothing.
void stop(int& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);  // a paused daemon would not act on the SIGTERM
    ::kill(pid, SIGTERM);
    waitProcess(pid);
    pid = -1;
}

}  // namespace

// dbus-daemon is checked first, so when both are missing only it is named.
std::optional<std::string> SecretServiceSession::missingProgram(bool withKeyring) {
    if (!commandExists("dbus-daemon")) return "dbus-daemon";
    if (withKeyring && !commandExists("gnome-keyring-daemon")) return "gnome-keyring-daemon";
    return std::nullopt;
}

SecretServiceSession::SecretServiceSession(const std::filesystem::path& directory, bool withKeyring) {
    std::filesystem::create_directories(directory);
    // Owner-only, since the folder holds the bus socket and its configuration.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    const auto config = directory / "bus.conf";
    const auto socket = directory / "bus";
    // The daemon listens on a socket file in directory: "/tmp/x" gives "unix:path=/tmp/x/bus", the
    // same address clients use.
    address_ = "unix:path=" + socket.string();
    std::ofstream(config) << busConfigurationHead << "  <listen>" << address_ << "</listen>\n" << busConfigurationTail;
    busPid_ = startProcess({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()});

    const auto deadline = std::chrono::steady_clock::now() + startupLimit;
    // Polls every 20 ms; a successful connection, not the process start, shows the socket is
    // listening.
    for (;;) {
        if (GDBusConnection* connection = connect(address_)) {
            g_object_unref(connection);
            break;
        }
        // The daemon is stopped before throwing, since a destructor never runs for a constructor
        // that throws.
        if (std::chrono::steady_clock::now() > deadline) {
            stop(busPid_);
            throw std::runtime_error("the session bus did not come up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!withKeyring) return;

    const auto runtime = directory / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // The keyring gets its own runtime, data and home folders under directory, so it keeps its
    // files apart from the user's own; --unlock has it unlock the login collection with the
    // throw-away password given here.
    keyringPid_ = startProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                               {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                {"XDG_RUNTIME_DIR", runtime.string()},
                                {"XDG_DATA_HOME", (directory / "data").string()},
                                {"HOME", (directory / "home").string()}},
                               "throw-away-password");
    // Polls every 50 ms against the same deadline; on timeout both daemons are stopped, keyring
    // first.
    while (!serviceReady(address_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            stop(keyringPid_);
            stop(busPid_);
            throw std::runtime_error("the Secret Service did not come up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SecretServiceSession::~SecretServiceSession() {
    // Keyring first, while the bus it is connected to is still running.
    stop(keyringPid_);
    stop(busPid_);
}

// Throws when the bus is unreachable or the Lock call fails or times out.
void SecretServiceSession::lockLoginCollection() {
    GDBusConnection* connection = connect(address_);
    if (!connection) throw std::runtime_error("no bus");
    GVariantBuilder paths;
    // Passing the builder to g_variant_new with "ao" ends it, so it needs no separate clear.
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", "/org/freedesktop/secrets/collection/login");
    GVariant* reply = call(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths));
    g_object_unref(connection);
    if (!reply) throw std::runtime_error("could not lock the login collection");
    g_variant_unref(reply);
}

void SecretServiceSession::pauseKeyring() {
    // kill also fails when the pid no longer names a process this caller may signal, which throws
    // too.
    if (keyringPid_ <= 0 || ::kill(keyringPid_, SIGSTOP) != 0) throw std::runtime_error("no keyring to pause");
}

void SecretServiceSession::resumeKeyring() {
    if (keyringPid_ <= 0 || ::kill(keyringPid_, SIGCONT) != 0) throw std::runtime_error("no keyring to resume");
}

namespace {

// Runs secret-tool with the session's bus address; returns empty on exit status 0, otherwise the
// subcommand and the tool's error output, e.g. "secret-tool store failed: …".
std::string secretTool(const std::string& address, std::vector<std::string> arguments, std::string input = {}) {
    ProcessOptions options;
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    options.input = std::move(input);
    const auto result = runProcess("/usr/bin/secret-tool", arguments, options);
    return result.status == 0 ? std::string() : "secret-tool " + arguments.front() + " failed: " + result.err;
}

}  // namespace

std::string SecretServiceSession::storeItem(const std::string& service, const std::string& account,
                                            const std::string& value) const {
    // The value goes to secret-tool's standard input; the label and the service attribute are both
    // the service name.
    return secretTool(address_, {"store", "--label=" + service, "service", service, "account", account}, value);
}

std::string SecretServiceSession::clearItem(const std::string& service, const std::string& account) const {
    // Removes the items whose service and account attributes both match.
    return secretTool(address_, {"clear", "service", service, "account", account});
}

}  // namespace corvane::testing
