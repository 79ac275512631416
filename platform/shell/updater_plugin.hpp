// The updater's trust anchor and its plugin surface ("plugin:updater|..."). Every downloaded
// update package must pass `verify_update_signature` against the configured public key before
// anything of it is written, run or installed. Keys and signatures are minisign files: Ed25519
// over the package (or over its BLAKE2b-512 digest, the "ED" form), plus a second signature
// binding the trusted comment to the first.
//
// The plugin's commands answer "not available in this build" for now: checking manifests and
// installing packages belong to the self-update area, which calls the verifier directly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.hpp"
#include "runtime/error.hpp"

namespace quilta::shell {

struct UpdatePublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
    std::string key_id_text() const;  // as minisign prints it: upper-case hex, most significant byte first
};

// `setting` is the configuration's "pubkey": the standard Base64 of the public-key file.
Result<UpdatePublicKey> parse_update_public_key(std::string_view setting);

// A package as the verifier reads it: its BLAKE2b-512 digest, taken while it was written (what the
// "ED" form signs), and the whole package, asked for only by the "Ed" form that signs the bytes
// themselves (or when no digest was taken).
struct SignedPackage {
    std::optional<std::array<std::uint8_t, 64>> blake2b512;
    std::function<Result<std::string_view>()> bytes;
};

// `signature` is the signature file, as text or as the standard Base64 of that text (the form
// update manifests carry). Succeeds only when both signatures verify under `key`.
VoidResult verify_update_signature(const SignedPackage& package, std::string_view signature, const UpdatePublicKey& key);
VoidResult verify_update_signature(std::string_view package, std::string_view signature, const UpdatePublicKey& key);

class UpdaterPlugin {
public:
    // `settings` is the "updater" plugin entry of the configuration ({"endpoints", "pubkey"}).
    explicit UpdaterPlugin(const nlohmann::json& settings);

    // The configured key, or why it cannot be used.
    const Result<UpdatePublicKey>& public_key() const { return key_; }
    const std::vector<std::string>& endpoints() const { return endpoints_; }

    void handle(const std::string& command, const nlohmann::json& args, const ipc::Reply& reply) const;

private:
    Result<UpdatePublicKey> key_;
    std::vector<std::string> endpoints_;
};

}  // namespace quilta::shell
