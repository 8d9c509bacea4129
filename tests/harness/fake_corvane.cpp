#include "fake_corvane.hpp"

#include "support/file_text.hpp"

namespace wayloft::testing {

namespace fs = std::filesystem;
using corvane::testing::writeRaw;

const std::string FakeCorvane::compatibleCapabilities =
    R"({"active_model_aliasing":1,"attributed_usage":2,"independent_request":1,"request_attribution":2,)"
    R"("route_control":2,"route_metadata":2,"session_storage":2})";
const std::string FakeCorvane::capabilitiesWithoutUsage =
    R"({"active_model_aliasing":1,"independent_request":1,"request_attribution":2,"route_control":2,)"
    R"("route_metadata":2,"session_storage":2})";

FakeCorvane::FakeCorvane(fs::path folder) : folder_(std::move(folder)), program_(folder_ / "corvane") {
    writeRaw(program_,
             "#!/bin/sh\n"
             "here=$(dirname \"$0\")\n"
             "printf '%s\\n' \"$*\" >> \"$here/calls.log\"\n"
             "case \"$1\" in\n"
             "--version) key=version;;\n"
             "route) key=\"route-$2\";;\n"
             "*) key=\"$1\";;\n"
             "esac\n"
             "[ -f \"$here/$key.err\" ] && cat \"$here/$key.err\" >&2\n"
             "[ -f \"$here/$key.out\" ] && cat \"$here/$key.out\"\n"
             "[ -f \"$here/$key.status\" ] && exit \"$(cat \"$here/$key.status\")\"\n"
             "exit 0\n");
    // owner_all gives the owner read, write and run rights and gives others nothing; without the
    // run bit the script could not be started.
    fs::permissions(program_, fs::perms::owner_all);
    reply("version", "1.20.0\n");
    reply("capabilities", compatibleCapabilities);
}

void FakeCorvane::reply(const std::string& key, const std::string& out, int status, const std::string& err) const {
    writeRaw(folder_ / (key + ".out"), out);
    writeRaw(folder_ / (key + ".status"), std::to_string(status));
    writeRaw(folder_ / (key + ".err"), err);
}

std::vector<std::string> FakeCorvane::calls() const {
    return corvane::testing::lines(corvane::testing::readAll(folder_ / "calls.log"));
}

}  // namespace wayloft::testing
