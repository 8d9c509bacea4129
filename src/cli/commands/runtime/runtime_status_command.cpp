/*
 * Builds a one-line JSON status for the shared runtime's stable link and prints it for `runtime
 * status`. The line comes from three SharedRuntime queries on that link, and the command action
 * only appends a newline and flushes.
 */
#include "cli/commands/runtime/runtime_status_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <ostream>

#include "cli/support/shared_runtime.hpp"
#include "core/format/json.hpp"

namespace corvane::cli {

std::string sharedRuntimeStatusLine() {
    const auto link = SharedRuntime::stableLink();
    const auto installed = SharedRuntime::executableVersion(link);
    const bool compatible = SharedRuntime::compatible(link);
    boost::json::object line;
    line["compatible"] = compatible;
    line["path"] = link.string();
    line["ready"] = installed.has_value();
    // ready and version come from the same optional, so an empty version always goes with ready
    // false.
    line["version"] = installed.value_or("");
    json::WriteOptions options;
    // Slashes in the path field stay unescaped, so it reads as the file-system path.
    options.escapeSlashes = false;
    return json::write(line, options);
}

void registerRuntimeStatusCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("status");
    // Accepted for symmetry; the output is always JSON.
    command->add_flag("--json");
    // The action captures context by reference, so the context must outlive the command run.
    context.setAction(command, [&context] { context.out << sharedRuntimeStatusLine() + "\n" << std::flush; });
}

}  // namespace corvane::cli
