/*
 * Checks that an update package is accepted only with a valid signature by the configured key, and
 * that the plugin's commands are answered with an error. Signers made in the test supply keys and
 * signatures, which go through the same parsing and verification functions as the shipped key.
 * Refusals are compared by their full message, since the message shows which check stopped the
 * signature.
 */
#include <gtest/gtest.h>

#include <memory>

#include "context/app_config.hpp"
#include "context/assets.hpp"
#include "platform/shell/updater_plugin.hpp"
#include "tests/ipc/fakes.hpp"
#include "tests/support/fake_service/releases.hpp"

namespace quilta {
namespace {

using fake::TestSigner;
const auto b64 = fake::base64;

TEST(UpdateSignature, OnlyTheConfiguredKeysSignatureOfTheExactPackagePasses) {
    TestSigner signer("\x01\x02\x03\x04\x05\x06\x07\x08");
    auto key = shell::parse_update_public_key(signer.public_key_setting());
    ASSERT_TRUE(key) << key.error().message;
    // The id's bytes are read as a little-endian number, so 01 to 08 print in reverse order.
    EXPECT_EQ(key->key_id_text(), "0807060504030201");
    const std::string package = "#!/bin/sh\necho new build\n";

    // Minisign marks a signature over the package's hash with "ED" and one over the package itself
    // with "Ed"; both are accepted, as plain text or wrapped in base64.
    for (std::string alg : {"ED", "Ed"}) {
        auto sig = signer.signature(package, alg);
        EXPECT_TRUE(shell::verify_update_signature(package, sig, *key)) << alg;
        EXPECT_TRUE(shell::verify_update_signature(package, b64(sig), *key)) << alg << " as carried in a manifest";
    }

    auto good = signer.signature(package);
    auto forged_comment = good;
    // Replaces 11 characters with 11 and leaves the package's signature intact, so only the
    // separate signature covering the trusted comment can fail.
    forged_comment.replace(forged_comment.find("timestamp:1"), 11, "timestamp:2");
    // Has the configured id but a key of its own: it passes the id comparison and fails at the
    // signature, while `other` is stopped at the id.
    TestSigner other_same_id("\x01\x02\x03\x04\x05\x06\x07\x08");
    TestSigner other("\x09\x09\x09\x09\x09\x09\x09\x09");
    const std::pair<std::string, std::string> refused[] = {
        {good.substr(0, good.size() / 2), "Invalid update signature: not a minisign signature"},
        {"not a signature", "Invalid update signature: not a minisign signature"},
        {forged_comment, "Update signature's trusted comment does not match"},
        {other_same_id.signature(package), "Update signature does not match the package"},
        {other.signature(package), "Update signature was made with key 0909090909090909, not the configured key 0807060504030201"},
    };
    for (const auto& [sig, message] : refused) {
        auto r = shell::verify_update_signature(package, sig, *key);
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().message, message);
    }
    // One added space is enough to break a signature that passed above.
    auto tampered = shell::verify_update_signature(package + " ", good, *key);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message, "Update signature does not match the package");
}

TEST(UpdateSignature, ShippedKeyIsAWellFormedMinisignKey) {
    auto ctx = context::generate_app_context(context::embedded_assets());
    ASSERT_TRUE(ctx);
    shell::UpdaterPlugin plugin(ctx->config.plugins["updater"]);
    ASSERT_TRUE(plugin.public_key()) << plugin.public_key().error().message;
    // The same id the key file's comment line names.
    EXPECT_EQ(plugin.public_key()->key_id_text(), "E7BB39C92ADC08E9");
    EXPECT_EQ(plugin.endpoints(), ctx->config.plugins["updater"]["endpoints"].get<std::vector<std::string>>());

    for (const char* bad : {"", "####", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJj"})
        EXPECT_FALSE(shell::parse_update_public_key(bad)) << bad;
    // A missing key does not stop construction; the error comes out when the key is asked for.
    shell::UpdaterPlugin unconfigured(nlohmann::json::object());
    EXPECT_FALSE(unconfigured.public_key());
}

TEST(UpdaterPlugin, CommandsSayTheyAreNotAvailable) {
    shell::UpdaterPlugin plugin(nlohmann::json::object());
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
        auto answer = std::make_shared<ipc::testing::Answer>();
        plugin.handle(command, nlohmann::json::object(), ipc::Reply(std::make_shared<ipc::testing::RecordingChannel>(answer)));
        EXPECT_FALSE(answer->ok);
        // The rejection is a plain JSON string, so the expected text is dumped to get the same
        // quotes.
        EXPECT_EQ(answer->json, nlohmann::json(fmt::format("Command plugin:updater|{} is not available in this build", command)).dump());
    }
}

}  // namespace
}  // namespace quilta
