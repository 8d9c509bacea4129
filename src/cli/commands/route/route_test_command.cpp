// `corvane route test`: proves that the recorded shared route is the one a client expects and
// that a streamed tool call and its continuation work through it, against the running shared
// proxy or, when none runs, a proxy of its own on a free port. Restarts and records nothing.
#include <CLI/App.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "cli/commands/route/route_command.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_option_modes.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/loopback_post.hpp"
#include "cli/support/proxy_configuration_builder.hpp"
#include "cli/support/route_probe_support.hpp"
#include "cli/support/route_state_store.hpp"
#include "cli/support/start_model_resolver.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/config/active_model_alias.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/config/proxy_configuration.hpp"
#include "core/contract/agent_envelope.hpp"
#include "core/engine/proxy_server.hpp"
#include "core/format/error_text.hpp"
#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/files.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

// Names the command both in the JSON envelope and in runReporting's failure output.
constexpr const char* commandName = "route test";
constexpr const char* probeToolName = "corvane_route_probe";
// The transport written to the receipt: the running shared proxy answered on the recorded port.
constexpr const char* transportRunning = "running_shared_route";
// The transport written to the receipt: an in-process proxy was started on a free port for this
// check.
constexpr const char* transportTemporary = "temporary_startup_probe";

// Bounds are inclusive and checked in runChecked: 128 and 16384 pass, 127 and 16385 fail.
constexpr std::int64_t minimumOutputTokens = 128;
constexpr std::int64_t maximumOutputTokens = 16384;
// A probe reply is a few kilobytes; a body past this is not one.
constexpr std::size_t maxReplyBytes = 16 * 1024 * 1024;
// How long the recorded port gets to answer before it is treated as having no running proxy.
constexpr double livenessProbeSeconds = 1.5;

namespace message {
constexpr const char* badLimits = "Use a positive timeout and 128–16384 output tokens.";
constexpr const char* noRoute = "Choose a Wayloft provider and model before testing.";
constexpr const char* selectionChanged = "Wayloft selection changed. Refresh and test again.";
constexpr const char* noKey = "Save the selected provider key first.";
constexpr const char* unhealthy = "The shared proxy is unhealthy. Apply or restart it before testing.";
constexpr const char* noIdentity =
    "The running proxy cannot report its applied endpoint. Update/apply the route before testing.";
constexpr const char* toolCallFailed = "Streaming responded, but the test tool call was not completed correctly.";
constexpr const char* continuationFailed = "Tool continuation did not return a completed answer.";
constexpr const char* proxyChanged = "The running proxy changed during the check. Test again.";
}  // namespace message

// Filled by the command-line options; the required expectations are compared exactly with
// route.json.
struct RouteTestOptions {
    std::string expectedProvider;
    std::string expectedModel;
    std::string expectedUpstreamUrl;
    // Applies to each loopback request separately. A run makes four of them (two identity reads,
    // two streams), so it can take up to four times this.
    double timeoutSeconds = 45;
    std::int64_t maxOutputTokens = 2048;
    bool json = false;
};

struct RouteProbeReceipt {
    std::string provider;
    std::string model;
    std::string endpoint;
    std::string transport;

    // verifiedChecks is a fixed list. A receipt exists only after every check passed, because any
    // failed check throws before one is built.
    boost::json::object toJSON() const {
        return {{"provider", provider},
                {"model", model},
                {"endpoint", endpoint},
                {"transport", transport},
                {"verifiedChecks",
                 {"endpoint", "active_model_alias", "streaming", "tool_call", "tool_continuation"}}};
    }
};

// The route under test, settled before any request.
struct ProbeTarget {
    UpstreamProvider provider;
    std::string recordedModel;  // the text in route.json, as the receipt shows it
    // The model a proxy started for that text serves: its first model.
    std::vector<std::string> models;
    std::string endpoint;
    std::optional<std::string> upstreamKey;
    std::optional<std::string> credential;  // the local client credential, when clients need one

    // Never empty once resolveTarget has filled models, because of its fallback to the raw text.
    const std::string& activeModel() const { return models.front(); }
};

// Every failure raised this way becomes E050 in runRouteTest.
[[noreturn]] void fail(const char* text) { throw RouteProbeFailure(text); }

// A function tool in the chat-completions tools format with one required string parameter, value.
boost::json::object probeTool() {
    boost::json::object parameters{{"type", "object"},
                                   {"properties", {{"value", {{"type", "string"}}}}},
                                   {"required", {"value"}}};
    boost::json::object function{{"name", probeToolName},
                                 {"description", "Return the supplied value for a connection test."},
                                 {"parameters", std::move(parameters)}};
    return {{"type", "function"}, {"function", std::move(function)}};
}

// The same user message opens both turns, so the second request replays the whole conversation.
boost::json::object userMessage() {
    return {{"role", "user"},
            {"content", "Call corvane_route_probe with value ok. Wait for the tool result, then reply with exactly ok."}};
}

// One verification against the proxy on one port. Requests go one after the other.
class RouteVerifier {
public:
    // Holds references to options and target, so both must outlive the verifier. Callers build it
    // as a temporary inside check and verifyOnTemporaryProxy.
    RouteVerifier(const RouteTestOptions& options, const ProbeTarget& target, std::uint16_t port)
        : options_(options), target_(target), base_("http://127.0.0.1:" + std::to_string(port)) {}

    // The order is identity, a first stream that must end in the probe call, a second stream
    // carrying the tool result that must end in an answer, then identity again to show the same
    // proxy served every request.
    RouteProbeReceipt run(const char* transport) {
        const std::string session = identity();
        const RouteProbeReply first = stream({userMessage()});
        const std::string callID = probeCallID(first);
        boost::json::object toolMessage{{"role", "tool"}, {"tool_call_id", callID}, {"content", "ok"}};
        // The second turn carries the user message, the assistant message from the first reply,
        // and the tool result tied to it by callID.
        const RouteProbeReply second = stream({userMessage(), first.assistantMessage(), std::move(toolMessage)});
        // Only finish reason "stop", non-blank content and no further tool calls are checked. A
        // reply other than exactly "ok" still passes.
        if (second.finishReason() != std::optional<std::string>("stop") || text::isBlank(second.content()) ||
            !second.toolCalls().empty()) {
            fail(message::continuationFailed);
        }
        // A different session id means another proxy instance answered between the first and last
        // request.
        if (identity() != session) fail(message::proxyChanged);
        // The receipt shows the recorded text, for example "m1,m2", not the active model "m1".
        return {std::string(target_.provider.rawValue()), target_.recordedModel, target_.endpoint, transport};
    }

private:
    // The credential header is added only when a local client credential was resolved.
    LoopbackPost request(const std::string& path) const {
        LoopbackPost request;
        request.url = base_ + path;
        request.timeoutSeconds = options_.timeoutSeconds;
        request.maxReplyBytes = maxReplyBytes;
        if (target_.credential) request.headers.emplace_back("Authorization", "Bearer " + *target_.credential);
        return request;
    }

    // The proxy's session id, once its identity proved to be the route under test.
    std::string identity() const {
        auto get = request("/v1/corvane/route");
        // Turns the request into a GET with no body.
        get.get = true;
        const auto reply = exchangeWithLoopback(get);
        // A non-200 status and a body that is not a JSON object both end as noIdentity.
        if (reply.statusCode != 200) fail(message::noIdentity);
        const auto object = json::tryParseObject(reply.body);
        if (!object) fail(message::noIdentity);
        // The identity is checked against the active model alone, not the whole recorded list.
        return RouteProbeSupport::validateIdentity(*object, target_.provider.rawValue(), target_.activeModel(),
                                                   target_.endpoint);
    }

    RouteProbeReply stream(boost::json::array messages) const {
        // Requests name the active-model alias rather than a model, so a passing stream also
        // covers the active_model_alias check.
        boost::json::object body{{"model", ActiveModelAlias::id},
                                 {"messages", std::move(messages)},
                                 {"stream", true},
                                 {"max_tokens", options_.maxOutputTokens},
                                 {"tools", {probeTool()}}};
        auto post = request("/v1/chat/completions");
        post.headers.emplace_back("Content-Type", "application/json");
        post.body = json::write(body);
        const auto reply = exchangeWithLoopback(post);
        // The status goes into the message, for example "(HTTP 401).".
        if (reply.statusCode != 200) {
            throw RouteProbeFailure("Wayloft streaming request failed (HTTP " + std::to_string(reply.statusCode) +
                                    ").");
        }
        return RouteProbeReply(reply.body);
    }

    // The id of the one probe call the first turn must end with, asked with value "ok".
    static std::string probeCallID(const RouteProbeReply& reply) {
        // The first turn must stop for tool calls with exactly one call; two calls, or a plain
        // answer, fail.
        if (reply.finishReason() != std::optional<std::string>("tool_calls") || reply.toolCalls().size() != 1)
            fail(message::toolCallFailed);
        const auto& call = reply.toolCalls().front().as_object();
        const auto id = json::stringMember(call, "id");
        const auto* function = json::objectMember(call, "function");
        // A missing id, a missing function object or another tool name all fail the check.
        if (!id || !function || json::stringMember(*function, "name") != std::optional<std::string>(probeToolName))
            fail(message::toolCallFailed);
        const auto arguments = json::stringMember(*function, "arguments");
        // arguments is a JSON string that must parse to an object whose value is "ok"; missing or
        // unparsable arguments fail.
        const auto parsed = arguments ? json::tryParseObject(*arguments) : std::nullopt;
        if (!parsed || json::stringMember(*parsed, "value") != std::optional<std::string>("ok"))
            fail(message::toolCallFailed);
        return *id;
    }

    // References, not copies; see the constructor for their lifetime.
    const RouteTestOptions& options_;
    const ProbeTarget& target_;
    std::string base_;
};

// The recorded route as the expected one, with its key and client credential.
ProbeTarget resolveTarget(const RouteTestOptions& options, const RouteSelection& selection) {
    // A provider id in route.json that is not known means there is no usable route.
    const auto provider = UpstreamProvider::fromRawValue(selection.provider);
    if (!provider) fail(message::noRoute);
    // Exact comparison: expecting "m1" while route.json holds "m1,m2" fails as a changed
    // selection.
    if (selection.provider != options.expectedProvider || selection.model != options.expectedModel)
        fail(message::selectionChanged);

    // The endpoint is the provider's preferred base URL, which requireEndpoint compares with the
    // expected upstream URL.
    ProbeTarget target{*provider, selection.model, {}, provider->preferredAPIBaseURL(), {}, {}};
    RouteProbeSupport::requireEndpoint(target.endpoint, options.expectedUpstreamUrl);

    // route.json may hold a list ("m1,m2"), which `start` serves with its first model active.
    target.models = CLIStartModelResolver::parsedModelList(selection.model);
    // When the text parses to no models, the raw text is used as the single model.
    if (target.models.empty()) target.models = {selection.model};

    auto secrets = SecretsProviderFactory::make();
    // Any outcome other than ResolvedProviderCredential ends as noKey.
    const auto resolution =
        ProviderCredentialResolver::resolveExplicit(*provider, std::nullopt, std::nullopt, *secrets,
                                                    processEnvironment(), false);
    const auto* resolved = std::get_if<ResolvedProviderCredential>(&resolution);
    if (!resolved) fail(message::noKey);
    target.upstreamKey = resolved->apiKey;
    // A client credential is fetched only when requiresAuthentication says clients must present
    // one.
    if (LocalProxyCredential::requiresAuthentication(false, target.upstreamKey))
        target.credential = LocalProxyCredential::resolveOrCreate(*secrets);
    return target;
}

// Nothing is recorded: no session statistics, no input/output log, no PID file.
ProxyConfiguration temporaryConfiguration(const ProbeTarget& target) {
    // The active model is the first: the one Anthropic requests prefer.
    ProxyConfigurationSettings settings =
        standardProxySettings(target.provider, target.endpoint, target.upstreamKey, target.credential, target.models);
    // The temporary proxy uses default prompt caching and automatic context compaction.
    settings.promptCaching = PromptCachingConfiguration::defaults();
    settings.contextCompaction =
        resolveContextCompaction(CLIContextCompactionMode::automatic, standardContextCompactionInputs());
    // Each temporary proxy gets a fresh session id, the one identity() must then see on both
    // reads.
    settings.sessionID = Uuid::random().upper();
    return ProxyConfiguration(std::move(settings));
}

RouteProbeReceipt verifyOnTemporaryProxy(const RouteTestOptions& options, const ProbeTarget& target) {
    ProxyServer server;
    // start returns the port the server listens on, which the verifier then targets.
    const std::uint16_t port = server.start(temporaryConfiguration(target));
    RouteProbeReceipt receipt;
    try {
        receipt = RouteVerifier(options, target, port).run(transportTemporary);
    } catch (...) {
        try {
            server.stop();
        } catch (...) {
        }
        throw;
    }
    try {
        server.stop();
    } catch (...) {
        // One more try so nothing keeps listening; the first failure is the one reported.
        try {
            server.stop();
        } catch (...) {
        }
        throw;
    }
    return receipt;
}

// Runs while route.lock is held.
RouteProbeReceipt check(const RouteTestOptions& options) {
    // Loaded after runChecked took route.lock, so route.json cannot change during the check.
    auto selection = RouteStateStore::load();
    if (!selection) fail(message::noRoute);
    const ProbeTarget target = resolveTarget(options, *selection);

    // An answering port is tested as it stands; the recorded port is used, not a free one.
    if (LocalProxyProbe::probe(selection->port, livenessProbeSeconds).reachable)
        return RouteVerifier(options, target, selection->port).run(transportRunning);
    // A managed proxy that does not answer is not replaced behind its back.
    if (PidFile::read()) fail(message::unhealthy);
    // Reached only when nothing answers and no PID file exists.
    return verifyOnTemporaryProxy(options, target);
}

RouteProbeReceipt runChecked(const RouteTestOptions& options) {
    // !(timeout > 0) also rejects NaN, and isfinite rejects infinity. A timeout of 0 or -1, or 100
    // tokens, fails with badLimits.
    if (!std::isfinite(options.timeoutSeconds) || !(options.timeoutSeconds > 0) ||
        options.maxOutputTokens < minimumOutputTokens || options.maxOutputTokens > maximumOutputTokens) {
        fail(message::badLimits);
    }
    // The state directory must exist before the lock can be taken.
    files::createPrivateDirectories(RouteStateStore::directory());
    // The lock is held until check returns, for the whole verification, including a temporary
    // proxy's lifetime.
    RouteStateStore::Lock lock(RouteStateStore::lockPath());
    return check(options);
}

void runRouteTest(const RouteTestOptions& options, CommandContext& context) {
    RouteProbeReceipt receipt;
    try {
        receipt = runChecked(options);
    } catch (const std::exception& error) {
        // Every failure of this command is E050 with its own sentence and no hint.
        throw CLIFailure("E050", errorText(error));
    }
    // JSON output is the agent envelope around the receipt. Text output is one line such as
    // "Wayloft route verified: p / m1,m2, <endpoint> (running_shared_route)".
    if (options.json) {
        printEnvelope(AgentEnvelope::forCommand(commandName, receipt.toJSON()), context);
        return;
    }
    context.out << "Wayloft route verified: " << receipt.provider << " / " << receipt.model << ", "
                << receipt.endpoint << " (" << receipt.transport << ")\n"
                << std::flush;
}

}  // namespace

void registerRouteTestCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("test", "Verify the selected Wayloft route without restarting it.");
    // Shared with the action lambda, so the parsed values outlive this registration function.
    auto options = std::make_shared<RouteTestOptions>();
    command->add_option("--expected-provider", options->expectedProvider)->required();
    command->add_option("--expected-model", options->expectedModel)->required();
    command->add_option("--expected-upstream-url", options->expectedUpstreamUrl)->required();
    command->add_option("--timeout-seconds", options->timeoutSeconds)->default_str("45");
    command->add_option("--max-output-tokens", options->maxOutputTokens)->default_str("2048");
    command->add_flag("--json", options->json);
    // context is captured by reference and must outlive the parsed command.
    context.setAction(command, [&context, options] {
        runReporting(context, commandName, options->json, [&] { runRouteTest(*options, context); });
    });
}

}  // namespace corvane::cli
