/*
 * Implements the logs subcommand over the shared proxy log. Without --follow, showTail prints the
 * last lines once, either as a JSON envelope or as plain text. With --follow, followLog prints the
 * same tail, opens the file, seeks to its end and then polls it every 250 ms indefinitely. New
 * bytes go to LineFollower, which prints each complete, valid UTF-8 line redacted. SIGINT or
 * SIGTERM ends the process with status 0.
 */
#include "cli/commands/logs_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/support/command_failure.hpp"
#include "core/contract/agent_envelope.hpp"
#include "core/format/text.hpp"
#include "core/records/log_reader.hpp"
#include "core/records/shared_proxy_log.hpp"

namespace corvane::cli {
namespace {

struct LogsOptions {
    std::int64_t lines = 75;
    bool follow = false;
    bool json = false;
};

constexpr const char* noOutputYet = "No log output yet.";
constexpr auto pollInterval = std::chrono::milliseconds(250);

void printLines(const std::vector<std::string>& lines, CommandContext& context) {
    for (const auto& line : lines) context.out << line << '\n';
    context.out.flush();
}

void showTail(const LogsOptions& options, CommandContext& context) {
    // With --json an empty tail still produces an envelope with count 0; only text mode prints the
    // placeholder line.
    auto lines = LogReader::tail(sharedProxyLogPath(), options.lines, true);
    if (options.json) {
        boost::json::array list;
        for (const auto& line : lines) list.emplace_back(line);
        boost::json::object data;
        data["count"] = static_cast<std::int64_t>(list.size());
        data["lines"] = std::move(list);
        printEnvelope(AgentEnvelope::forCommand("logs", std::move(data)), context);
        return;
    }
    if (lines.empty()) {
        context.out << noOutputYet << '\n';
        context.out.flush();
        return;
    }
    printLines(lines, context);
}

// _exit is used because a signal handler may only make async-signal-safe calls; it skips stream
// flushing, which matters little since add flushes after every chunk.
extern "C" void leaveOnSignal(int) { _exit(0); }

// Splits complete lines off `pending` and prints them redacted; invalid UTF-8 lines and
// over-long lines are dropped.
class LineFollower {
public:
    explicit LineFollower(CommandContext& context) : context_(context) {}

    // Example: chunks "ab\ncd" then "e\n" print ab and keep cd, then print cde; the unfinished
    // tail carries over between calls.
    void add(const char* bytes, std::size_t size) {
        pending_.append(bytes, size);
        std::size_t start = 0;
        while (true) {
            auto end = pending_.find('\n', start);
            if (end == std::string::npos) break;
            std::string_view line(pending_.data() + start, end - start);
            // A line with invalid UTF-8 is dropped, not repaired.
            if (!skipping_ && text::isValidUtf8(line)) {
                context_.out << LogReader::redact(std::string(line)) << '\n';
            }
            // skipping_ suppresses only the first line completed after an overflow, which is the
            // remainder of the over-long line.
            skipping_ = false;
            start = end + 1;
        }
        pending_.erase(0, start);
        // Only the unfinished tail is measured here. A line that passes 1 MiB without a newline is
        // therefore discarded, and the rest of it is skipped up to the next newline.
        if (pending_.size() > maximumFollowedLineBytes) {
            pending_.clear();
            skipping_ = true;
        }
        context_.out.flush();
    }

private:
    CommandContext& context_;
    std::string pending_;
    bool skipping_ = false;
};

void followLog(const LogsOptions& options, CommandContext& context) {
    const auto path = sharedProxyLogPath();
    std::error_code error;
    // symlink_status makes a dangling link count as present; the open below then decides whether
    // the file is usable.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        context.out << "Log file not found: " << path.string() << '\n'
                    << "Start the proxy first with 'corvane start'." << '\n';
        context.out.flush();
        throw ExitCode(exitFailure);
    }
    auto lines = LogReader::tail(path, options.lines, true);
    printLines(lines, context);

    // Opened as the tail opens it: a link, a FIFO or another user's file ends the command at once.
    files::Descriptor file;
    try {
        file = LogReader::openForReading(path);
    } catch (const files::FileError&) {
        throw ExitCode(exitFailure);
    }
    const int descriptor = file.get();
    // Seeking to the end keeps bytes already shown by the tail from being printed a second time.
    if (::lseek(descriptor, 0, SEEK_END) < 0) throw ExitCode(exitFailure);
    // Handlers are installed only after the tail is printed and the file is opened, so earlier
    // failures still exit with exitFailure.
    std::signal(SIGINT, leaveOnSignal);
    std::signal(SIGTERM, leaveOnSignal);

    LineFollower follower(context);
    std::vector<char> buffer(64 * 1024);
    // The inner loop drains everything currently readable; a zero read or an error other than
    // EINTR ends the drain. The outer loop then sleeps and tries again, so this function never
    // returns normally.
    while (true) {
        while (true) {
            ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            follower.add(buffer.data(), static_cast<std::size_t>(count));
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

}  // namespace

void registerLogsCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("logs", "Show recent proxy log output.");
    auto options = std::make_shared<LogsOptions>();
    command->add_option("-l,--lines", options->lines, "Number of lines to show.")->default_str("75");
    command->add_flag("-f,--follow", options->follow, "Follow log output (like tail -f). Press Ctrl-C to stop.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    // Only two paths exist here; --json has no effect when following.
    context.setAction(command, [&context, options] {
        if (options->follow) {
            followLog(*options, context);
        } else {
            showTail(*options, context);
        }
    });
}

}  // namespace corvane::cli
