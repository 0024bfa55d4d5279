// Release signatures: the publisher's Ed25519 signature over what identifies one release
// package, so that only the publisher can choose the code a node installs.
//
// The signed text, bytes exactly as below (UTF-8, each line ended by "\n", nothing else):
//
//     quarvix-release-v1\n{version}\n{platform_key}\n{sha256}\n{size}\n
//
// {version} is the version the package installs, as the node settles it from the manifest
// (trimmed); {platform_key} the platform key the package is for ("linux-x86_64");
// {sha256} the package's digest in 64 lower-case hexadecimal characters; {size} its size in
// bytes, in decimal without leading zeros. Public keys are the 32 raw bytes of an Ed25519 key
// and signatures the 64 raw bytes of an Ed25519 signature, each in standard Base64 with "="
// padding (44 and 88 characters).
//
// A build carries the publisher's public key when it is configured with
// -DQUARVIX_UPDATE_PUBLIC_KEY=; then every update must carry a valid signature, which the node
// checks before it downloads the package and the helper checks again, over the file it is
// about to apply, before it touches anything. Without the build key nothing is checked and
// updates work as before. Tests may replace the key (`use_release_public_key`).
//
// Errors: ReleaseSignatureError with the French text the journal and the dashboard show. No
// key material is secret here. Thread-safety: the key is swapped and read under a lock of its
// own; verification keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updater {

class ReleaseSignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ReleaseFacts {
    std::string version;
    std::string platform_key;
    std::string sha256;
    std::uint64_t size = 0;
};

inline constexpr std::string_view RELEASE_SIGNATURE_CONTEXT = "quarvix-release-v1";

std::string release_signed_text(const ReleaseFacts& facts);

// True when `signature_base64` is a valid signature of `facts` under `public_key_base64`;
// false for any signature that is not (malformed Base64 or length included). Raises
// ReleaseSignatureError when the key itself is malformed.
bool release_signature_valid(std::string_view public_key_base64, const ReleaseFacts& facts,
                             std::string_view signature_base64);

// The public key updates must be signed with: the build's, unless a test placed another;
// empty when updates need no signature.
std::string release_public_key();
// Replaces the key (tests); nullopt restores the build's.
void use_release_public_key(std::optional<std::string> public_key_base64);

// Does nothing when no key is configured. Otherwise raises ReleaseSignatureError when the
// signature is missing, or is not the publisher's signature of `facts`.
void check_release_signature(const ReleaseFacts& facts, std::string_view signature_base64);

}  // namespace updater
