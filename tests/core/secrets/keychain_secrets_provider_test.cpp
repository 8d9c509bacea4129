#include "core/secrets/keychain_secrets_provider.hpp"

#include <gtest/gtest.h>

#include "core/secrets/secrets_error.hpp"
#include "support/fake_keychain.hpp"

namespace corvane {
namespace {

using testing::FakeKeychain;

struct Fixture {
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    KeychainSecretsProvider store{"corvane", keychain};
};

std::string thrownText(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const SecretsError& error) {
        return error.what();
    }
    return "nothing thrown";
}

TEST(KeychainSecretsProvider, StoresReplacesListsAndDeletesUnderItsService) {
    Fixture f;
    f.keychain->put("other", "ZAI_API_KEY", "elsewhere");
    f.store.set("ZAI_API_KEY", "first");
    f.store.set("ZAI_API_KEY", "second");
    f.store.set("OPENAI_API_KEY", "o");
    EXPECT_EQ(f.store.get("ZAI_API_KEY"), "second");
    EXPECT_TRUE(f.store.exists("OPENAI_API_KEY"));
    auto names = f.store.list();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"OPENAI_API_KEY", "ZAI_API_KEY"}));
    f.store.remove("ZAI_API_KEY");
    f.store.remove("ZAI_API_KEY");  // absent: no error
    EXPECT_EQ(f.store.get("ZAI_API_KEY"), std::nullopt);
    EXPECT_FALSE(f.store.exists("ZAI_API_KEY"));
    EXPECT_EQ(f.keychain->stored("other", "ZAI_API_KEY"), "elsewhere");
}

TEST(KeychainSecretsProvider, GetMapsStatuses) {
    struct Case {
        std::int32_t status;
        std::string expectedError;
    };
    for (const Case& c : {Case{-25308, "Keychain OSStatus -25308"}, Case{-25293, "Keychain OSStatus -25293"},
                          Case{-34018, "Keychain OSStatus -34018"}, Case{0, "Keychain OSStatus 0"}}) {
        Fixture f;
        f.keychain->copyStatus = c.status;  // status 0 here comes without data
        EXPECT_EQ(thrownText([&] { f.store.get("ZAI_API_KEY"); }), c.expectedError);
    }
    Fixture f;
    f.keychain->copyStatus = -25300;
    EXPECT_EQ(f.store.get("ZAI_API_KEY"), std::nullopt);
}

TEST(KeychainSecretsProvider, BytesThatAreNotUtf8ReadAsAbsent) {
    Fixture f;
    f.keychain->put("corvane", "ZAI_API_KEY", std::string("\xff\xfe key", 6));
    EXPECT_EQ(f.store.get("ZAI_API_KEY"), std::nullopt);
}

TEST(KeychainSecretsProvider, ExistsCountsItemsThatNeedTheUser) {
    for (std::int32_t status : {0, -25308, -25293}) {
        Fixture f;
        f.keychain->findStatus = status;
        EXPECT_TRUE(f.store.exists("ZAI_API_KEY")) << status;
    }
    Fixture missing;
    missing.keychain->findStatus = -25300;
    EXPECT_FALSE(missing.store.exists("ZAI_API_KEY"));
    Fixture broken;
    broken.keychain->findStatus = -50;
    EXPECT_EQ(thrownText([&] { broken.store.exists("ZAI_API_KEY"); }), "Keychain OSStatus -50");
}

TEST(KeychainSecretsProvider, FailedAddLeavesNoItemAndThrowsItsStatus) {
    Fixture f;
    f.keychain->put("corvane", "ZAI_API_KEY", "old");
    f.keychain->addStatus = -25293;
    EXPECT_EQ(thrownText([&] { f.store.set("ZAI_API_KEY", "new"); }), "Keychain OSStatus -25293");
    EXPECT_EQ(f.keychain->stored("corvane", "ZAI_API_KEY"), std::nullopt);
}

TEST(KeychainSecretsProvider, SetRefusesTextThatIsNotUtf8) {
    Fixture f;
    try {
        f.store.set("ZAI_API_KEY", std::string("\xc3", 1));
        FAIL() << "accepted";
    } catch (const SecretsError& error) {
        EXPECT_EQ(error.kind(), SecretsError::Kind::encodingFailed);
    }
    EXPECT_EQ(f.keychain->calls(), 0);
}

TEST(KeychainSecretsProvider, DeleteAndListMapStatuses) {
    Fixture f;
    f.keychain->deleteStatus = -25300;
    EXPECT_NO_THROW(f.store.remove("ZAI_API_KEY"));
    f.keychain->deleteStatus = -25308;
    EXPECT_EQ(thrownText([&] { f.store.remove("ZAI_API_KEY"); }), "Keychain OSStatus -25308");
    f.keychain->listStatus = -25300;
    EXPECT_TRUE(f.store.list().empty());
    f.keychain->listStatus = -25293;
    EXPECT_EQ(thrownText([&] { f.store.list(); }), "Keychain OSStatus -25293");
}

TEST(KeychainSecretsProvider, UnavailableServiceLooksEmptyAndRefusesWrites) {
    Fixture f;
    f.keychain->unavailable = true;
    EXPECT_EQ(f.store.get("ZAI_API_KEY"), std::nullopt);
    EXPECT_FALSE(f.store.exists("ZAI_API_KEY"));
    EXPECT_TRUE(f.store.list().empty());
    EXPECT_NO_THROW(f.store.remove("ZAI_API_KEY"));
    EXPECT_EQ(thrownText([&] { f.store.set("ZAI_API_KEY", "k"); }), "Keychain OSStatus -25293");
}

}  // namespace
}  // namespace corvane
