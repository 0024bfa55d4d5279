// The page's stylesheet is the node's own: served same-origin from the bytes compiled in
// (exactly the pinned Bootstrap file, which the page's integrity digest names), with a long
// immutable cache lifetime and an ETag the browser can revalidate with, never compressed; and
// the page and its security policy name no other origin.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <regex>
#include <string>

#include "dashboard_fixture.hpp"
#include "server_config_web/request_guard.hpp"
#include "server_config_web/stylesheet.hpp"
#include "support/crypto.hpp"

namespace server_config_web {
namespace {

using testing::DashboardFixture;

// "sha384-" and the Base64 of the SHA-384 of `bytes`: a Subresource Integrity digest.
std::string sri_sha384(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha384(), nullptr);
    return "sha384-" +
           support::crypto::base64_encode(std::string(reinterpret_cast<char*>(digest), length));
}

class Stylesheet : public DashboardFixture {};

TEST_F(Stylesheet, IsTheNodesOwnCopyOfThePinnedFileWithLongCaching) {
    // As a browser asks for it. It comes uncompressed all the same: compressing it (Brotli at
    // the library's highest quality) would cost seconds of processor time per fetch.
    const auto answer = get(STYLESHEET_URL, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(answer) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_FALSE(answer.has_header("Content-Encoding"));
    EXPECT_EQ(answer.header("Content-Length"), "232803");
    // The dashboard's default "no-store" is replaced, not joined.
    EXPECT_EQ(answer.headers.count("cache-control"), 1u);
    EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(answer.header("ETag"), "\"" QUARVIX_BOOTSTRAP_SHA256 "\"");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.header("Content-Security-Policy"), content_security_policy());

    // Every byte of the pinned file, in order: the chunks it was compiled in from join back
    // into exactly that file, which is also what the page's integrity attribute names.
    EXPECT_EQ(answer.body.size(), 232803u);
    EXPECT_EQ(support::crypto::sha256_hex(answer.body), QUARVIX_BOOTSTRAP_SHA256);
    EXPECT_EQ(sri_sha384(answer.body), STYLESHEET_INTEGRITY);
    EXPECT_EQ(answer.body.rfind("@charset \"UTF-8\";/*!\n * Bootstrap  v5.3.3", 0), 0u);
}

TEST_F(Stylesheet, ARevalidationWithItsETagGetsNotModifiedWithoutTheBody) {
    const auto answer = get(STYLESHEET_URL, {{"If-None-Match", stylesheet_etag()}});
    ASSERT_TRUE(answer) << answer.error;
    EXPECT_EQ(answer.status, 304);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(answer.header("ETag"), stylesheet_etag());

    const auto stale = get(STYLESHEET_URL, {{"If-None-Match", "\"0123\""}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), 232803u);
}

TEST(StylesheetETag, MatchesAsIfNoneMatchReadsIt) {
    const std::string etag = stylesheet_etag();
    const struct {
        std::optional<std::string> header;
        bool not_modified;
    } cases[] = {
        {std::nullopt, false},
        {"", false},
        {etag, true},
        {"W/" + etag, true},
        {"\"abc\", " + etag, true},
        {"\"abc\" ,W/" + etag + " , \"def\"", true},
        {"*", true},
        {"\"abc\"", false},
        {std::string(bootstrap_stylesheet_sha256()), false},  // unquoted: not an entity tag
        {etag.substr(0, etag.size() - 2) + "\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(absent)"));
        EXPECT_EQ(stylesheet_not_modified(c.header), c.not_modified);
    }
}

TEST_F(Stylesheet, IsRefusedLikeThePageToAForeignHost) {
    const auto answer = get(STYLESHEET_URL, {{"Host", "evil.example"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body.find("Bootstrap"), std::string::npos);
}

TEST_F(Stylesheet, ThePageLinksItSameOriginAndNamesNoOtherOrigin) {
    const auto page = get("/");
    ASSERT_TRUE(page);
    const std::string head = page.body.substr(0, page.body.find("</head>"));
    EXPECT_NE(
        head.find("<link rel=\"stylesheet\" href=\"&#x2F;assets&#x2F;bootstrap-5.3.3.min.css\" "
                  "integrity=\"" +
                  std::string(STYLESHEET_INTEGRITY) + "\">"),
        std::string::npos)
        << head;
    EXPECT_FALSE(std::regex_search(head, std::regex("https?:|&#x2F;&#x2F;"))) << head;

    const std::string policy = page.header("Content-Security-Policy");
    EXPECT_EQ(policy.rfind("default-src 'none'; style-src 'self' 'sha256-", 0), 0u) << policy;
    EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("*"), std::string::npos) << policy;
}

}  // namespace
}  // namespace server_config_web
