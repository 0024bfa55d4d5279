/*
 * Holds an Ed25519 key through OpenSSL and uses it to sign the package entries of an update
 * manifest. A key is generated or loaded from PEM, and after that its methods only read it.
 * sign_manifest finds the entries in each manifest shape and works out the platform keys each one
 * serves. For every such key it has facts_of collect version, digest and size, then stores the
 * Base64 result of sign in the entry. Failures are thrown as std::runtime_error.
 */
#include "release_signing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "support/crypto.hpp"
#include "support/text.hpp"
#include "updater/manifest.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace release_signing {

namespace fs = std::filesystem;
using support::Json;

namespace {

// These two tables span the full set of platform keys, 3 x 3 = 9, in the order keys_for emits
// them. A system or machine added here widens every wildcard entry.
constexpr std::array<const char*, 3> kSystems = {"windows", "darwin", "linux"};
constexpr std::array<const char*, 3> kMachines = {"x86_64", "arm64", "x86"};

// The deleters let unique_ptr release OpenSSL objects on every path, including the throws below.
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// Folds ASCII letters only, so the result does not depend on the locale. An empty label gives "",
// which keys_for reads as a wildcard.
std::string lower_trimmed(const Json* value) {
    std::string text =
        support::is_empty(value) ? std::string() : support::trim(support::as_text(*value));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// An empty or "any" argument matches its whole table. For example, "linux" with "" gives
// linux-x86_64, linux-arm64 and linux-x86, while a label outside the tables matches nothing.
std::vector<std::string> keys_for(const std::string& system, const std::string& machine) {
    std::vector<std::string> keys;
    for (const char* os : kSystems) {
        for (const char* arch : kMachines) {
            if ((system.empty() || system == "any" || system == os) &&
                (machine.empty() || machine == "any" || machine == arch)) {
                keys.push_back(std::string(os) + "-" + arch);
            }
        }
    }
    return keys;
}

// The platform keys a shape-1 entry listed under `name` serves.
std::vector<std::string> keys_for_listing(const std::string& name) {
    if (name == "default") {
        return all_platform_keys();
    }
    for (const char* os : kSystems) {
        if (name == os) {
            return keys_for(name, "");
        }
    }
    // Anything else is taken to be a complete platform key, such as "linux-arm64", and is used
    // unchanged.
    return {name};
}

bool has_signature(const Json& entry) {
    return support::member(entry, "signature") != nullptr ||
           support::member(entry, "signatures") != nullptr;
}

// Either digest name will do. The version is not checked here, so an entry that passes can still
// make facts_of throw.
bool is_signable(const Json& entry) {
    return !support::is_empty(support::member(entry, "size")) &&
           (!support::is_empty(support::member(entry, "sha256")) ||
            !support::is_empty(support::member(entry, "checksum_sha256")));
}

}  // namespace

// Owns the OpenSSL key. The pointer starts null because key generation allocates into it, and
// freeing null is harmless when that step fails.
struct ReleaseSigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ReleaseSigningKey::ReleaseSigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// The destructor and moves are defaulted here, where Key is complete; the header only declares it,
// and unique_ptr needs the full type to delete it. A moved-from object holds no key and must not
// be used to sign, save or export.
ReleaseSigningKey::~ReleaseSigningKey() = default;
ReleaseSigningKey::ReleaseSigningKey(ReleaseSigningKey&&) noexcept = default;
ReleaseSigningKey& ReleaseSigningKey::operator=(ReleaseSigningKey&&) noexcept = default;

ReleaseSigningKey ReleaseSigningKey::generate() {
    auto key = std::make_unique<Key>();
    std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &key->pkey) != 1) {
        throw std::runtime_error("cannot generate an Ed25519 key");
    }
    return ReleaseSigningKey(std::move(key));
}

ReleaseSigningKey ReleaseSigningKey::load_pem(const fs::path& file) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(file.string().c_str(), "r"));
    if (!bio) {
        throw std::runtime_error("cannot read the private key file " + file.string());
    }
    auto key = std::make_unique<Key>();
    key->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    // The PEM reader accepts other key types too, so the type is checked before the key is handed
    // out.
    if (key->pkey == nullptr || EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) {
        throw std::runtime_error(file.string() + " holds no Ed25519 private key (PEM)");
    }
    return ReleaseSigningKey(std::move(key));
}

void ReleaseSigningKey::save_pem(const fs::path& file) const {
#ifndef _WIN32
    // O_EXCL makes creation fail if the name exists, so a key is never overwritten. Passing 0600
    // at creation leaves no moment when other users could open the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + file.string() + " (it must not exist yet)");
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it still has to
    // be closed by hand.
    FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        ::close(fd);
        throw std::runtime_error("cannot write " + file.string());
    }
    const bool written =
        PEM_write_PrivateKey(stream, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Closed before either result is tested, so the stream is released even after a failed write.
    // Buffered data may only reach the file here, so a failed close counts as a failed write.
    const bool closed = std::fclose(stream) == 0;
    if (!written || !closed) {
        throw std::runtime_error("cannot write " + file.string());
    }
#else
    (void)file;
    throw std::runtime_error("key files are written on Linux and macOS only");
#endif
}

std::string ReleaseSigningKey::public_key_base64() const {
    // A raw Ed25519 public key is 32 bytes, which makes 44 Base64 characters. The length goes in
    // as the buffer size and comes back as the bytes written.
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(raw.data()),
                                    &length) != 1 ||
        length != raw.size()) {
        throw std::runtime_error("cannot read the public key");
    }
    return support::crypto::base64_encode(raw);
}

std::string ReleaseSigningKey::sign(const updater::ReleaseFacts& facts) const {
    const std::string text = updater::release_signed_text(facts);
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL offers it
    // only through the one-shot call. The context is local to each call, so concurrent signing
    // shares nothing but the key.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
        length != signature.size()) {
        throw std::runtime_error("cannot sign the release");
    }
    return support::crypto::base64_encode(signature);
}

std::vector<std::string> all_platform_keys() {
    return keys_for("", "");
}

updater::ReleaseFacts facts_of(const Json& manifest, const Json& entry,
                               const std::string& platform_key) {
    const updater::PackageEntry normalized = updater::_normalize_package_entry(entry);
    std::string version;
    // The first non-empty manifest value wins and the entry's own version is only a fallback: with
    // "1.2.0" in the manifest and "1.1.0" in the entry, "1.2.0" is signed.
    for (const Json* value :
         {support::member(manifest, "latest_version"), support::member(manifest, "version")}) {
        if (!support::is_empty(value)) {
            version = support::trim(support::as_text(*value));
            break;
        }
    }
    if (version.empty()) {
        version = normalized.version.value_or("");
    }
    if (version.empty() || !normalized.sha256 || !normalized.size) {
        throw std::runtime_error(fmt::format(
            "the entry for {} needs a version, a sha256 and a size to be signed", platform_key));
    }
    return updater::ReleaseFacts{version, platform_key, *normalized.sha256, *normalized.size};
}

int sign_manifest(Json& manifest, const ReleaseSigningKey& key, bool keep_existing) {
    int signed_entries = 0;
    const auto sign_entry = [&](Json& entry, const std::vector<std::string>& keys) {
        if (!entry.is_object() || !is_signable(entry) || (keep_existing && has_signature(entry))) {
            return;
        }
        // Signatures are gathered apart from the entry, so if facts_of or sign throws, this entry
        // is unchanged, though entries handled earlier keep their new signatures.
        Json signatures = Json::object();
        for (const std::string& platform_key : keys) {
            signatures[platform_key] = key.sign(facts_of(manifest, entry, platform_key));
        }
        // Both older forms go: the single signature is erased and any previous signatures object
        // is replaced whole, not merged.
        entry.erase("signature");
        entry["signatures"] = std::move(signatures);
        ++signed_entries;
    };
    for (const char* map_name : {"packages", "platforms"}) {
        // Tested with contains first, because operator[] on a mutable object would insert a null
        // member under a missing name.
        Json* platform_map = manifest.contains(map_name) ? &manifest[map_name] : nullptr;
        if (platform_map != nullptr && platform_map->is_object()) {
            for (auto& [name, entry] : platform_map->items()) {
                sign_entry(entry, keys_for_listing(name));
            }
        }
    }
    if (manifest.contains("artifacts") && manifest["artifacts"].is_array()) {
        for (Json& artifact : manifest["artifacts"]) {
            // An artifact with neither os nor arch is signed for all nine keys.
            sign_entry(artifact, keys_for(lower_trimmed(support::member(artifact, "os")),
                                          lower_trimmed(support::member(artifact, "arch"))));
        }
    }
    // In the flat shape the manifest is itself the entry. The break keeps it from being signed and
    // counted again when it has more than one of these URL names.
    for (const char* url_key : {"url", "download_url", "package_url"}) {
        if (!support::is_empty(support::member(manifest, url_key))) {
            sign_entry(manifest, all_platform_keys());
            break;
        }
    }
    return signed_entries;
}

}  // namespace release_signing
