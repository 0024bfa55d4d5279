// Strict Base64, AES-256-GCM sealing and opening, SHA-256 of files and streams.
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using namespace support::crypto;

// Checks the crypto helpers against published vectors, round trips and altered inputs. The GCM
// cases build their keys with key_of and use one nonce for sealing and opening, so that a failure
// comes from the input that was changed. The file digest cases write their inputs into a folder
// that SetUp makes and TearDown removes, then compare the hash of the file with the one-shot and
// streaming hashes. Refused Base64 shows as an empty optional, while failed authentication and
// misuse show as exceptions.
struct Base64Case {
    std::string text;
    // nullopt means the text must be refused. It does not compare equal to an empty string, which
    // means the text is valid and holds no bytes.
    std::optional<std::string> decoded;
};

// Each byte string has one accepted text. "Zg==" carries the bits 011001 100000: the first eight
// are 'f' and the last four are zero. "Zh==" differs only in those dropped bits, so accepting it
// would give 'f' a second spelling.
TEST(Base64Strict, DecodesOnlyCanonicalPaddedText) {
    const std::vector<Base64Case> cases = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYmFy", std::string("foobar")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},            // padding missing
        {"Zg=", std::nullopt},           // padding incomplete
        {"Zg===", std::nullopt},         // excess padding
        {"Zm9vYmFy====", std::nullopt},  // a whole group of padding
        {"Z===", std::nullopt},          // padding too early in the group
        {"Zg==Zm9v", std::nullopt},      // padding before the end
        {"Zm=v", std::nullopt},          // character after padding
        {"Zh==", std::nullopt},          // non-zero bits dropped by the padding
        {"Zm9v\nYmFy", std::nullopt},    // line break
        {"Zm9v YmFy", std::nullopt},     // space
        {" Zm9vYmF", std::nullopt},      // leading blank
        {"Zm9-YmFy", std::nullopt},      // URL-safe alphabet
        {"Zm9_YmFy", std::nullopt},
    };
    for (const Base64Case& c : cases) {
        EXPECT_EQ(base64_decode_strict(c.text), c.decoded) << "input: \"" << c.text << "\"";
    }
}

TEST(Base64Strict, EncodeRoundTripsEveryLengthAndByte) {
    // Six, five and four bytes leave 0, 2 and 1 bytes over after the full groups of three, which
    // gives no, one and two '=' signs.
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fooba"), "Zm9vYmE=");
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // 37 is one more than a multiple of 3, so successive lengths go through the three endings in
    // turn: 0 bytes need no padding, 37 need "==", 74 need "=".
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        const std::string bytes = all.substr(0, length);
        // An optional equals a string only when it holds that very value, so a refused text fails
        // here as well.
        EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes) << length;
    }
}

// Fills the whole key with one byte value, so two keys made with different values differ in every
// byte.
Aes256Key key_of(unsigned char fill) {
    Aes256Key key;
    key.fill(fill);
    return key;
}

TEST(Aes256Gcm, SealOpenRoundTripWithTagAppended) {
    const Aes256Key key = key_of(7);
    const std::string nonce = random_bytes(GCM_NONCE_SIZE);
    // Empty text seals to a bare tag, so opening must accept input that is exactly GCM_TAG_SIZE
    // long.
    for (const std::string& plaintext :
         {std::string(), std::string("{\"version\":\"v1\"}"), std::string(100000, 'x')}) {
        const std::string sealed = aes256_gcm_seal(key, nonce, plaintext);
        // GCM adds no padding, so the tag is the only growth. The nonce is not part of the sealed
        // bytes and has to be handed to the opening call again.
        EXPECT_EQ(sealed.size(), plaintext.size() + GCM_TAG_SIZE);
        EXPECT_EQ(aes256_gcm_open(key, nonce, sealed), plaintext);
    }
}

TEST(Aes256Gcm, KnownVectorWithZeroKeyAndNonce) {
    // AES-256-GCM with an all-zero key and nonce over 16 zero bytes.
    const Aes256Key key = key_of(0);
    const std::string nonce(GCM_NONCE_SIZE, '\0');
    // A round trip would still pass if sealing and opening shared the same mistake; a fixed result
    // would not. The 64 digits are 16 bytes of ciphertext followed by the 16-byte tag.
    EXPECT_EQ(to_hex(aes256_gcm_seal(key, nonce, std::string(16, '\0'))),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Aes256Gcm, AssociatedDataIsBoundToTheCiphertext) {
    const Aes256Key key = key_of(2);
    const std::string nonce = random_bytes(GCM_NONCE_SIZE);
    // The associated data enters the tag but is not stored in the sealed bytes, so the opener must
    // supply it again, byte for byte.
    const std::string sealed = aes256_gcm_seal(key, nonce, "record", "row-1");
    EXPECT_EQ(aes256_gcm_open(key, nonce, sealed, "row-1"), "record");
    // Another value of the same length, none at all, and the right value with one blank added.
    for (const std::string other : {"row-2", "", "row-1 "}) {
        EXPECT_THROW(aes256_gcm_open(key, nonce, sealed, other), AuthenticationError) << other;
    }
    // Empty associated data is the same as none.
    EXPECT_EQ(aes256_gcm_open(key, nonce, aes256_gcm_seal(key, nonce, "x", ""), ""), "x");
    EXPECT_EQ(aes256_gcm_open(key, nonce, aes256_gcm_seal(key, nonce, "x")), "x");
}

TEST(HmacSha256, KnownVector) {
    // RFC 4231, test case 2.
    EXPECT_EQ(to_hex(support::crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Aes256Gcm, AnyAlterationFailsAuthenticationWithEmptyMessage) {
    const Aes256Key key = key_of(1);
    const std::string nonce = random_bytes(GCM_NONCE_SIZE);
    const std::string sealed = aes256_gcm_seal(key, nonce, "secret index content");

    std::string flipped_cipher = sealed;
    // XOR with a non-zero mask changes the byte whatever it held; a fixed value could match the
    // random ciphertext by chance.
    flipped_cipher[0] = static_cast<char>(flipped_cipher[0] ^ 1);
    std::string flipped_tag = sealed;
    // The tag is appended, so the last byte belongs to it.
    flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 0x80);
    std::string other_nonce = nonce;
    other_nonce[5] = static_cast<char>(other_nonce[5] ^ 1);

    struct Attempt {
        const char* what;
        Aes256Key key;
        std::string nonce;
        std::string data;
    };
    // Each row departs from the sealed original in one input only. "truncated" cuts 20 + 16 = 36
    // bytes to 35, and 8 bytes cannot even hold a tag.
    const std::vector<Attempt> attempts = {
        {"ciphertext byte", key, nonce, flipped_cipher},
        {"tag byte", key, nonce, flipped_tag},
        {"nonce", key, other_nonce, sealed},
        {"other key", key_of(2), nonce, sealed},
        {"truncated", key, nonce, sealed.substr(0, sealed.size() - 1)},
        {"shorter than a tag", key, nonce, sealed.substr(0, 8)},
    };
    for (const Attempt& a : attempts) {
        try {
            aes256_gcm_open(a.key, a.nonce, a.data);
            // Reached only when opening did not throw. It records the failure and lets the
            // remaining attempts run.
            ADD_FAILURE() << a.what << ": opened";
        } catch (const AuthenticationError& error) {
            // STREQ compares the characters; EQ on two char pointers would compare addresses. The
            // same empty message for each alteration keeps callers from telling them apart.
            EXPECT_STREQ(error.what(), "") << a.what;
        }
    }
}

class FileDigest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qvix-crypto-test-" + random_hex(8));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        // The unnamed stream is destroyed at the end of this statement, so the content is flushed
        // and the file closed before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path dir_;
};

TEST_F(FileDigest, KnownVectorsAsLowerCaseHex) {
    // An empty file is valid input and has the digest of zero bytes.
    EXPECT_EQ(sha256_file_hex(write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_file_hex(write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One million 'a': crosses no piece boundary; 3 MiB + 5 bytes crosses several.
    EXPECT_EQ(sha256_file_hex(write("million", std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(FileDigest, FileAndStreamingHasherAgreeAcrossPieceBoundaries) {
    std::string content(3 * FILE_CHUNK_SIZE + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 % 251);
    const fs::path file = write("big", content);
    Sha256Hasher hasher;
    // The feeds deliberately miss the piece borders: 3 MiB + 5 = 3145733 bytes make four feeds of
    // 777777 and a last one of 34625, where substr stops at the end by itself.
    for (std::size_t offset = 0; offset < content.size(); offset += 777777) {
        hasher.update(std::string_view(content).substr(offset, 777777));
    }
    const std::string streamed = hasher.finish_hex();
    EXPECT_EQ(sha256_file_hex(file), streamed);
    EXPECT_EQ(sha256_hex(content), streamed);
    // Finishing ends the hasher's use, so a second call must throw instead of returning a digest.
    EXPECT_THROW(hasher.finish_hex(), CryptoError);
}

// Pieces are cut at fixed offsets of the stream, whatever cut the stream arrives in.
TEST(PieceDigests, FollowFixedOffsetsWhateverTheFeedingCut) {
    const std::string stream = "abcdefghi";
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;  // lengths fed one after the other
    };
    const std::vector<Case> cases = {{"whole", {9}},
                                     {"byte by byte", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
                                     {"across borders", {3, 6}},
                                     {"on borders", {4, 4, 1}},
                                     {"with empty feeds", {0, 5, 0, 4}}};
    for (const Case& c : cases) {
        PieceSha256 pieces(4);
        std::size_t offset = 0;
        for (std::size_t length : c.cuts) {
            // In "across borders" the feed "abc" leaves the first piece open; "defghi" then
            // completes it with 'd', fills "efgh" and starts a piece with 'i'. A feed of length 0
            // must not start or end a piece.
            pieces.update(std::string_view(stream).substr(offset, length));
            offset += length;
        }
        EXPECT_EQ(
            pieces.finish_hex(),
            (std::vector<std::string>{sha256_hex("abcd"), sha256_hex("efgh"), sha256_hex("i")}))
            << c.name;
    }

    // A stream of whole pieces has no empty last piece; an empty stream has no piece at all.
    PieceSha256 exact(3);
    exact.update("abcdef");
    EXPECT_EQ(exact.finish_hex(), (std::vector<std::string>{sha256_hex("abc"), sha256_hex("def")}));
    EXPECT_TRUE(PieceSha256(3).finish_hex().empty());
    // A piece of length 0 could never take a byte, so the constructor refuses it.
    EXPECT_THROW(PieceSha256(0), std::invalid_argument);
}

TEST_F(FileDigest, MissingFileThrowsFilesystemError) {
    // A missing file must not pass for an empty one, which has a valid digest.
    EXPECT_THROW(sha256_file_hex(dir_ / "absent"), fs::filesystem_error);
}

TEST(ConstantTimeCompare, EqualOnlyForSameBytesAndLength) {
    EXPECT_TRUE(equal_constant_time("", ""));
    EXPECT_TRUE(equal_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_constant_time("abc", "abd"));
    EXPECT_FALSE(equal_constant_time("abc", "ABC"));
    // A shared prefix is not enough: different lengths make the values unequal.
    EXPECT_FALSE(equal_constant_time("abc", "abcd"));
    EXPECT_FALSE(equal_constant_time("", "a"));
}

TEST(RandomBytes, GivesRequestedLengthAndDiffers) {
    EXPECT_EQ(random_bytes(12).size(), 12u);
    // The argument counts bytes, and each byte becomes two hex digits.
    EXPECT_EQ(random_hex(16).size(), 32u);
    EXPECT_NE(random_hex(16), random_hex(16));
}

}  // namespace
