// Who may use the dashboard, and what every answer tells the browser.
//
// The dashboard listens on the loopback interface only, but every account of the machine can
// reach that interface, and any web page the owner visits can still make the browser send
// requests to it. So a request is answered only when:
//  - its Host names the dashboard itself (127.0.0.1:{port} or localhost:{port}), which defeats
//    DNS rebinding;
//  - the connection comes from an account allowed to drive the node (its own account, the
//    administrator, the accounts named in QUARVIX_DASHBOARD_USERS: caller_account.hpp); a
//    connection whose account cannot be found is refused too;
//  - for a POST, its Origin, or failing that its Referer, is absent or is the dashboard's own
//    origin, which defeats cross-site form posts;
//  - for a POST, its body is an application/x-www-form-urlencoded form, the only kind the
//    page sends: any other body would be read as a form without fields.
// Refused requests get 403 (415 for a body of another type) with a short French text, and
// nothing is done.
//
// Every answer carries headers that keep the page out of frames, stop content sniffing, keep
// the page's address away from other sites, and allow only the dashboard's own stylesheet, the
// page's own style block and form posts to the dashboard itself: the page loads nothing from
// any other origin.
//
// Thread-safety: pure functions of their arguments and of the constant page template.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_config_web/caller_account.hpp"

namespace server_config_web {

// Why a request is not answered.
enum class Refusal {
    foreign_host,     // the Host is not the dashboard's own
    foreign_account,  // the connection comes from an account that may not use the dashboard
    unknown_account,  // the connection's account cannot be found
    foreign_origin,   // a POST sent from another origin
    not_a_form,       // a POST whose body is not an urlencoded form
};

// The HTTP status of a refusal: 415 for a body that is not a form, else 403.
int refusal_status(Refusal refusal);
// The short French text that answers a refusal.
std::string refusal_text(Refusal refusal);
// The whole raw HTTP/1.1 answer of a refusal made before a request was read (the connection's
// account): its status, the security headers, the text, and "Connection: close".
std::string raw_refusal_answer(Refusal refusal);

// The first reason to refuse a request, before any handler runs; nullopt when it may go on.
// `account` is asked for only once the Host has passed (it reads the system's socket tables),
// and at most once.
struct RequestFacts {
    std::string_view method;
    std::string_view host;
    std::optional<std::string> origin;
    std::optional<std::string> referer;
    std::optional<std::string> content_type;
};
std::optional<Refusal> refusal_of(const RequestFacts& request, int port,
                                  const DashboardAccounts& accounts,
                                  const std::function<std::optional<AccountId>()>& account);

// The refusal of a connection by its account alone (nullopt: the account may use the
// dashboard), decided as soon as the connection is accepted, before any byte is read.
std::optional<Refusal> account_refusal(const std::optional<AccountId>& account,
                                       const DashboardAccounts& accounts);

// True when `host` (a Host header) is 127.0.0.1:{port} or localhost:{port}.
bool is_own_host(std::string_view host, int port);

// True when a POST with these headers (nullopt: header absent) may act: each present header
// must be the dashboard's own origin (http://127.0.0.1:{port} or http://localhost:{port});
// the Referer is looked at only when there is no Origin. "Origin: null" is refused.
bool is_allowed_post_source(const std::optional<std::string>& origin,
                            const std::optional<std::string>& referer, int port);

// True when a POST's Content-Type (nullopt: header absent) is
// "application/x-www-form-urlencoded" as browsers spell it, with or without parameters such
// as a charset.
bool is_form_content_type(const std::optional<std::string>& content_type);

// The Content-Security-Policy of every answer: nothing by default, the dashboard's own origin
// ('self', for its stylesheet) and the page's own style block (by its SHA-256 digest) for styles, and form posts to the
// dashboard itself.
std::string content_security_policy();

// The headers every answer carries, the policy above included.
std::vector<std::pair<std::string, std::string>> security_headers();

}  // namespace server_config_web
