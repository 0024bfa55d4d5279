/*
 * Builds a NotificationSettings from a lookup function supplied by the caller, refusing malformed
 * or half-complete values. The webhook is read and checked first, then e-mail, then the CA file
 * and the grace period. The first refusal throws a SettingsError, so the caller gets a complete
 * result or none. The helpers keep no state: they trim a value, cut the host out of a URL and
 * judge the form of an address, without contacting any server.
 */
#include "node_state/notification_settings.hpp"

#include <algorithm>
#include <filesystem>

#include "node_state/settings.hpp"
#include "support/text.hpp"

namespace tunnel_client {

namespace {

// A secret's value must never appear in a message, so every refusal says only what is wrong.
SettingsError invalid(const std::string& name, const std::string& why) {
    return SettingsError("Valeur invalide pour " + name + " : " + why + ".");
}

bool has_blank_or_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // The cast keeps UTF-8 bytes such as 0xC3 above 0x7f. As a signed char they would be
        // negative, fall below 0x20 and be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

std::string trimmed(const std::function<std::optional<std::string>(const std::string&)>& env,
                    const std::string& name) {
    // Unset, empty and blank-only variables all become "", which the caller reads as not given.
    return support::trim(env(name).value_or(""));
}

// The host part of "scheme://[user@]host[:port][/...]", empty when there is none.
std::string host_of(std::string_view url, std::string_view scheme) {
    std::string_view rest = url.substr(scheme.size());
    // The path, query and fragment go first, so that an "@" or ":" inside them is not taken for
    // part of the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    // An IPv6 literal has colons of its own, so it ends at "]". Without one, find gives npos, npos
    // + 1 wraps to 0 and the host comes out empty, which the callers refuse.
    if (!rest.empty() && rest.front() == '[') {
        return std::string(rest.substr(0, rest.find(']') + 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

// An address of the form local@domain: no blanks, no angle brackets, no comma, one "@".
bool plain_mail_address(std::string_view address) {
    const auto at = address.find('@');
    // Something must stand on both sides of the "@": "nom@" fails. The domain needs no dot, so
    // "root@localhost" passes.
    return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
           address.find('@', at + 1) == std::string_view::npos && !has_blank_or_control(address) &&
           address.find_first_of("<>,;\"()[]\\") == std::string_view::npos;
}

}  // namespace

NotificationSettings read_notification_settings(
    const std::function<std::optional<std::string>(const std::string&)>& environment) {
    NotificationSettings s;

    s.webhook_url = trimmed(environment, "QUARVIX_NOTIFY_WEBHOOK_URL");
    s.webhook_token = trimmed(environment, "QUARVIX_NOTIFY_WEBHOOK_TOKEN");
    if (!s.webhook_url.empty()) {
        if (!s.webhook_url.starts_with("https://") || has_blank_or_control(s.webhook_url) ||
            host_of(s.webhook_url, "https://").empty()) {
            throw invalid("QUARVIX_NOTIFY_WEBHOOK_URL",
                          "une adresse https:// qui nomme un hôte est attendue");
        }
    }
    if (!s.webhook_token.empty()) {
        if (s.webhook_url.empty()) {
            throw invalid("QUARVIX_NOTIFY_WEBHOOK_TOKEN",
                          "un jeton sans QUARVIX_NOTIFY_WEBHOOK_URL ne sert à rien");
        }
        if (has_blank_or_control(s.webhook_token)) {
            throw invalid("QUARVIX_NOTIFY_WEBHOOK_TOKEN",
                          "le jeton ne peut contenir ni espace ni caractère de contrôle");
        }
    }

    s.smtp_url = trimmed(environment, "QUARVIX_NOTIFY_SMTP_URL");
    s.smtp_user = trimmed(environment, "QUARVIX_NOTIFY_SMTP_USER");
    // A password is taken as written: blanks may belong to it.
    s.smtp_password = environment("QUARVIX_NOTIFY_SMTP_PASSWORD").value_or("");
    s.email_from = trimmed(environment, "QUARVIX_NOTIFY_EMAIL_FROM");
    const std::string recipients = environment("QUARVIX_NOTIFY_EMAIL_TO").value_or("");
    for (std::size_t start = 0; start <= recipients.size();) {
        std::size_t comma = recipients.find(',', start);
        if (comma == std::string::npos) {
            comma = recipients.size();
        }
        std::string entry =
            support::trim(std::string_view(recipients).substr(start, comma - start));
        if (!entry.empty()) {
            s.email_to.push_back(std::move(entry));
        }
        start = comma + 1;
    }
    if (s.smtp_url.empty()) {
        // The password was not trimmed, so one made only of blanks also counts as given here.
        if (!s.smtp_user.empty() || !s.smtp_password.empty() || !s.email_from.empty() ||
            !s.email_to.empty()) {
            throw invalid("QUARVIX_NOTIFY_SMTP_URL",
                          "l'envoi par e-mail demande l'adresse du serveur SMTP");
        }
    } else {
        // An unknown scheme becomes "", which the next test catches before host_of runs.
        const std::string_view scheme = s.smtp_url.starts_with("smtps://") ? "smtps://"
                                        : s.smtp_url.starts_with("smtp://") ? "smtp://"
                                                                             : "";
        if (scheme.empty() || has_blank_or_control(s.smtp_url) ||
            host_of(s.smtp_url, scheme).empty() ||
            s.smtp_url.find_first_of("?#") != std::string::npos) {
            throw invalid("QUARVIX_NOTIFY_SMTP_URL",
                          "smtps://hôte[:port] (TLS) ou smtp://hôte[:port] (STARTTLS) est "
                          "attendu");
        }
        // True when exactly one of the two is empty; the error then names the empty one. Both
        // empty is accepted.
        if (s.smtp_user.empty() != s.smtp_password.empty()) {
            throw invalid(s.smtp_user.empty() ? "QUARVIX_NOTIFY_SMTP_USER"
                                              : "QUARVIX_NOTIFY_SMTP_PASSWORD",
                          "l'utilisateur et le mot de passe SMTP vont ensemble");
        }
        if (!plain_mail_address(s.email_from)) {
            throw invalid("QUARVIX_NOTIFY_EMAIL_FROM", "une adresse nom@domaine est attendue");
        }
        // all_of is true for an empty list, so the empty case needs its own test.
        if (s.email_to.empty() ||
            !std::all_of(s.email_to.begin(), s.email_to.end(), [](const std::string& address) {
                return plain_mail_address(address);
            })) {
            throw invalid("QUARVIX_NOTIFY_EMAIL_TO",
                          "une ou plusieurs adresses nom@domaine, séparées par des virgules, "
                          "sont attendues");
        }
    }

    s.ca_bundle = trimmed(environment, "QUARVIX_NOTIFY_CA_BUNDLE");
    if (!s.ca_bundle.empty()) {
        // With the error_code overload, a path that cannot be examined gives false instead of a
        // filesystem exception, so it ends as a SettingsError too. A directory is refused as well.
        std::error_code error;
        if (!std::filesystem::is_regular_file(s.ca_bundle, error)) {
            throw invalid("QUARVIX_NOTIFY_CA_BUNDLE",
                          "le fichier " + s.ca_bundle + " est introuvable");
        }
    }

    const std::string grace = trimmed(environment, "QUARVIX_NOTIFY_GRACE_SECONDS");
    if (!grace.empty()) {
        // -1 stands for a refused text and survives for "-5", "1.5" or more than nine digits. The
        // length limit keeps stoll from overflowing: the largest value is 999999999, and 0 is
        // accepted.
        long long value = -1;
        const bool digits = std::all_of(grace.begin(), grace.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        if (digits && grace.size() <= 9) {
            value = std::stoll(grace);
        }
        if (value < 0) {
            throw invalid("QUARVIX_NOTIFY_GRACE_SECONDS",
                          "\"" + grace + "\" n'est pas un nombre de secondes");
        }
        s.grace_seconds = value;
    }
    return s;
}

}  // namespace tunnel_client
