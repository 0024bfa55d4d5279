// The page's stylesheet, served by the dashboard itself: Bootstrap 5.3.3's minified
// stylesheet, taken from the npm package when the node is built (its SHA-256 checked against
// cmake/web-assets.lock) and compiled into the executable. The page needs no other origin:
// it looks the same on a machine without internet access, and no third party learns when
// the owner opens it.
//
// The stylesheet lives at a path that names its version, so its bytes never change at that
// path: it is answered with a long, immutable cache lifetime and an ETag (its SHA-256), and a
// browser that revalidates with that ETag gets 304 without the body. It is sent as it is, never
// compressed: over the loopback interface compression saves nothing, and the library's
// Brotli at its highest quality would spend seconds of processor time on every fetch.
//
// Thread-safety: constant data and pure functions; callable from any number of threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

namespace server_config_web {

// Where the page links the stylesheet (same origin), and the Subresource Integrity digest of
// that exact file, which the browser checks before applying it.
inline constexpr const char* STYLESHEET_URL = "/assets/bootstrap-5.3.3.min.css";
inline constexpr const char* STYLESHEET_INTEGRITY =
    "sha384-QWTKZyjpPEjISv5WaRU9OFeRpok6YctnYmDr5pNlyT2bRjXh0JMhjY6hW+ALEwIH";

inline constexpr const char* STYLESHEET_CONTENT_TYPE = "text/css; charset=utf-8";
inline constexpr const char* STYLESHEET_CACHE_CONTROL = "public, max-age=31536000, immutable";

// The stylesheet's bytes as consecutive pieces in the executable's read-only data, and their
// SHA-256 in lower-case hexadecimal (both generated at build time).
std::span<const std::string_view> bootstrap_stylesheet_pieces();
std::string_view bootstrap_stylesheet_sha256();

// The stylesheet's size in bytes.
std::size_t stylesheet_size();

// The stylesheet's ETag: its SHA-256, quoted.
std::string stylesheet_etag();

// True when an If-None-Match header (nullopt: absent) names the stylesheet's ETag, weakly or
// strongly, alone or in a list, or is "*".
bool stylesheet_not_modified(const std::optional<std::string>& if_none_match);

// Answers GET STYLESHEET_URL: 200 with the stylesheet, or 304 when the browser holds it.
// Either way with its Content-Type, cache lifetime and ETag, which replace the dashboard's
// default "Cache-Control: no-store".
void answer_stylesheet(const std::optional<std::string>& if_none_match,
                       httplib::Response& response);

}  // namespace server_config_web
