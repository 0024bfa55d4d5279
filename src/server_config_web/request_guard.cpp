#include "server_config_web/request_guard.hpp"

#include <cctype>

#include "server_config_web/page_view.hpp"
#include "support/crypto.hpp"

namespace server_config_web {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> own_origins(int port) {
    const std::string suffix = ":" + std::to_string(port);
    return {"http://127.0.0.1" + suffix, "http://localhost" + suffix};
}

bool is_own_origin(std::string_view origin, int port) {
    for (const auto& own : own_origins(port)) {
        if (equals_ignoring_case(origin, own)) {
            return true;
        }
    }
    return false;
}

// A Referer is a full address: the dashboard's origin followed by its path.
bool is_own_page(std::string_view referer, int port) {
    for (const auto& own : own_origins(port)) {
        if (referer.size() >= own.size() &&
            equals_ignoring_case(referer.substr(0, own.size()), own) &&
            (referer.size() == own.size() || referer[own.size()] == '/')) {
            return true;
        }
    }
    return false;
}

std::string hex_to_bytes(std::string_view hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

std::string style_block_digest() {
    support::crypto::Sha256Hasher hasher;
    hasher.update(page_style_block());
    return support::crypto::base64_encode(hex_to_bytes(hasher.finish_hex()));
}

}  // namespace

int refusal_status(Refusal refusal) {
    return refusal == Refusal::not_a_form ? 415 : 403;
}

std::string refusal_text(Refusal refusal) {
    switch (refusal) {
        case Refusal::foreign_account:
            return "Accès refusé : ce panneau local n'est ouvert qu'au compte qui fait tourner le "
                   "serveur de stockage, à l'administrateur et aux comptes nommés dans "
                   "QUARVIX_DASHBOARD_USERS.";
        case Refusal::unknown_account:
            return "Accès refusé : le compte d'où vient cette connexion n'a pas pu être "
                   "déterminé.";
        case Refusal::not_a_form:
            return "Type de contenu refusé : les actions du panneau local s'envoient en "
                   "application/x-www-form-urlencoded.";
        case Refusal::foreign_host:
        case Refusal::foreign_origin:
            break;
    }
    return "Requête refusée.";
}

std::optional<Refusal> refusal_of(const RequestFacts& request, int port,
                                  const DashboardAccounts& accounts,
                                  const std::function<std::optional<AccountId>()>& account) {
    if (!is_own_host(request.host, port)) {
        return Refusal::foreign_host;
    }
    if (const auto refusal = account_refusal(account(), accounts)) {
        return refusal;
    }
    if (request.method == "POST") {
        if (!is_allowed_post_source(request.origin, request.referer, port)) {
            return Refusal::foreign_origin;
        }
        if (!is_form_content_type(request.content_type)) {
            return Refusal::not_a_form;
        }
    }
    return std::nullopt;
}

std::optional<Refusal> account_refusal(const std::optional<AccountId>& account,
                                       const DashboardAccounts& accounts) {
    if (!account) {
        return Refusal::unknown_account;
    }
    if (!accounts.allows(account)) {
        return Refusal::foreign_account;
    }
    return std::nullopt;
}

std::string raw_refusal_answer(Refusal refusal) {
    const std::string text = refusal_text(refusal);
    std::string answer = "HTTP/1.1 " + std::to_string(refusal_status(refusal)) +
                         (refusal_status(refusal) == 415 ? " Unsupported Media Type\r\n"
                                                         : " Forbidden\r\n");
    for (const auto& [name, value] : security_headers()) {
        answer += name + ": " + value + "\r\n";
    }
    return answer + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

bool is_own_host(std::string_view host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    return equals_ignoring_case(host, "127.0.0.1" + suffix) ||
           equals_ignoring_case(host, "localhost" + suffix);
}

bool is_allowed_post_source(const std::optional<std::string>& origin,
                            const std::optional<std::string>& referer, int port) {
    if (origin) {
        return is_own_origin(*origin, port);
    }
    if (referer) {
        return is_own_page(*referer, port);
    }
    // Browsers send an Origin with every POST; a request with neither header comes from a
    // program the owner runs on this machine, which a web page cannot make the browser do.
    return true;
}

bool is_form_content_type(const std::optional<std::string>& content_type) {
    // Written as browsers write it: the form reader (request_fields.hpp) takes the body as a
    // form only under this exact spelling, so any other would reach it as a form without fields.
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    if (!content_type || content_type->compare(0, kForm.size(), kForm) != 0) {
        return false;
    }
    const std::string_view rest = std::string_view(*content_type).substr(kForm.size());
    const auto next = rest.find_first_not_of(" \t");
    return next == std::string_view::npos || rest[next] == ';';
}

std::string content_security_policy() {
    static const std::string policy =
        std::string("default-src 'none'; style-src 'self' 'sha256-") + style_block_digest() +
        "'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
    return policy;
}

std::vector<std::pair<std::string, std::string>> security_headers() {
    return {
        {"Content-Security-Policy", content_security_policy()},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        // Same-origin rather than no-referrer: with no-referrer a browser sends "Origin: null"
        // on the page's own form posts, which could no longer be told apart from a post made
        // by a sandboxed page elsewhere. A request that leaves the dashboard (the update
        // manifest link) still carries no referrer at all.
        {"Referrer-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    };
}

}  // namespace server_config_web
