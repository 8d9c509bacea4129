// `wlft doctor [--json] [--live]`: one record of whether the harness, its engine, the corvane
// program, the local credential, the distribution and (asked for) a real completion are ready.
#include "harness/cli/main.hpp"

#include "harness/core/distribution/distribution_manager.hpp"
#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/error.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/skills/skill_manager.hpp"
#include "harness/core/wayloft.hpp"

#include <boost/json/object.hpp>

#include <iostream>

namespace wayloft {
namespace {

// Seconds the live completion probe may take.
constexpr int kProbeTimeoutSeconds = 20;

// The port the shared route runs on; a status that cannot be read is no error here.
int routePortOf(const CorvaneClient& proxy, const std::optional<CorvaneRuntime>& contract) {
    // Without a runtime that meets the contract, the route is not asked and the default port is
    // used.
    if (!contract) return CorvaneClient::defaultPort;
    try {
        return routePort(proxy.routeStatus(contract->url));
    } catch (const std::exception&) {
        return CorvaneClient::defaultPort;
    }
}

// Absent text becomes JSON null, so the key is still present in the report.
boost::json::value optionalText(const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// Text after "key: " in the plain report: strings lose their quotes, null shows as <null>, objects
// and arrays are written with sorted keys, and numbers take the writer's default form.
std::string textLine(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string: return std::string(value.get_string());
        case boost::json::kind::null: return "<null>";
        case boost::json::kind::bool_: return value.get_bool() ? "true" : "false";
        case boost::json::kind::object:
        case boost::json::kind::array: return writeJSON(value, {.sortedKeys = true});
        default: return writeJSON(value);
    }
}

}  // namespace

// Gathers every check into one JSON object, prints it as JSON or as sorted lines, and only then
// decides the exit status.
void Main::doctor(bool json, bool live, const WayloftPaths& paths, const EngineManager& engines,
                  const CorvaneClient& proxy) {
    // The discovery with true decides contract readiness, the port and whether a probe runs; the
    // one with false supplies the reported corvane path and version.
    const std::optional<CorvaneRuntime> contract = proxy.discover(true);
    const std::optional<CorvaneRuntime> plain = proxy.discover(false);
    const std::size_t skillsInstalled = WayloftSkillManager(paths).installedSkills().size();
    // One environment is read and shared by the credential resolution and the distribution status.
    const Environment environment = processEnvironment();
    const CorvaneLocalCredential::Resolution credential = CorvaneLocalCredential::resolve(environment);
    // The live probe and the endpoint follow the route's real port.
    const int port = routePortOf(proxy, contract);

    std::string inference = "unverified";
    std::optional<std::string> inferenceError;
    // The probe runs only with --live and a contract runtime; otherwise inference stays
    // "unverified".
    if (live && contract) {
        try {
            proxy.probeInference(kProbeTimeoutSeconds, credential.value(CorvaneLocalCredential::enginePlaceholder),
                                 port);
            inference = "available";
        } catch (const std::exception& error) {
            inference = "unavailable";
            // Any exception counts as unavailable, and its description is kept for
            // inference_error.
            inferenceError = describeFailure(error);
        }
    }

    const std::optional<std::string> override = engineOverride();
    const bool engineReady = engines.readyExecutable(override).has_value();
    const bool contractReady = contract.has_value();

    boost::json::object report;
    report["product"] = Wayloft::productName;
    report["wayloft"] = Wayloft::version;
    report["root"] = paths.root().string();
    report["skills_path"] = paths.skills().string();
    report["skills_installed"] = static_cast<std::int64_t>(skillsInstalled);
    report["engine"] = Wayloft::engineIdentifier;
    report["opencode_ready"] = engineReady;
    report["opencode_override"] = optionalText(override);
    report["corvane_path"] = plain ? boost::json::value(plain->url.string()) : boost::json::value(nullptr);
    report["corvane_version"] = plain ? boost::json::value(plain->version) : boost::json::value(nullptr);
    report["corvane_contract_ready"] = contractReady;
    report["local_credential_source"] = CorvaneLocalCredential::rawValue(credential.source);
    report["inference_status"] = inference;
    // ready needs inference to be "available", which only a passed live probe sets, so without
    // --live it is false; structural_ready leaves the probe out.
    report["ready"] = contractReady && engineReady && inference == "available";
    report["structural_ready"] = contractReady && engineReady;
    report["distribution"] = toJSON(WayloftDistributionManager(paths).status(environment));
    report["expected_stable_path"] = paths.corvaneStable().string();
    report["endpoint"] = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    // Present only after a failed probe.
    if (inferenceError) report["inference_error"] = *inferenceError;

    if (json) {
        printEncoded(boost::json::value(std::move(report)));
    } else {
        // A std::map so the text form lists keys alphabetically, whatever order the JSON object
        // holds.
        std::map<std::string, std::string> lines;
        for (const auto& member : report) lines[std::string(member.key())] = textLine(member.value());
        for (const auto& [key, value] : lines) std::cout << key << ": " << value << '\n';
    }

    // Decided after printing: the engine, the credential and the distribution never count.
    if (!contractReady || (live && inference != "available")) throw ExitRequest{2};
}

}  // namespace wayloft
