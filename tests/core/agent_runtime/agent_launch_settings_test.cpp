/*
 * Tests how AgentLaunchSettings reads, writes and locates its JSON settings file. resolve is
 * strict: an absent, unreadable, oversized or malformed file, or one with any out-of-range or
 * wrongly typed field, yields the whole default settings rather than a partial merge. save writes
 * a private, pretty, key-sorted file that resolves back to an equal value. storageURL picks the
 * file's place from XDG_CONFIG_HOME or the given home, and the last test checks that the
 * argument-free overloads use the process environment.
 */
#include "core/agent_runtime/agent_launch_settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Mode = AgentLaunchSettings::PromptCachingMode;

// Builds settings that differ from the defaults only in port and schema, the two fields every
// accepted file in these cases carries.
AgentLaunchSettings withPort(std::uint16_t port, std::int64_t schema = 3) {
    AgentLaunchSettings settings;
    settings.port = port;
    settings.schema = schema;
    return settings;
}

TEST(AgentLaunchSettingsTest, FileContentsResolveStrictly) {
    testing::TempHome home;
    const fs::path file = home.root() / "settings.json";
    const AgentLaunchSettings defaults;
    AgentLaunchSettings observeOnly = withPort(4100);
    observeOnly.promptCachingMode = Mode::observeOnly;
    AgentLaunchSettings texts = withPort(4100);
    texts.modelID = "glm-4.7";
    texts.upstreamLabel = "Z.ai";
    texts.providerID = " zai ";
    texts.upstreamURL = "https://api.z.ai/api/paas/v4";
    texts.credentialKey = "ZAI_API_KEY";
    texts.contextCompactionEnabled = true;
    AgentLaunchSettings withMetadata = withPort(4100);
    withMetadata.modelMetadata = UpstreamModel::idOnly("m1");

    struct Case {
        const char* contents;
        AgentLaunchSettings expected;
    };
    // Schemas 3, 0 and -1 are kept while 4 is rejected; ports 0, 70000, -1 and 4100.5 are
    // rejected. promptCachingMode matches only the exact lowercase hyphenated spelling. A null
    // optional field counts as absent and unknown keys are ignored. modelMetadata needs an id.
    // Text values such as " zai " keep their spaces.
    const Case cases[] = {
        {R"({"schema":3,"port":4100})", withPort(4100)},
        {R"({"schema":0,"port":4100})", withPort(4100, 0)},
        {R"({"schema":-1,"port":4100})", withPort(4100, -1)},
        {R"({"schema":4,"port":4100})", defaults},
        {R"({"schema":3,"port":0})", defaults},
        {R"({"schema":3,"port":70000})", defaults},
        {R"({"schema":3,"port":-1})", defaults},
        {R"({"schema":3,"port":4100.5})", defaults},
        {R"({"port":4100})", defaults},
        {R"({"schema":null,"port":4100})", defaults},
        {R"({"schema":3})", defaults},
        {R"({"schema":"3","port":4100})", defaults},
        {R"({"schema":3,"port":4100,"promptCachingMode":"observe-only"})", observeOnly},
        {R"({"schema":3,"port":4100,"promptCachingMode":"observe_only"})", defaults},
        {R"({"schema":3,"port":4100,"promptCachingMode":"Auto"})", defaults},
        {R"({"schema":3,"port":4100,"promptCachingMode":"OFF"})", defaults},
        {R"({"schema":3,"port":4100,"promptCachingMode":null,"contextCompactionEnabled":null})", withPort(4100)},
        {R"({"schema":3,"port":4100,"contextCompactionEnabled":"yes"})", defaults},
        {R"({"schema":3,"port":4100,"modelID":7})", defaults},
        {R"({"schema":3,"port":4100,"modelMetadata":{"displayName":"no id"}})", defaults},
        {R"({"schema":3,"port":4100,"modelMetadata":{"id":"m1"}})", withMetadata},
        {R"({"schema":3,"port":4100,"modelMetadata":null,"somethingNew":{"a":[1]}})", withPort(4100)},
        {R"({"schema":3,"port":4100,"modelID":"glm-4.7","upstreamLabel":"Z.ai","providerID":" zai ",
            "upstreamURL":"https:\/\/api.z.ai\/api\/paas\/v4","credentialKey":"ZAI_API_KEY",
            "contextCompactionEnabled":true})",
         texts},
        {"not json", defaults},
        {R"({"schema":3,"port":4100} trailing)", defaults},
        {"[3,4100]", defaults},
        {"", defaults},
    };
    // The same file is rewritten for each case, so every resolve sees only that case's contents.
    for (const auto& c : cases) {
        testing::writeRaw(file, c.contents);
        EXPECT_EQ(AgentLaunchSettings::resolve(file), c.expected) << c.contents;
    }
    // With the file gone resolve gives the defaults, which are port 4000 and schema 3.
    fs::remove(file);
    EXPECT_EQ(AgentLaunchSettings::resolve(file), defaults);
    EXPECT_EQ(defaults.port, 4000);
    EXPECT_EQ(defaults.schema, 3);
}

TEST(AgentLaunchSettingsTest, UnusableFilesGiveTheDefaultsWithoutBlocking) {
    testing::TempHome home;
    const AgentLaunchSettings defaults;

    const fs::path folder = home.root() / "folder.json";
    fs::create_directories(folder);
    EXPECT_EQ(AgentLaunchSettings::resolve(folder), defaults);

    // Nobody ever writes to this FIFO: opening it for reading must not wait for a writer.
    const fs::path fifo = home.root() / "fifo.json";
    // resolve returning at all shows the FIFO was opened without waiting for a writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(AgentLaunchSettings::resolve(fifo), defaults);

    const fs::path nested = home.root() / "nested.json";
    // Nesting 100000 levels deep must end in the defaults rather than a failure.
    testing::writeRaw(nested, std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_EQ(AgentLaunchSettings::resolve(nested), defaults);

    // Valid settings, but more than the reader takes.
    const fs::path huge = home.root() / "huge.json";
    // The pad string alone is maxFileBytes long, so the file is over the limit and rejected
    // although its JSON is valid.
    std::string padded = R"({"schema":3,"port":4100,"pad":")";
    padded += std::string(AgentLaunchSettings::maxFileBytes, 'x') + "\"}";
    testing::writeRaw(huge, padded);
    EXPECT_EQ(AgentLaunchSettings::resolve(huge), defaults);
    // The 24-byte object plus maxFileBytes - 40 spaces is 16 bytes under the limit, and trailing
    // whitespace is accepted, so port 4100 is read.
    testing::writeRaw(huge, R"({"schema":3,"port":4100})" + std::string(AgentLaunchSettings::maxFileBytes - 40, ' '));
    EXPECT_EQ(AgentLaunchSettings::resolve(huge), withPort(4100));
}

TEST(AgentLaunchSettingsTest, SaveWritesAPrivatePrettySortedFileThatResolvesEqual) {
    testing::TempHome home;
    AgentLaunchSettings settings = withPort(4321);
    settings.modelID = "glm-4.7";
    settings.upstreamURL = "http://127.0.0.1:9/v1";
    settings.promptCachingMode = Mode::off;
    settings.contextCompactionEnabled = true;
    UpstreamModel model = UpstreamModel::idOnly("glm-4.7");
    model.displayName = "GLM 4.7";
    model.catalogAddedAt = dates::fromSecondsSinceReferenceDate(790000000.25);
    model.contextLength = 200000;
    model.promptPricePer1M = 0.6;
    model.inputModalities = std::vector<std::string>{"text"};
    model.supportedParameters = {"tools", "temperature"};
    settings.modelMetadata = model;

    // The folders "deep" and "er" do not exist yet; save creates them.
    const fs::path file = home.root() / "deep" / "er" / "current-selection.json";
    settings.save(file);
    EXPECT_EQ(AgentLaunchSettings::resolve(file), settings);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Masking with 07777 keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string text = testing::readAll(file);
    // The pretty form uses a two-space indent and " : " between key and value; sorting puts
    // contextCompactionEnabled before modelID.
    EXPECT_NE(text.find("{\n  \"contextCompactionEnabled\" : true,\n  \"modelID\" : \"glm-4.7\",\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"catalogAddedAt\" : 790000000.25"), std::string::npos) << text;
    // Slashes in strings are written escaped as \/.
    EXPECT_NE(text.find(R"("upstreamURL" : "http:\/\/127.0.0.1:9\/v1")"), std::string::npos) << text;
    EXPECT_NE(text.find("\"promptCachingMode\" : \"off\""), std::string::npos);
    // Unset optional fields are left out rather than written as null.
    for (const char* absent : {"upstreamLabel", "providerID", "credentialKey", "null"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    // Keys are sorted at every depth.
    EXPECT_LT(text.find("\"port\""), text.find("\"promptCachingMode\""));
    EXPECT_LT(text.find("\"catalogAddedAt\""), text.find("\"contextLength\""));

    // Saving again over a file others could read leaves it private.
    ::chmod(file.c_str(), 0644);
    // Saving over a 0644 file sets it back to 0600.
    settings.save(file);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AgentLaunchSettingsTest, StorageFollowsTheGivenEnvironmentAndHome) {
    const fs::path home = "/home/someone";
    const fs::path underHome = home / ".config" / "corvane" / "current-selection.json";
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    };
    // An unset, empty, blank or relative XDG_CONFIG_HOME falls back to home/.config. An absolute
    // one is used as given. A leading ~ expands to the home argument.
    const Case cases[] = {
        {std::nullopt, underHome},
        {"", underHome},
        {"  ", underHome},
        {"relative", underHome},
        {"/srv/conf", fs::path("/srv/conf") / "corvane" / "current-selection.json"},
        {"~/conf", home / "conf" / "corvane" / "current-selection.json"},
    };
    for (const auto& c : cases) {
        // HOME in the map points elsewhere, so the expected paths show that the home argument is
        // used, not the map's HOME.
        EnvironmentMap environment{{"HOME", "/elsewhere"}};
        if (c.xdg) environment["XDG_CONFIG_HOME"] = *c.xdg;
        EXPECT_EQ(AgentLaunchSettings::storageURL(environment, home), c.expected) << c.xdg.value_or("unset");
    }
}

TEST(AgentLaunchSettingsTest, CommandsReadCompactionFromTheProcessLocation) {
    testing::TempHome home;
    // Before any save nothing is found, so compaction reads false.
    EXPECT_FALSE(launchSettingsContextCompactionEnabled());
    AgentLaunchSettings settings = withPort(4100);
    settings.contextCompactionEnabled = true;
    // save with no path writes to home.configDir(), and resolve with no path reads the same file
    // back.
    settings.save();
    EXPECT_TRUE(fs::exists(home.configDir() / "current-selection.json"));
    EXPECT_EQ(AgentLaunchSettings::resolve(), settings);
    EXPECT_TRUE(launchSettingsContextCompactionEnabled());
    // An empty XDG_CONFIG_HOME sends the lookup to the home's .config folder, a different file
    // from the one saved, so compaction reads false again.
    home.setEnv("XDG_CONFIG_HOME", "");
    EXPECT_FALSE(launchSettingsContextCompactionEnabled());
}

}  // namespace
}  // namespace corvane
