/*
 * Draws random bytes and computes SHA-256 digests with OpenSSL, and turns the raw bytes into text
 * through one shared hexadecimal encoder or OpenSSL's Base64 encoder.
 */
#include "model_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace platform_sim::model {

namespace {

std::vector<unsigned char> random_bytes(std::size_t byte_count) {
    std::vector<unsigned char> bytes(byte_count);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("Source aléatoire indisponible.");
    }
    return bytes;
}

std::string to_hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The high half of the byte goes first, so 0x3c becomes "3c".
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::string random_hex(std::size_t byte_count) {
    auto bytes = random_bytes(byte_count);
    return to_hex(bytes.data(), bytes.size());
}

std::string random_base64(std::size_t byte_count) {
    auto bytes = random_bytes(byte_count);
    // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating null that its return value leaves out. For 32 bytes the buffer is 4 * 11 + 1 =
    // 45 characters, and the resize cuts it to 44.
    std::string text(4 * ((byte_count + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("Calcul SHA-256 impossible.");
    }
    return to_hex(digest, length);
}

}  // namespace platform_sim::model
