// The publisher's side of release signatures: an Ed25519 key pair, the signature of one
// release (release_signature.hpp gives the signed text), and the signing of a whole update
// manifest. The release tool (quarvix-sign-release) and the platform simulator (which signs
// the manifests it serves with a throw-away key) share it; the node never signs anything.
//
// Private keys are PKCS#8 PEM files, as `openssl genpkey -algorithm ed25519` writes them; a key
// written here is created exclusively with mode 0600. Public keys and signatures are Base64 of
// their raw bytes, as the node reads them.
//
// Errors: std::runtime_error with a readable text (no key material in it). Thread-safety: a
// key is immutable once made; any number of threads may sign with it at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/json_values.hpp"
#include "updater/release_signature.hpp"

namespace release_signing {

class ReleaseSigningKey {
  public:
    static ReleaseSigningKey generate();
    static ReleaseSigningKey load_pem(const std::filesystem::path& file);

    // Writes the private key to `file`, which must not exist yet (mode 0600).
    void save_pem(const std::filesystem::path& file) const;
    // The public key as the node's build setting takes it (QUARVIX_UPDATE_PUBLIC_KEY).
    std::string public_key_base64() const;
    // The Base64 signature of `facts`.
    std::string sign(const updater::ReleaseFacts& facts) const;

    ~ReleaseSigningKey();
    ReleaseSigningKey(ReleaseSigningKey&&) noexcept;
    ReleaseSigningKey& operator=(ReleaseSigningKey&&) noexcept;

  private:
    struct Key;
    explicit ReleaseSigningKey(std::unique_ptr<Key> key);
    std::unique_ptr<Key> key_;
};

// Every platform key a node may have ("windows-x86_64", ... "linux-x86").
std::vector<std::string> all_platform_keys();

// The facts of one package entry for `platform_key`: the version the node would settle on
// (the manifest's `latest_version`, else its `version`, else the entry's), the entry's digest
// and size. Throws when the entry lacks any of them.
updater::ReleaseFacts facts_of(const support::Json& manifest, const support::Json& entry,
                               const std::string& platform_key);

// Adds to each package entry of the manifest (the values of `packages` / `platforms`, the
// elements of `artifacts`, and the manifest itself when it names a package URL) a `signatures`
// object with the signature for every platform key the entry serves: the key it is listed
// under, the three machine types of a system name, every key for "default", for an "any" or
// empty label, and for the flat shape. Entries without a digest or a size are left alone; so is
// an entry that already carries `signature` or `signatures` when `keep_existing` is set.
// Returns how many entries were signed.
int sign_manifest(support::Json& manifest, const ReleaseSigningKey& key, bool keep_existing);

}  // namespace release_signing
