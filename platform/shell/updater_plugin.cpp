/*
 * Parses minisign public keys and checks update packages against them, with OpenSSL doing the
 * Ed25519 and BLAKE2b-512 work. A key setting is unwrapped twice, once as Base64 of the whole key
 * file and again for the key line inside it. Verification splits the signature file into lines,
 * compares key ids, picks the message the algorithm tag calls for, then checks the package
 * signature and after it the one that binds the trusted comment. UpdaterPlugin parses the key once
 * at construction and keeps either the key or the reason it is unusable.
 */
#include "platform/shell/updater_plugin.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quilta::shell {
namespace {

const log::Logger logger("quilta_desktop_lib::updater");

// Strict standard Base64: whole quartets, padding only at the end.
std::optional<std::string> base64_decode(std::string_view in) {
    // Gives a character's 6-bit value, or -1 outside the standard alphabet; '=' also yields -1, so
    // padding has to be recognised before this is asked.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Empty input is a failure here, not an empty result.
    if (in.empty() || in.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            // Padding counts only as the third or fourth character of the last quartet. Once one
            // '=' is seen, a data character is refused, so "TQ=x" fails.
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = value(c)) < 0) {
                return std::nullopt;
            }
        }
        // Four 6-bit values make 24 bits, and each '=' takes one byte off the end. "TWE=" gives
        // 19, 22, 4, 0, which is 0x4D6100; with one pad the last byte is dropped and "Ma" remains.
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

// Lets files with CRLF endings through: a '\r' left on a key or signature line would make
// base64_decode refuse it.
std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, while
// a blank line in the middle is kept and so still counts towards line positions: "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(trim_line(text.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// `sig` must point at 64 readable bytes; callers check the decoded size first. No digest is named
// in the init call because Ed25519 hashes internally and takes the message in one piece. Success
// is exactly 1, since OpenSSL reports a mismatch and an error with different other values.
bool ed25519_verify(const std::uint8_t* sig, std::string_view message, const UpdatePublicKey& key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), size);
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The id is stored least significant byte first, so it is printed from index 7 down: bytes 01 02
// 03 04 05 06 07 08 read "0807060504030201".
std::string hex_id(const std::uint8_t* id) {
    std::string s;
    for (int i = 7; i >= 0; --i) s += fmt::format("{:02X}", id[i]);
    return s;
}

}  // namespace

std::string UpdatePublicKey::key_id_text() const { return hex_id(key_id.data()); }

Result<UpdatePublicKey> parse_update_public_key(std::string_view setting) {
    auto bad = [](std::string_view why) { return fail(fmt::format("Invalid updater public key: {}", why)); };
    auto file = base64_decode(setting);
    if (!file) return bad("not Base64");
    auto lines = lines_of(*file);
    if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) return bad("not a minisign public key");
    auto raw = base64_decode(lines[1]);
    // The 42 bytes are a 2-byte algorithm tag, the 8-byte key id and the 32-byte Ed25519 key,
    // hence the offsets 2 and 10 below.
    if (!raw || raw->size() != 42) return bad("the key line is not 42 bytes of Base64");
    if (raw->substr(0, 2) != "Ed") return bad("unknown signature algorithm");
    UpdatePublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

VoidResult verify_update_signature(const SignedPackage& package, std::string_view signature, const UpdatePublicKey& key) {
    auto bad = [](std::string_view why) { return fail(fmt::format("Invalid update signature: {}", why)); };
    std::string text(signature);
    // Text that does not open with the untrusted comment is taken as Base64 of the file. After
    // decoding, both forms share one path, and `text` has to stay alive because `lines` views it.
    if (text.rfind(kUntrusted, 0) != 0) {
        auto decoded = base64_decode(trim_line(signature));
        if (!decoded) return bad("not a minisign signature");
        text = std::move(*decoded);
    }
    auto lines = lines_of(text);
    // Four lines are needed, in this order: untrusted comment, package signature, trusted comment,
    // second signature. Further lines are ignored.
    if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return bad("not a minisign signature");
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // The package signature line holds 2 tag bytes, 8 key id bytes and 64 signature bytes, 74
    // together; the second signature is a bare 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad("malformed signature lines");
    const auto* s = reinterpret_cast<const std::uint8_t*>(sig->data());
    auto alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return bad("unknown signature algorithm");
    // Comparing ids first gives a message naming both keys instead of a plain mismatch. A matching
    // id proves nothing by itself; the Ed25519 checks below decide.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), s + 2))
        return fail(fmt::format("Update signature was made with key {}, not the configured key {}", hex_id(s + 2), key.key_id_text()));
    // Declared out here because `message` may view it until the verification below.
    std::string digest;
    std::string_view message;
    // With a digest at hand the "ED" form never asks for the package bytes. "Ed" signs the bytes
    // themselves, so it takes the other branch even when a digest exists.
    if (alg == "ED" && package.blake2b512) {
        message = std::string_view(reinterpret_cast<const char*>(package.blake2b512->data()), package.blake2b512->size());
    } else {
        if (!package.bytes) return bad("the package could not be read");
        auto bytes = package.bytes();
        if (!bytes) return fail(fmt::format("Invalid update signature: the package could not be read: {}", bytes.error().message));
        message = *bytes;
        if (alg == "ED") {
            auto hashed = blake2b512(*bytes);
            if (!hashed) return bad("the package could not be hashed");
            digest = std::move(*hashed);
            message = digest;
        }
    }
    if (!ed25519_verify(s + 10, message, key)) return fail("Update signature does not match the package");
    // The trusted comment is signed together with the package signature.
    std::string bound(sig->substr(10, 64));
    // The second signature covers the 64 raw signature bytes followed by the comment without its
    // prefix: for "trusted comment: v2" that is 64 bytes plus "v2".
    bound += lines[2].substr(kTrusted.size());
    if (!ed25519_verify(reinterpret_cast<const std::uint8_t*>(global->data()), bound, key))
        return fail("Update signature's trusted comment does not match");
    return {};
}

VoidResult verify_update_signature(std::string_view package, std::string_view signature, const UpdatePublicKey& key) {
    // With no digest supplied, an "ED" signature makes the verifier hash `package` itself.
    return verify_update_signature(SignedPackage{std::nullopt, [package]() -> Result<std::string_view> { return package; }},
                                   signature, key);
}

UpdaterPlugin::UpdaterPlugin(const nlohmann::json& settings)
    : key_(settings.contains("pubkey") && settings["pubkey"].is_string()
               ? parse_update_public_key(settings["pubkey"].get<std::string>())
               : Result<UpdatePublicKey>(fail("Invalid updater public key: none configured"))) {
    // Entries that are not strings are skipped without an error, so the list may be shorter than
    // the configured one.
    if (auto e = settings.find("endpoints"); e != settings.end() && e->is_array())
        for (const auto& u : *e)
            if (u.is_string()) endpoints_.push_back(u.get<std::string>());
    // A bad key does not stop construction; callers find the failure through public_key().
    if (!key_) logger.error("Updater public key unusable; updates will be refused", {{"error", key_.error().message}});
}

void UpdaterPlugin::handle(const std::string& command, const nlohmann::json&, const ipc::Reply& reply) const {
    if (command == "check" || command == "download" || command == "install" || command == "download_and_install") {
        reply.reject_text(fmt::format("Command plugin:updater|{} is not available in this build", command));
        return;
    }
    reply.reject_text(fmt::format("Command plugin:updater|{} not found", command));
}

}  // namespace quilta::shell
