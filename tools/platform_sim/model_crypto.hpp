// Secrets and digests of the platform model: server tokens, vault keys and SHA-256 digests,
// all from OpenSSL.
//
// Tokens and keys come from the cryptographically secure source (RAND_bytes), never from the
// model's seeded generator: a repeatable run must not mean repeatable secrets. Failures throw
// std::runtime_error whose text carries no secret. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform_sim::model {

// `byte_count` random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t byte_count);

// `byte_count` random bytes in Base64 (standard alphabet, padded).
std::string random_base64(std::size_t byte_count);

// SHA-256 of `data` as lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

}  // namespace platform_sim::model
