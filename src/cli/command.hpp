#pragma once
// How commands join the corvane command line.
//
// Each command lives in its own file under commands/ (grouped in folders as the command
// line groups them) and exposes one function
//     void register<Name>Command(CLI::App& parent, CommandContext& context);
// that adds its subcommand to `parent`, binds its options, and hands its work to
// context.setAction. The root command calls the top-level registrations from one table
// (root_command.cpp); a group's registration calls its members' registrations.
//
// Actions run only after the whole command line parsed without error, so a usage
// error never leaves half a command's output behind.
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace corvane::cli {

using CommandAction = std::function<void()>;

class CommandContext {
public:
    CommandContext(std::ostream& out, std::ostream& err, std::istream& in) : out(out), err(err), in(in) {}
    CommandContext(const CommandContext&) = delete;
    CommandContext& operator=(const CommandContext&) = delete;

    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    // The name the program was started by (`update` finds the file to replace with it).
    std::optional<std::string> argumentZero;

    void setAction(const CLI::App* command, CommandAction action) { actions_[command] = std::move(action); }
    // None for a group: the group then shows its help.
    const CommandAction* actionFor(const CLI::App* command) const {
        auto found = actions_.find(command);
        return found == actions_.end() ? nullptr : &found->second;
    }

private:
    std::map<const CLI::App*, CommandAction> actions_;
};

using RegisterCommand = void (*)(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
