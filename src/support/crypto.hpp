// Cryptographic helpers over OpenSSL libcrypto (EVP): strict Base64, secure random bytes,
// AES-256-GCM sealing and opening, SHA-256 of files and of streams, constant-time comparison
// and key wiping.
//
// Contract: byte strings travel as std::string (binary-safe). Errors are thrown as
// CryptoError (a libcrypto failure) or AuthenticationError (a GCM tag that does not match:
// another key, altered or truncated data); no key or plaintext ever appears in an error text.
// File digests read the file in 1 MiB pieces and never hold it whole.
//
// Thread-safety: every function is safe to call from several threads at once; one Sha256Hasher
// must be used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace support::crypto {

inline constexpr std::size_t AES256_KEY_SIZE = 32;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;
// Size of the pieces in which files are read for digests and copies.
inline constexpr std::size_t FILE_CHUNK_SIZE = 1048576;

using Aes256Key = std::array<unsigned char, AES256_KEY_SIZE>;

// A libcrypto operation failed (not an authentication failure).
class CryptoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// AES-GCM authentication failed. Its message text is empty, like the cipher's own
// authentication error that callers compare against.
class AuthenticationError : public std::runtime_error {
  public:
    AuthenticationError() : std::runtime_error("") {}
};

// Strict Base64 (RFC 4648 standard alphabet, "=" padding): nullopt for any character outside
// the alphabet (white space included), a length that is not a multiple of 4, missing, excess
// or misplaced padding, or non-zero bits left over in the last character.
std::optional<std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);

// `count` bytes from the cryptographically secure random source. Throws CryptoError.
std::string random_bytes(std::size_t count);
// 2 * `byte_count` lower-case hexadecimal characters from the secure random source.
std::string random_hex(std::size_t byte_count);

std::string to_hex(std::string_view bytes);

// AES-256-GCM without associated data. seal returns ciphertext followed by the 16-byte tag;
// open takes that same layout and throws AuthenticationError when the tag does not match or
// the input is shorter than a tag.
std::string aes256_gcm_seal(const Aes256Key& key, std::string_view nonce,
                            std::string_view plaintext);
std::string aes256_gcm_open(const Aes256Key& key, std::string_view nonce,
                            std::string_view ciphertext_and_tag);

// A 32-byte key derived from `secret` for one use named by `label` (HKDF-SHA256, RFC 5869,
// without salt): files sealed for different uses never share a key, and a derived key tells
// nothing of the secret. Throws CryptoError.
Aes256Key derive_key(std::string_view secret, std::string_view label);

// SHA-256 of data fed in pieces; finish gives the lower-case hexadecimal digest and may be
// called once.
class Sha256Hasher {
  public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    std::string finish_hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of each consecutive piece of `piece_size` bytes of a stream fed in any cut: the
// digests that the pieces of a file cut at that size will have, computed while it is written.
class PieceSha256 {
  public:
    explicit PieceSha256(std::uint64_t piece_size);

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The lower-case hexadecimal digests in stream order, one per non-empty piece (none for an
    // empty stream). Call once.
    std::vector<std::string> finish_hex();

    std::uint64_t piece_size() const { return piece_size_; }

  private:
    std::uint64_t piece_size_;
    std::uint64_t filled_ = 0;  // bytes of the current piece hashed so far
    std::optional<Sha256Hasher> current_;
    std::vector<std::string> digests_;
};

// SHA-256 of the file read in 1 MiB pieces, lower-case hexadecimal. Throws
// std::filesystem::filesystem_error when the file cannot be opened or read.
std::string sha256_file_hex(const std::filesystem::path& path);
std::string sha256_hex(std::string_view bytes);

// Equality of two byte strings whose duration depends only on their lengths (CRYPTO_memcmp).
bool equal_constant_time(std::string_view a, std::string_view b);

// Overwrites memory holding a secret in a way the compiler does not remove (OPENSSL_cleanse).
void wipe(void* data, std::size_t size);
inline void wipe(std::string& secret) {
    wipe(secret.data(), secret.size());
}

}  // namespace support::crypto
