/*
 * Builds the text that identifies a release and verifies an Ed25519 signature over it with
 * OpenSSL. check_release_signature is the gate: it fetches the key through release_public_key,
 * returns without checking when that key is empty, and turns a missing or wrong signature into an
 * exception. The key is the build's constant unless use_release_public_key has placed another, and
 * key_lock guards that choice.
 */
#include "updater/release_signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <utility>

#include "build_bootstrap.hpp"
#include "support/crypto.hpp"

namespace updater {

namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::mutex key_lock;

// Returns a reference to the shared value, so callers must hold key_lock for as long as they use
// it.
std::optional<std::string>& placed_key() {
    static std::optional<std::string> key;
    return key;
}

}  // namespace

// The newline after each field keeps neighbours apart, so that "1" then "23" cannot read as "12"
// then "3". Changing a single byte of this layout invalidates signatures already made.
std::string release_signed_text(const ReleaseFacts& facts) {
    return fmt::format("{}\n{}\n{}\n{}\n{}\n", RELEASE_SIGNATURE_CONTEXT, facts.version,
                       facts.platform_key, facts.sha256, facts.size);
}

bool release_signature_valid(std::string_view public_key_base64, const ReleaseFacts& facts,
                             std::string_view signature_base64) {
    const std::optional<std::string> raw_key =
        support::crypto::base64_decode_strict(public_key_base64);
    if (!raw_key || raw_key->size() != kPublicKeyBytes) {
        throw ReleaseSignatureError(
            "Clé publique de mise à jour invalide: 32 octets Ed25519 en Base64 attendus.");
    }
    const std::optional<std::string> signature =
        support::crypto::base64_decode_strict(signature_base64);
    if (!signature || signature->size() != kSignatureBytes) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key->data()),
        raw_key->size()));
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself, so the digest argument must be null and the whole text
    // goes through one EVP_DigestVerify call.
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw ReleaseSignatureError("Vérification de la signature de mise à jour impossible.");
    }
    const std::string text = release_signed_text(facts);
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors; comparing with 1 makes all but the match false.
    return EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char*>(signature->data()),
                            signature->size(), reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) == 1;
}

std::string release_public_key() {
    std::lock_guard<std::mutex> guard(key_lock);
    if (placed_key()) {
        return *placed_key();
    }
    return std::string(build_bootstrap::UPDATE_PUBLIC_KEY);
}

// A placed empty string still counts as placed, so it turns checking off even in a build with a
// key.
void use_release_public_key(std::optional<std::string> public_key_base64) {
    std::lock_guard<std::mutex> guard(key_lock);
    placed_key() = std::move(public_key_base64);
}

void check_release_signature(const ReleaseFacts& facts, std::string_view signature_base64) {
    // Taken once as a copy, so the emptiness test and the verification use the same key even if it
    // is swapped meanwhile.
    const std::string key = release_public_key();
    if (key.empty()) {
        return;
    }
    if (signature_base64.empty()) {
        throw ReleaseSignatureError(fmt::format(
            "Mise à jour {} refusée: le manifeste ne porte pas la signature de l'éditeur pour {}.",
            facts.version, facts.platform_key));
    }
    if (!release_signature_valid(key, facts, signature_base64)) {
        throw ReleaseSignatureError(fmt::format(
            "Mise à jour {} refusée: la signature de l'éditeur ne correspond pas au package "
            "annoncé pour {} (SHA-256 {}, {} octets).",
            facts.version, facts.platform_key, facts.sha256, facts.size));
    }
}

}  // namespace updater
