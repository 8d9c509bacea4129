/*
 * Implements the request subcommand, which runs one attributed chat completion through a
 * short-lived private proxy. runRequest validates options and attribution, reads a schema-1 JSON
 * body from stdin and resolves the upstream key, plus a local proxy credential when one is needed.
 * It starts a ProxyServer on loopback with session stats attached and posts the rewritten body to
 * it. IndependentRequestAssistantReply checks that the reply holds a consistent assistant message.
 * The command then derives cost provenance, prints JSON or text, stops the proxy through
 * ProxyGuard and waits for the session journal.
 */
#include "cli/commands/request_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "cli/support/command_failure.hpp"
#include "cli/support/loopback_post.hpp"
#include "cli/support/proxy_configuration_builder.hpp"
#include "core/config/context_compaction_configuration.hpp"
#include "core/config/prompt_caching_configuration.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/config/proxy_configuration.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/contract/agent_envelope.hpp"
#include "core/engine/proxy_server.hpp"
#include "core/format/dates.hpp"
#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/models/known_model_metadata.hpp"
#include "core/platform/loopback.hpp"
#include "core/records/fernhold_request_lease.hpp"
#include "core/records/fernhold_route_store.hpp"
#include "core/records/request_attribution.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/secrets/secrets_provider.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

// These defaults match the default strings registered for the options in registerRequestCommand.
struct RequestOptions {
    std::string provider;
    std::string model;
    std::optional<std::string> url;
    std::string sessionId;
    std::string role = "navigator";
    std::string client = "wayloft";
    double timeoutSeconds = 45;
    std::int64_t maxOutputTokens = 2048;
    bool json = false;
};

constexpr const char* commandName = "request";
constexpr const char* badInput = "stdin must be schema-1 JSON with a bounded non-empty messages array";
constexpr const char* badURL = "--url must use HTTPS or loopback HTTP with no userinfo, query, or fragment";
constexpr const char* credentialsStayHome =
    "Stored credentials are sent only to the provider's official API base URL or a loopback URL.";
constexpr const char* exchangeFailed = "Independent request timed out or failed";
constexpr const char* invalidReply = "Independent request returned an invalid or oversized response";
constexpr const char* noAssistantContent = "Independent request returned no assistant content or tool calls";
constexpr const char* fernholdClient = "fernhold";

[[noreturn]] void fail(const char* code, std::string message) { throw CLIFailure(code, std::move(message)); }

// Reads one byte beyond the limit so oversize is detectable: receiving maximumRequestInputBytes +
// 1 bytes makes parseInput reject the input. A short read at end of input only sets eof and fail
// and is accepted; only bad() is treated as an error.
std::string readInput(std::istream& in) {
    std::string bytes;
    bytes.resize(maximumRequestInputBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw std::runtime_error("Standard input could not be read.");
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Rejects empty or oversized input, a non-object or empty object, a schema_version other than the
// integer 1, and messages that are not a non-empty array of objects. Other members pass through
// unchecked.
std::optional<boost::json::object> parseInput(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > maximumRequestInputBytes) return std::nullopt;
    auto object = json::tryParseObject(bytes);
    if (!object || object->empty()) return std::nullopt;
    auto version = json::intMember(*object, "schema_version");
    if (!version || *version != 1) return std::nullopt;
    const auto* messages = object->if_contains("messages");
    if (!messages || !messages->is_array() || messages->as_array().empty()) return std::nullopt;
    for (const auto& message : messages->as_array())
        if (!message.is_object()) return std::nullopt;
    return object;
}

// An environment variable that is set, even to an empty string, takes precedence; any exception
// from the store counts as no key.
std::optional<std::string> upstreamKey(UpstreamProvider provider, SecretsProvider& secrets) {
    auto name = provider.secretKey();
    if (!name) return std::nullopt;
    const std::string variable(*name);
    if (const char* value = std::getenv(variable.c_str())) return std::string(value);
    try {
        return secrets.get(variable);
    } catch (...) {
        return std::nullopt;
    }
}

// Stops the private proxy on every path; the success path stops it itself to see errors.
class ProxyGuard {
public:
    explicit ProxyGuard(ProxyServer& server) : server_(server) {}
    // The destructor swallows stop errors because it runs while a CLIFailure is unwinding, and a
    // second exception escaping there would terminate the process.
    ~ProxyGuard() {
        if (!running_) return;
        try {
            server_.stop();
        } catch (...) {
        }
    }
    // Clears running_ before stopping, so the destructor does not stop the server again and any
    // error from this stop reaches the caller.
    void stop() {
        running_ = false;
        server_.stop();
    }

private:
    ProxyServer& server_;
    bool running_ = true;
};

// lease belongs to the caller, so it outlives a failure thrown from here and is released only when
// the action ends.
void runRequest(const RequestOptions& options, CommandContext& context,
                std::unique_ptr<FernholdRequestLease>& lease) {
    auto provider = UpstreamProvider::fromRawValue(options.provider);
    if (!provider) fail("E001", "Unknown provider: " + options.provider);
    auto attribution = RequestAttribution::validated(options.client, options.sessionId, options.role);
    if (!attribution) fail("E034", "Request requires a known client, valid session UUID, and role lead|navigator");
    if (options.maxOutputTokens < minimumRequestOutputTokens || options.maxOutputTokens > maximumRequestOutputTokens)
        fail("E034", "--max-output-tokens must be between 128 and 16384");
    // isfinite rules out NaN and infinity; !(x > 0) then rejects zero and negatives.
    if (!std::isfinite(options.timeoutSeconds) || !(options.timeoutSeconds > 0))
        fail("E034", "--timeout-seconds must be a finite positive number");
    if (options.url && !isAcceptableRequestURL(*options.url)) fail("E036", badURL);

    // stdin is read only after every option check has passed, so a bad option fails without
    // consuming input.
    auto input = parseInput(readInput(context.in));
    if (!input) fail("E034", badInput);

    auto secrets = SecretsProviderFactory::make();
    auto key = upstreamKey(*provider, *secrets);
    // loopbackURL is false whenever no --url is given, even for a local provider.
    const bool loopbackURL = options.url && isLocalhostURL(*options.url);
    // A missing key is fatal only when the provider is remote and the URL is not loopback.
    if (!key && !provider->isLocal() && !loopbackURL) fail("E004", "No stored credential for " + options.provider);
    // A provider key goes only to the provider's own hosts or to a local server.
    if (key && options.url && !loopbackURL &&
        ProviderCredentialResolver::classifyOverride(*options.url, *provider).kind !=
            UpstreamOverrideTrust::Kind::official) {
        fail("E036", credentialsStayHome);
    }

    std::optional<std::string> masterKey;
    // When requiresAuthentication says so for this key, the shared local credential is loaded or
    // created and later sent as the Bearer token; otherwise no Authorization header is added.
    if (LocalProxyCredential::requiresAuthentication(false, key)) {
        masterKey = LocalProxyCredential::resolveOrCreate(*secrets);
    }

    // Only the fernhold client takes a lease, recording session, provider, model and the current
    // time under the route store's default directory.
    if (attribution->client == fernholdClient) {
        lease = std::make_unique<FernholdRequestLease>(
            IndependentRequestActivity{attribution->sessionID, options.provider, options.model, dates::now()},
            FernholdRouteStore::defaultDirectory());
    }

    // stats is handed to the proxy configuration so the exchange is recorded under this client and
    // session; the same object is waited on at the end.
    auto stats = std::make_shared<SessionStats>(SessionReportStore::defaultURL(), attribution->client,
                                                attribution->sessionID);
    // The base URL is --url when given, else the provider's preferred one, and the requested model
    // is the only model passed in.
    ProxyConfigurationSettings settings = standardProxySettings(
        *provider, options.url ? *options.url : std::string(provider->preferredAPIBaseURL()), key, masterKey,
        {options.model});
    settings.sessionStats = stats;
    // Prompt caching uses its defaults and context compaction is disabled for this single
    // exchange.
    settings.promptCaching = PromptCachingConfiguration::defaults();
    settings.contextCompaction = ContextCompactionConfiguration::disabled();
    // The command's own time-out also bounds the upstream.
    settings.upstreamRequestTimeout = options.timeoutSeconds;
    const ProxyConfiguration config(std::move(settings));

    ProxyServer server;
    std::uint16_t port = 0;
    try {
        // start returns the port it bound; any start failure becomes E003.
        port = server.start(config);
    } catch (const std::exception&) {
        fail("E003", "Independent loopback runtime failed to start");
    }
    // The guard exists only after a successful start, so a failed start leaves nothing to stop.
    ProxyGuard guard(server);

    // The body is the input with schema_version and max_completion_tokens removed and with model,
    // max_tokens and stream overwritten, so the caller cannot set them. E.g. {schema_version:1,
    // messages:[...], max_completion_tokens:99} with default options becomes {messages:[...],
    // model:<--model>, max_tokens:2048, stream:false}.
    boost::json::object body = *input;
    body.erase("schema_version");
    body.erase("max_completion_tokens");
    body["model"] = options.model;
    body["max_tokens"] = options.maxOutputTokens;
    body["stream"] = false;

    LoopbackPost post;
    post.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    post.body = json::write(body, {.escapeSlashes = false});
    post.timeoutSeconds = options.timeoutSeconds;
    post.maxReplyBytes = maximumRequestReplyBytes;
    post.headers.emplace_back("Content-Type", "application/json");
    // Authorization is sent only when a local credential was resolved above.
    if (masterKey) post.headers.emplace_back("Authorization", "Bearer " + *masterKey);
    // These headers carry the validated client, session and role rather than the raw option
    // values.
    post.headers.emplace_back("X-Corvane-Client", attribution->client);
    post.headers.emplace_back("X-Corvane-Session-ID", attribution->sessionID);
    post.headers.emplace_back("X-Corvane-Role", attribution->role);

    auto reply = postToLoopback(post);
    // nullopt means the exchange itself failed or timed out; a non-200 status, an oversized reply
    // or a body that is not a JSON object is rejected as invalid.
    if (!reply) fail("E005", exchangeFailed);
    if (reply->statusCode != 200 || reply->oversized) fail("E005", invalidReply);
    auto result = json::tryParseObject(reply->body);
    if (!result) fail("E005", invalidReply);

    auto returnedModel = json::stringMember(*result, "model");
    std::optional<IndependentRequestAssistantReply> assistant;
    try {
        // Any structural problem in the reply surfaces as an exception from the constructor and
        // becomes E005.
        assistant.emplace(*result);
    } catch (const std::exception&) {
        fail("E005", noAssistantContent);
    }

    // A missing usage object is replaced by an empty one, so token counts and cost simply stay
    // absent.
    boost::json::object noUsage;
    const boost::json::object* usage = json::objectMember(*result, "usage");
    if (!usage) usage = &noUsage;
    auto promptTokens = json::intMember(*usage, "prompt_tokens");
    auto completionTokens = json::intMember(*usage, "completion_tokens");
    auto reportedCost = json::numberMember(*usage, "cost");

    // Provenance is provider_reported when usage has a cost. Otherwise it is a catalog estimate
    // from known metadata for the returned model, or the requested one if none was returned, with
    // missing token counts taken as 0. Failing both, it stays unavailable.
    std::optional<double> estimate;
    std::string provenance = "unavailable";
    if (reportedCost) {
        provenance = "provider_reported";
    } else if (auto metadata = knownModelMetadata(*provider, returnedModel ? *returnedModel : options.model,
                                                  dates::now())) {
        estimate = metadata->estimatedCostUSD(promptTokens.value_or(0), completionTokens.value_or(0));
        if (estimate) provenance = "provider_known_catalog_estimate";
    }

    // Optional fields are left out when absent, while cost_provenance and runtime are always
    // written.
    if (options.json) {
        boost::json::object data;
        if (assistant->output) data["output"] = *assistant->output;
        data["message_json"] = assistant->messageJSON;
        data["finish_reason"] = assistant->finishReason;
        data["client"] = attribution->client;
        data["session_id"] = attribution->sessionID;
        data["provider"] = options.provider;
        data["requested_model"] = options.model;
        if (returnedModel) data["returned_model"] = *returnedModel;
        data["role"] = attribution->role;
        if (promptTokens) data["prompt_tokens"] = *promptTokens;
        if (completionTokens) data["completion_tokens"] = *completionTokens;
        if (reportedCost) data["provider_reported_cost_usd"] = *reportedCost;
        if (estimate) data["estimated_cost_usd"] = *estimate;
        data["cost_provenance"] = provenance;
        data["runtime"] = "ephemeral_loopback";
        printEnvelope(AgentEnvelope::forCommand(commandName, std::move(data)), context);
    } else if (assistant->output) {
        context.out << *assistant->output << '\n';
    } else {
        context.out << "Assistant returned tool calls" << '\n';
    }
    context.out.flush();

    // Stopped explicitly so that a stop failure is reported instead of being swallowed by the
    // guard's destructor.
    guard.stop();
    // The exchange's journal line is queued before the reply; make sure it is on disk.
    stats->waitForJournal();
}

}  // namespace

// Choices must be a non-empty array of objects, the first choice's message must have role
// assistant, and finish_reason must be a string. Only the first choice is used after that.
IndependentRequestAssistantReply::IndependentRequestAssistantReply(const boost::json::object& result) {
    const auto* choices = result.if_contains("choices");
    if (!choices || !choices->is_array() || choices->as_array().empty()) throw AssistantReplyError("Invalid assistant response");
    for (const auto& choice : choices->as_array())
        if (!choice.is_object()) throw AssistantReplyError("Invalid assistant response");
    const auto& first = choices->as_array().front().as_object();
    const auto* message = json::objectMember(first, "message");
    if (!message || json::stringMember(*message, "role") != std::optional<std::string>("assistant"))
        throw AssistantReplyError("Invalid assistant response");
    auto finish = json::stringMember(first, "finish_reason");
    if (!finish) throw AssistantReplyError("Invalid assistant response");

    std::size_t toolCalls = 0;
    // tool_calls counts only when it is an array whose elements are all objects; anything else
    // counts as zero calls.
    if (const auto* calls = message->if_contains("tool_calls"); calls && calls->is_array()) {
        bool allObjects = true;
        for (const auto& call : calls->as_array())
            if (!call.is_object()) allObjects = false;
        if (allObjects) toolCalls = calls->as_array().size();
    }
    // finish_reason tool_calls and a non-zero call count must go together; e.g. finish stop with
    // two calls, or finish tool_calls with none, both throw.
    if ((*finish == "tool_calls") != (toolCalls > 0)) throw AssistantReplyError("Inconsistent assistant response");
    output = json::stringMember(*message, "content");
    // The message needs string content or at least one tool call.
    if (!output && toolCalls == 0) throw AssistantReplyError("Inconsistent assistant response");

    // The message is serialized again with sorted keys and escaped slashes, then UTF-8-repaired,
    // so messageJSON is a stable string.
    messageJSON = text::repairUtf8(json::write(*message, {.sortedKeys = true, .escapeSlashes = true}));
    finishReason = *finish;
}

// parse_uri_reference also parses relative references, but the scheme and authority checks reject
// them. HTTPS passes for any host; plain HTTP passes only for a localhost URL.
bool isAcceptableRequestURL(const std::string& text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed || !parsed->has_scheme() || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
    if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return false;
    const std::string scheme = text::lowercasedAscii(parsed->scheme());
    if (scheme == "https") return true;
    return scheme == "http" && isLocalhostURL(text);
}

// Provider, model and session id are required; role, client, timeout and output-token limit
// default to navigator, wayloft, 45 and 2048.
void registerRequestCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("request", "Run one independent attributed request from JSON on stdin.");
    auto options = std::make_shared<RequestOptions>();
    command->add_option("--provider", options->provider)->required();
    command->add_option("--model", options->model)->required();
    command->add_option("--url", options->url, "Explicit upstream base URL (HTTPS or loopback HTTP).");
    command->add_option("--session-id", options->sessionId)->required();
    command->add_option("--role", options->role)->default_str("navigator");
    command->add_option("--client", options->client, "Attributed client: wayloft, ziroz-adava, or fernhold.")
        ->default_str("wayloft");
    command->add_option("--timeout-seconds", options->timeoutSeconds, "Request timeout in seconds.")->default_str("45");
    command->add_option("--max-output-tokens", options->maxOutputTokens)->default_str("2048");
    command->add_flag("--json", options->json);
    context.setAction(command, [&context, options] {
        // The lease outlives the failure report and ends with the command.
        std::unique_ptr<FernholdRequestLease> lease;
        runReporting(context, commandName, options->json, [&] { runRequest(*options, context, lease); });
    });
}

}  // namespace corvane::cli
