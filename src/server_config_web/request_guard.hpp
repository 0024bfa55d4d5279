// Who may use the dashboard, and what every answer tells the browser.
//
// The dashboard listens on the loopback interface only, but any web page the owner visits can
// still make the browser send requests to it. So a request is answered only when its Host
// names the dashboard itself (127.0.0.1:{port} or localhost:{port}), which defeats DNS
// rebinding, and a POST is taken only when its Origin, or failing that its Referer, is absent
// or is the dashboard's own origin, which defeats cross-site form posts. Refused requests get
// 403 and nothing is done.
//
// Every answer carries headers that keep the page out of frames, stop content sniffing, keep
// the page's address away from other sites, and allow only the pinned stylesheet, the page's
// own style block and form posts to the dashboard itself.
//
// Thread-safety: pure functions of their arguments and of the constant page template.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server_config_web {

// True when `host` (a Host header) is 127.0.0.1:{port} or localhost:{port}.
bool is_own_host(std::string_view host, int port);

// True when a POST with these headers (nullopt: header absent) may act: each present header
// must be the dashboard's own origin (http://127.0.0.1:{port} or http://localhost:{port});
// the Referer is looked at only when there is no Origin. "Origin: null" is refused.
bool is_allowed_post_source(const std::optional<std::string>& origin,
                            const std::optional<std::string>& referer, int port);

// The Content-Security-Policy of every answer: nothing by default, the stylesheet's origin
// and the page's own style block (by its SHA-256 digest) for styles, and form posts to the
// dashboard itself.
std::string content_security_policy();

// The headers every answer carries, the policy above included.
std::vector<std::pair<std::string, std::string>> security_headers();

}  // namespace server_config_web
