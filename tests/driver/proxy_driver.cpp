// Starts the proxy from command-line settings (optionally against an in-process
// fake provider), prints {"port":..,"upstream_port":..} on one line and serves
// until standard input closes or a termination signal arrives. The end-to-end
// suites drive it.
#include "core/config/proxy_configuration.hpp"
#include "core/engine/nio_proxy_server.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/session_stats.hpp"
#include "support/fake_upstream.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Bad arguments return 2 straight from main, which keeps them apart from a failed start (1).
// Nothing is written to stdout in either case.
int usage() {
    std::cerr << "usage: corvane_test_proxy [--fake-upstream] [--provider ID] [--base-url URL] [--upstream-key KEY]\n"
                 "       [--master-key KEY] [--require-auth] [--allow MODEL]... [--model MODEL] [--port N]\n"
                 "       [--journal PATH] [--threads N]\n";
    return 2;
}

// Written by the signal handlers and by the stdin watcher thread, and polled by main every 50 ms.
// It is volatile sig_atomic_t so that a write made inside a handler is seen by the loop.
volatile std::sig_atomic_t stopRequested = 0;

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    // Defaults are the loopback host and the OpenAI provider. Each option parsed below overrides
    // one field.
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .upstreamProvider = UpstreamProvider::openAI};
    bool fake = false;
    unsigned threads = 0;
    std::optional<std::string> journal;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Consumes the next word by advancing i, so the loop does not read it again as an option.
        // At the end of argv it returns nullopt, which leads to usage().
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (option == "--fake-upstream") {
            fake = true;
        } else if (option == "--require-auth") {
            settings.requiresAuth = true;
        } else {
            // Every option other than the two flags takes a value. An unrecognised option
            // therefore still swallows the word after it before falling through to usage().
            auto argument = value();
            if (!argument) return usage();
            if (option == "--provider") {
                auto provider = UpstreamProvider::fromRawValue(*argument);
                if (!provider) return usage();
                settings.upstreamProvider = *provider;
            } else if (option == "--base-url") settings.upstreamAPIBaseURL = *argument;
            else if (option == "--upstream-key") settings.upstreamAPIKey = *argument;
            else if (option == "--master-key") settings.masterKey = *argument;
            else if (option == "--allow") settings.allowedModels.insert(*argument);
            else if (option == "--model") settings.preferredAnthropicUpstreamModel = *argument;
            else if (option == "--port") settings.port = static_cast<std::uint16_t>(std::stoi(*argument));
            else if (option == "--journal") journal = *argument;
            else if (option == "--threads") threads = static_cast<unsigned>(std::stoi(*argument));
            else return usage();
        }
    }

    // Declared before the server, so it is destroyed after it and outlives every connection the
    // server makes to it.
    std::unique_ptr<testing::FakeUpstream> upstream;
    if (fake) {
        upstream = std::make_unique<testing::FakeUpstream>(2);
        // Runs after parsing, so the fake's URL replaces any --base-url that was given.
        settings.upstreamAPIBaseURL = upstream->baseURL();
    }
    if (journal) {
        // The journal is tagged "cli", and "driver-session" is used when the settings carry no
        // session ID.
        settings.sessionStats = std::make_shared<SessionStats>(std::filesystem::path(*journal), "cli",
                                                               settings.sessionID.value_or("driver-session"));
    }

    ProxyConfiguration config(settings);
    NIOProxyServer server(threads);
    std::uint16_t port = 0;
    try {
        // Returns the port actually bound. On failure the reason goes to stderr and no JSON line
        // is printed.
        port = server.start(config);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    // upstream_port is 0 when no fake provider was started.
    std::cout << "{\"port\":" << port << ",\"upstream_port\":" << (upstream ? upstream->port() : 0) << "}"
              << std::endl;

    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });
    // Standard input closing (the parent went away) also ends the driver.
    std::thread watcher([] {
        char byte;
        // read returns 0 at end of file and -1 on error, and either one ends the loop.
        while (::read(0, &byte, 1) > 0) {
        }
        stopRequested = 1;
    });
    // Detached because it can stay blocked in read indefinitely. Process exit ends it.
    watcher.detach();
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server is stopped explicitly before the locals are destroyed, which still leaves the
    // fake provider running while the server shuts down.
    server.stop();
    return 0;
}
