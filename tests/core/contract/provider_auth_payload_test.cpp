/*
 * Checks the JSON that toJson writes for one provider's auth state and for a list of them, using
 * json::write in machineReadable mode. Optional members (path, verification result, verification
 * error, model count) appear only when set, and keys come out sorted. The positional initialisers
 * show the field order: provider, status, stored, backend, path, verified, verification status,
 * verification error, model count.
 */
#include "core/contract/provider_auth_payload.hpp"
#include "core/format/json.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ProviderAuthPayload, WithoutVerificationOnlyTheFourKeysAndPath) {
    // Only the four required fields are set, so exactly four keys are written.
    ProviderAuthPayload payload{"zai", "not_set", false, "keychain+file-fallback"};
    EXPECT_EQ(json::write(toJson(payload), json::machineReadable),
              R"({"backend":"keychain+file-fallback","provider":"zai","status":"not_set","stored":false})");
    // Setting path adds one key, which sorts between "backend" and "provider".
    payload.path = "/tmp/s/secrets.json";
    EXPECT_EQ(json::write(toJson(payload), json::machineReadable),
              R"({"backend":"keychain+file-fallback","path":"/tmp/s/secrets.json","provider":"zai",)"
              R"("status":"not_set","stored":false})");
}

TEST(ProviderAuthPayload, VerificationMembers) {
    // The path is left nullopt and the verification error is absent. verified, verification_status
    // and model_count are written, and no "path" key appears.
    ProviderAuthPayload verified{"zai", "stored", true, "file", std::nullopt, true, "verified", std::nullopt, 12};
    EXPECT_EQ(json::write(toJson(verified), json::machineReadable),
              R"({"backend":"file","model_count":12,"provider":"zai","status":"stored","stored":true,)"
              R"("verification_status":"verified","verified":true})");
    // A rejected check writes its error text, and because no model count is given, "model_count"
    // is left out.
    ProviderAuthPayload rejected{"zai", "stored", true, "file", std::nullopt, false, "rejected", "Upstream said no."};
    auto value = toJson(rejected);
    EXPECT_EQ(value.at("verification_error").as_string(), "Upstream said no.");
    EXPECT_FALSE(value.as_object().contains("model_count"));
}

TEST(ProvidersAuthPayload, ListAndPath) {
    // An empty list still writes "providers":[], and with no path set there is no "path" key.
    EXPECT_EQ(json::write(toJson(ProvidersAuthPayload{}), json::machineReadable), R"({"providers":[]})");
    // Two entries built from their four required fields, plus "/p" as the list's own path. The
    // entries keep their given order, so index 1 is "b".
    ProvidersAuthPayload two{{{"a", "stored", true, "file"}, {"b", "not_required", false, "none"}}, "/p"};
    auto value = toJson(two);
    EXPECT_EQ(value.at("providers").as_array().size(), 2u);
    EXPECT_EQ(value.at("providers").at(1).at("provider").as_string(), "b");
    EXPECT_EQ(value.at("path").as_string(), "/p");
}

}  // namespace
}  // namespace corvane
