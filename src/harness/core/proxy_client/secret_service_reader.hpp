#pragma once
// Reads one password from the Secret Service without ever unlocking, prompting or starting a
// bus. The harness's own small reader: it shares nothing with corvane's keychain code, only
// the item layout (attributes "service" and "account").
#include <chrono>
#include <optional>
#include <string>

namespace wayloft::secret_service {

constexpr std::chrono::milliseconds defaultTimeout{2000};

// DBUS_SESSION_BUS_ADDRESS when not blank, else the per-user socket $XDG_RUNTIME_DIR/bus when
// that directory is absolute and the socket is ours; else none.
std::optional<std::string> sessionBusAddress();

// The item's secret as text; nothing when there is no bus, no service, no answer in time,
// no item, a locked item or data that is not UTF-8.
std::optional<std::string> password(const std::string& service, const std::string& account,
                                    std::chrono::milliseconds timeout = defaultTimeout);

}  // namespace wayloft::secret_service
