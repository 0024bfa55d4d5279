/*
 * Wraps short sequences of libcrypto EVP calls and turns their failure codes into exceptions.
 * Sealing and opening follow the same path: a fresh cipher context, init_gcm, updates in pieces
 * whose length fits an int, then the tag, which sealing reads after the final call and opening
 * sets before it. Sha256Hasher owns one digest context and gives it up when the digest is taken;
 * the digests of strings, files and stream pieces are built on it. Contexts are held by
 * unique_ptr, so a throw at any step still frees them.
 */
#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace support::crypto {
namespace {

// A character's index is its 6-bit value. base64_value hard-codes the same order, so the two must
// change together.
constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of BASE64_ALPHABET: 'A' gives 0, 'b' gives 27, '0' gives 52. Other characters give -1,
// "=" included, so the decoder has to deal with padding before it calls this.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// The result is never null, so callers can pass get() straight to EVP.
CipherContext new_cipher_context() {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throw CryptoError("EVP_CIPHER_CTX_new failed");
    return context;
}

// Sets the context up in three steps whose order matters: the cipher, then the nonce length, then
// the key and nonce. The nonce is read with the length known at that moment, so the length has to
// be set first. The null cipher in the last call keeps the one already chosen.
void init_gcm(EVP_CIPHER_CTX* context, const Aes256Key& key, std::string_view nonce, bool encrypt) {
    // The calls below read exactly GCM_NONCE_SIZE bytes from the view; a shorter one would be read
    // past its end.
    if (nonce.size() != GCM_NONCE_SIZE)
        throw CryptoError("AES-GCM nonce must be 12 bytes");
    const int enc = encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(GCM_NONCE_SIZE),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(context, nullptr, nullptr, key.data(),
                          reinterpret_cast<const unsigned char*>(nonce.data()), enc) != 1) {
        throw CryptoError("AES-256-GCM initialisation failed");
    }
}

// EVP lengths are int: feed large inputs in pieces that fit.
constexpr std::size_t MAX_EVP_PIECE = 1 << 30;

}  // namespace

// Each group of four characters becomes 24 bits, then one to three bytes. "TQ==" has the values 19
// and 16, giving 0x4D0000 and the single byte "M". "TR==" gives 0x4D1000, whose dropped bits are
// not zero, so it is refused. An empty text decodes to an empty string, not to nullopt.
std::optional<std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        // Exact because the length is known to be a multiple of 4.
        const bool last_group = group + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[group + static_cast<std::size_t>(i)];
            if (c == '=') {
                // Padding only at the end of the last group, and only in its last two places.
                if (!last_group || i < 2)
                    return std::nullopt;
                ++padding;
                // Padding counts as six zero bits, so the triple is built the same way for full
                // and padded groups.
                values[i] = 0;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // a character after "="
            values[i] = base64_value(c);
            if (values[i] < 0)
                return std::nullopt;
        }
        const unsigned triple =
            (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
            (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
        // Bits that the padding drops must be zero, or two texts would decode alike.
        if (padding == 1 && (triple & 0xFFu) != 0)
            return std::nullopt;
        if (padding == 2 && (triple & 0xFFFFu) != 0)
            return std::nullopt;
        // The first byte is always present; one "=" drops the third byte, two drop the second as
        // well.
        out.push_back(static_cast<char>((triple >> 16) & 0xFFu));
        if (padding < 2)
            out.push_back(static_cast<char>((triple >> 8) & 0xFFu));
        if (padding < 1)
            out.push_back(static_cast<char>(triple & 0xFFu));
    }
    return out;
}

// Whole groups of three bytes first, then a remainder of one or two bytes padded with "=". The
// single byte "M" becomes 0x4D0000, whose top two 6-bit values, 19 and 16, give "TQ==".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as an addition because size() - 3 would wrap around for inputs under three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would
        // extend its sign into the higher bits and spoil the neighbouring values.
        const unsigned triple = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(BASE64_ALPHABET[(triple >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(triple >> 12) & 63]);
        out.push_back(BASE64_ALPHABET[(triple >> 6) & 63]);
        out.push_back(BASE64_ALPHABET[triple & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned triple = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            triple |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(BASE64_ALPHABET[(triple >> 18) & 63]);
        out.push_back(BASE64_ALPHABET[(triple >> 12) & 63]);
        out.push_back(rest == 2 ? BASE64_ALPHABET[(triple >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// RAND_bytes takes its count as an int, hence the pieces. A failure throws, so a partly filled
// string never reaches the caller.
std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const std::size_t piece = std::min(count - done, MAX_EVP_PIECE);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                       static_cast<int>(piece)) != 1) {
            throw CryptoError("RAND_bytes failed");
        }
        done += piece;
    }
    return out;
}

std::string random_hex(std::size_t byte_count) {
    return to_hex(random_bytes(byte_count));
}

// High half of the byte first: 0x4D gives "4d". The unsigned cast keeps both indexes within 0 to
// 15.
std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0F]);
    }
    return out;
}

// The nonce is not part of the result, so the caller must keep it for aes256_gcm_open. GCM
// requires a nonce never to be used twice with the same key. An empty plaintext skips the loop and
// gives just the 16-byte tag.
std::string aes256_gcm_seal(const Aes256Key& key, std::string_view nonce,
                            std::string_view plaintext) {
    CipherContext context = new_cipher_context();
    init_gcm(context.get(), key, nonce, true);
    // Room for the tag is reserved now so that it can be written directly behind the ciphertext.
    std::string out(plaintext.size() + GCM_TAG_SIZE, '\0');
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < plaintext.size(); offset += MAX_EVP_PIECE) {
        const std::size_t piece = std::min(plaintext.size() - offset, MAX_EVP_PIECE);
        int length = 0;
        if (EVP_EncryptUpdate(context.get(), out_bytes + written, &length,
                              reinterpret_cast<const unsigned char*>(plaintext.data() + offset),
                              static_cast<int>(piece)) != 1) {
            throw CryptoError("AES-256-GCM encryption failed");
        }
        written += static_cast<std::size_t>(length);
    }
    int final_length = 0;
    if (EVP_EncryptFinal_ex(context.get(), out_bytes + written, &final_length) != 1) {
        throw CryptoError("AES-256-GCM encryption failed");
    }
    written += static_cast<std::size_t>(final_length);
    // The tag can be read only after the final call, once all the ciphertext has been counted in.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_SIZE),
                            out_bytes + written) != 1) {
        throw CryptoError("AES-256-GCM tag retrieval failed");
    }
    out.resize(written + GCM_TAG_SIZE);
    return out;
}

// Splits the tag from the end, decrypts into a local buffer and returns it only after the final
// call has accepted the tag. A nonce of the wrong size is a CryptoError, not an
// AuthenticationError.
std::string aes256_gcm_open(const Aes256Key& key, std::string_view nonce,
                            std::string_view ciphertext_and_tag) {
    // Must come before the split: the subtraction below would wrap around for a shorter input.
    if (ciphertext_and_tag.size() < GCM_TAG_SIZE)
        throw AuthenticationError();
    const std::string_view ciphertext =
        ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - GCM_TAG_SIZE);
    // A copy, because the control call that sets the tag takes a non-const pointer.
    std::string tag(ciphertext_and_tag.substr(ciphertext.size()));

    CipherContext context = new_cipher_context();
    init_gcm(context.get(), key, nonce, false);
    std::string out(ciphertext.size(), '\0');
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < ciphertext.size(); offset += MAX_EVP_PIECE) {
        const std::size_t piece = std::min(ciphertext.size() - offset, MAX_EVP_PIECE);
        int length = 0;
        if (EVP_DecryptUpdate(context.get(), out_bytes + written, &length,
                              reinterpret_cast<const unsigned char*>(ciphertext.data() + offset),
                              static_cast<int>(piece)) != 1) {
            throw CryptoError("AES-256-GCM decryption failed");
        }
        written += static_cast<std::size_t>(length);
    }
    // The expected tag has to be set before the final call, which is where the comparison happens.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_SIZE),
                            tag.data()) != 1) {
        throw CryptoError("AES-256-GCM tag setting failed");
    }
    int final_length = 0;
    if (EVP_DecryptFinal_ex(context.get(), out_bytes + written, &final_length) != 1) {
        // Nothing of an unauthenticated plaintext may leave this function.
        wipe(out);
        throw AuthenticationError();
    }
    out.resize(written + static_cast<std::size_t>(final_length));
    return out;
}

// Keeps the OpenSSL type out of the header. A null context inside a state means the digest was
// taken; a null state means the hasher was moved from. Both are tested before use.
struct Sha256Hasher::State {
    DigestContext context;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        throw CryptoError("SHA-256 initialisation failed");
    }
}

// Defaulted here and not in the header, because unique_ptr can only delete State where its
// definition is known.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(const void* data, std::size_t size) {
    if (!state_ || !state_->context)
        throw CryptoError("SHA-256 hasher already finished");
    // Lets an empty view through, even one whose data pointer is null.
    if (size == 0)
        return;
    if (EVP_DigestUpdate(state_->context.get(), data, size) != 1) {
        throw CryptoError("SHA-256 update failed");
    }
}

// Writes the raw digest to the stack, 32 bytes for SHA-256, and returns it as 64 characters.
std::string Sha256Hasher::finish_hex() {
    if (!state_ || !state_->context)
        throw CryptoError("SHA-256 hasher already finished");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest, &length) != 1) {
        throw CryptoError("SHA-256 finalisation failed");
    }
    // Dropping the context is what marks the hasher as finished: later calls to update or
    // finish_hex throw.
    state_->context.reset();
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

PieceSha256::PieceSha256(std::uint64_t piece_size) : piece_size_(piece_size) {
    // With a size of 0, the loop in update would take 0 bytes each round and never end.
    if (piece_size_ == 0)
        throw std::invalid_argument("piece size must be positive");
}

// Cuts the input at piece boundaries, wherever the calls themselves are cut. With a piece size of
// 4, ten bytes are taken as 4, 4 and 2: two digests are stored and filled_ stays at 2 for the next
// call.
void PieceSha256::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Created only when a byte is waiting, so a stream that ends exactly on a boundary does
        // not add the digest of an empty piece.
        if (!current_)
            current_.emplace();
        const std::uint64_t room = piece_size_ - filled_;
        // Compared in 64 bits before narrowing, since the room left may exceed what size_t holds
        // on a 32-bit build.
        const std::size_t take = room < size ? static_cast<std::size_t>(room) : size;
        current_->update(bytes, take);
        filled_ += take;
        bytes += take;
        size -= take;
        if (filled_ == piece_size_) {
            digests_.push_back(current_->finish_hex());
            current_.reset();
            filled_ = 0;
        }
    }
}

// Closes the last, shorter piece if one is open, then moves the list out instead of copying it.
std::vector<std::string> PieceSha256::finish_hex() {
    if (current_) {
        digests_.push_back(current_->finish_hex());
        current_.reset();
        filled_ = 0;
    }
    return std::move(digests_);
}

std::string sha256_file_hex(const std::filesystem::path& path) {
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
#ifdef _WIN32
    // Windows paths hold wide characters, so the wide open function takes them without conversion.
    std::unique_ptr<std::FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
#else
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
#endif
    if (!file) {
        throw std::filesystem::filesystem_error("cannot open file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    Sha256Hasher hasher;
    std::vector<char> buffer(FILE_CHUNK_SIZE);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got > 0)
            hasher.update(buffer.data(), got);
        // A short count means either the end of the file or an error; ferror tells them apart
        // after the loop.
        if (got < buffer.size())
            break;
    }
    // Without this test, a read error would yield a valid-looking digest of only the bytes before
    // it.
    if (std::ferror(file.get())) {
        throw std::filesystem::filesystem_error("cannot read file", path,
                                                std::make_error_code(std::errc::io_error));
    }
    return hasher.finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // Returning early here reveals only that the lengths differ, not where the contents do.
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* data, std::size_t size) {
    // An empty secret or a null pointer is simply nothing to do.
    if (data != nullptr && size > 0)
        OPENSSL_cleanse(data, size);
}

// The label goes in as HKDF's info input: the same secret and label always give the same key, so
// changing a label makes data sealed under the old one impossible to open.
Aes256Key derive_key(std::string_view secret, std::string_view label) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
    Aes256Key key{};
    // In and out: the size wanted on entry, the size written on return, checked against the key
    // size below.
    std::size_t length = key.size();
    // The chain stops at the first failure, so a null context is never used. The tests are "<= 0"
    // because these calls can report failure with 0 or a negative value.
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(context.get(),
                                   reinterpret_cast<const unsigned char*>(secret.data()),
                                   static_cast<int>(secret.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(context.get(),
                                    reinterpret_cast<const unsigned char*>(label.data()),
                                    static_cast<int>(label.size())) <= 0 ||
        EVP_PKEY_derive(context.get(), key.data(), &length) <= 0 || length != key.size()) {
        // The derivation may have written part of the key before failing.
        wipe(key.data(), key.size());
        throw CryptoError("Dérivation de clé impossible.");
    }
    return key;
}

}  // namespace support::crypto
