/*
 * Turns environment variables into one Settings object and keeps it for the whole process.
 * read_settings draws its variables from a lookup function, so the process environment is just one
 * possible source, and hands the text to a helper for its kind: integer, port, decimal, list or
 * first non-empty source. The first text a helper cannot accept ends the read with a
 * SettingsError, so no half-filled Settings gets out. The metrics group is read after the
 * dashboard port because it compares its own port with it. settings() and install_settings() share
 * one once-flag and one pointer, so values installed first are not replaced by a later read of the
 * environment.
 */
#include "node_state/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "build_bootstrap.hpp"
#include "build_version.hpp"
#include "runtime_paths.hpp"
#include "support/text.hpp"

namespace tunnel_client {

// The initialisers go by position, so their order must follow the fields of BuildValues: all four
// are strings, and a swap would still compile.
BuildValues embedded_build_values() {
    return BuildValues{
        std::string(build_version::SOFTWARE_VERSION),
        std::string(build_bootstrap::API_BASE_URL),
        std::string(build_bootstrap::FALLBACK_API_BASE_URL),
        std::string(build_bootstrap::SERVER_BOOTSTRAP_TOKEN),
    };
}

std::optional<std::string> process_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // A std::string must not be built from a null pointer, so the unset case leaves here.
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied, since getenv's pointer may stop being valid once the environment changes, as it does
    // when a settings file is applied.
    return std::string(value);
}

namespace {

// The message quotes the raw text, which suits a numeric setting but not one that holds a secret.
SettingsError not_a_number(const std::string& name, const std::string& value, const char* kind) {
    return SettingsError("Valeur invalide pour " + name + ": \"" + value + "\" n'est pas " + kind +
                         ".");
}

// An unset or empty variable gives the default; anything else must be a base-10 integer.
long long integer_setting(const EnvironmentLookup& environment, const std::string& name,
                          long long fallback) {
    auto raw = environment(name);
    if (!raw || raw->empty()) {
        return fallback;
    }
    // Blanks around a number are accepted, but a text of blanks alone trims to nothing and is
    // refused below; it does not count as unset.
    std::string text = support::trim(*raw);
    std::string_view digits = text;
    // from_chars takes a leading '-' but no '+', so the '+' is removed by hand. Without the inner
    // test "+-5" would then pass as -5.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            throw not_a_number(name, *raw, "un nombre entier");
        }
    }
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for long long sets error, and trailing text leaves end short of the last
    // character: "12h" stops at the 'h' and is refused, not read as 12.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw not_a_number(name, *raw, "un nombre entier");
    }
    return value;
}

// An integer setting that must also lie within 1..65535.
int port_setting(const EnvironmentLookup& environment, const std::string& name, int fallback) {
    const long long value = integer_setting(environment, name, fallback);
    // Tested while still a long long, so that 70000 is refused before the cast to int.
    if (value < 1 || value > 65535) {
        // integer_setting returns just the number, so the variable is looked up again to quote its
        // text as the owner wrote it.
        throw not_a_number(name, environment(name).value_or(""), "un port entre 1 et 65535");
    }
    return static_cast<int>(value);
}

// An unset or empty variable gives the default; anything else must be a finite decimal.
double decimal_setting(const EnvironmentLookup& environment, const std::string& name,
                       double fallback) {
    auto raw = environment(name);
    if (!raw || raw->empty()) {
        return fallback;
    }
    std::string text = support::trim(*raw);
    // strtod also reads hexadecimal floats, "inf" and "nan"; only plain decimals are accepted.
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    });
    // strtod reports overflow through errno and does not reset it on success; an ERANGE left by an
    // earlier call would refuse a good value.
    errno = 0;
    char* end = nullptr;
    double value = plain ? std::strtod(text.c_str(), &end) : 0.0;
    // The end test catches text made of allowed characters that is still no number: "1.5.2" stops
    // at the second point. "1e999" is caught as out of range. When plain is false, end is still
    // null, but the first test has already decided.
    if (!plain || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
        throw not_a_number(name, *raw, "un nombre décimal fini");
    }
    return value;
}

// The first candidate of at least one character (blanks count as non-empty).
std::string first_non_empty(std::initializer_list<std::optional<std::string>> candidates) {
    for (const auto& candidate : candidates) {
        if (candidate && !candidate->empty()) {
            return *candidate;
        }
    }
    // No source has any text: the caller gets an empty string, not an error.
    return "";
}

// The comma-separated entries of a list variable, each trimmed; empty entries are dropped.
std::vector<std::string> list_setting(const EnvironmentLookup& environment,
                                      const std::string& name) {
    std::vector<std::string> entries;
    const std::string text = environment(name).value_or("");
    std::size_t start = 0;
    // For "a, ,b" (5 characters) start goes 0, 2, 4, and then 6, which ends the loop; the entries
    // are "a" and "b". An empty text makes one round, whose empty entry is dropped.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        std::string entry = support::trim(std::string_view(text).substr(start, comma - start));
        if (!entry.empty()) {
            entries.push_back(std::move(entry));
        }
        start = comma + 1;
    }
    return entries;
}

// The text of why goes into the message unchanged, so a caller must keep secrets out of it.
SettingsError invalid(const std::string& name, const std::string& why) {
    return SettingsError("Valeur invalide pour " + name + ": " + why);
}

// A literal IPv4 address in dotted decimal: four numbers of 0..255.
bool is_ipv4_literal(std::string_view text) {
    int parts = 0;
    std::size_t at = 0;
    // With <= a trailing dot still counts: "1.2.3.4." makes a fifth round on an empty part and is
    // refused.
    while (at <= text.size()) {
        std::size_t dot = text.find('.', at);
        if (dot == std::string_view::npos) {
            dot = text.size();
        }
        const std::string_view part = text.substr(at, dot - at);
        unsigned value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The unsigned parse refuses a sign, the length limit refuses "0001", and 300 parses but
        // fails the test against 255.
        if (part.empty() || part.size() > 3 || error != std::errc() ||
            end != part.data() + part.size() || value > 255) {
            return false;
        }
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

// What may stand between the brackets of an IPv6 literal; the bind has the last word.
bool is_ipv6_literal(std::string_view text) {
    // The colon is required so that an IPv4 address in brackets is refused. Beyond that just the
    // characters are checked, not the grouping.
    return text.find(':') != std::string_view::npos &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
           });
}

// QUARVIX_METRICS_LISTEN and its companions. The listener needs an address of the machine (a
// literal, so that what it binds is exactly what the owner wrote), a port and a token; TLS takes
// both files or none.
void read_metrics_settings(const EnvironmentLookup& environment, Settings& s) {
    // The listen address and the file paths are trimmed, the token is not: a blank in it leads to
    // an error further down instead of being dropped silently.
    const std::string listen = support::trim(environment("QUARVIX_METRICS_LISTEN").value_or(""));
    const std::string token = environment("QUARVIX_METRICS_TOKEN").value_or("");
    s.METRICS_TLS_CERT = support::trim(environment("QUARVIX_METRICS_TLS_CERT").value_or(""));
    s.METRICS_TLS_KEY = support::trim(environment("QUARVIX_METRICS_TLS_KEY").value_or(""));
    // Without an address, a companion variable that is set is an error, so that an owner who
    // forgot the address learns of it. On a plain return METRICS_LISTEN_PORT keeps its default of
    // 0, which means off.
    if (listen.empty()) {
        for (const auto& [name, value] :
             {std::pair<const char*, const std::string*>{"QUARVIX_METRICS_TOKEN", &token},
              {"QUARVIX_METRICS_TLS_CERT", &s.METRICS_TLS_CERT},
              {"QUARVIX_METRICS_TLS_KEY", &s.METRICS_TLS_KEY}}) {
            if (!value->empty()) {
                throw invalid(name, "n'a d'effet qu'avec QUARVIX_METRICS_LISTEN, qui est vide.");
            }
        }
        return;
    }
    const std::string format_hint = "\"" + listen +
                                    "\" n'est pas une adresse d'écoute ADRESSE:PORT (par exemple "
                                    "192.168.1.20:9540 ou [::]:9540).";
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::]:9540"
    // gives "[::]" and "9540". Refusing a colon at 0 also ensures a non-empty host, which front()
    // and back() below need.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw invalid("QUARVIX_METRICS_LISTEN", format_hint);
    }
    std::string host = listen.substr(0, colon);
    const std::string port_text = listen.substr(colon + 1);
    if (host.front() == '[') {
        // The back() test must come first: for a host of "[" alone it throws before size() - 2
        // could wrap around. An IPv6 address without brackets takes the other branch and fails
        // there as IPv4.
        if (host.back() != ']' ||
            !is_ipv6_literal(std::string_view(host).substr(1, host.size() - 2))) {
            throw invalid("QUARVIX_METRICS_LISTEN", format_hint);
        }
        host = host.substr(1, host.size() - 2);
    } else if (!is_ipv4_literal(host)) {
        throw invalid("QUARVIX_METRICS_LISTEN", format_hint);
    }
    int port = 0;
    auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars accepts a minus sign, so the range test is also what refuses a negative port.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
        port < 1 || port > 65535) {
        throw invalid("QUARVIX_METRICS_LISTEN",
                      "\"" + listen + "\" n'a pas de port entre 1 et 65535.");
    }
    // Needs DASHBOARD_PORT already read into s; before that the comparison would run against the
    // default 5040.
    if (port == s.DASHBOARD_PORT) {
        throw invalid(
            "QUARVIX_METRICS_LISTEN",
            "le port " + port_text + " est celui du panneau local ; choisissez-en un autre.");
    }
    // The token's value never appears in a message, not even in part.
    const bool visible =
        std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
    // Tested ahead of the length, so that a missing token gets its own explanation; all_of is true
    // for an empty text, so visible would not reveal it.
    if (token.empty()) {
        throw invalid("QUARVIX_METRICS_TOKEN",
                      "un jeton est requis avec QUARVIX_METRICS_LISTEN (Prometheus le présente "
                      "en Authorization: Bearer).");
    }
    if (token.size() < METRICS_TOKEN_MIN_LENGTH || !visible) {
        throw invalid("QUARVIX_METRICS_TOKEN",
                      "le jeton doit compter au moins " + std::to_string(METRICS_TOKEN_MIN_LENGTH) +
                          " caractères ASCII visibles, sans espace (sa valeur n'est pas "
                          "affichée).");
    }
    // The two differ in emptiness exactly when one file is given without the other; the error is
    // filed under the missing one.
    if (s.METRICS_TLS_CERT.empty() != s.METRICS_TLS_KEY.empty()) {
        throw invalid(
            s.METRICS_TLS_CERT.empty() ? "QUARVIX_METRICS_TLS_CERT" : "QUARVIX_METRICS_TLS_KEY",
            "TLS demande le certificat (QUARVIX_METRICS_TLS_CERT) et sa clé "
            "(QUARVIX_METRICS_TLS_KEY) ensemble.");
    }
    s.METRICS_LISTEN_HOST = host;
    s.METRICS_LISTEN_PORT = port;
    s.METRICS_TOKEN = token;
}

}  // namespace

Settings read_settings(const EnvironmentLookup& environment, const BuildValues& build) {
    Settings s;
    // value_or replaces an unset variable, not an empty one: QUARVIX_SERVER_VERSION set to nothing
    // gives an empty version, whereas the sources passed to first_non_empty fall through to the
    // next.
    s.SOFTWARE_VERSION = environment("QUARVIX_SERVER_VERSION").value_or(build.software_version);
    s.MAX_IN_MEMORY_LOG_LINES = 300;
    s.SEGMENTATION_THRESHOLD_MB =
        integer_setting(environment, "QUARVIX_SEGMENTATION_THRESHOLD_MB", 96);
    s.SEGMENT_SIZE_MB = integer_setting(environment, "QUARVIX_SEGMENT_SIZE_MB", 32);
    s.DEFAULT_API_BASE_URL = support::strip_trailing(
        first_non_empty({environment("QUARVIX_API_URL"), build.api_base_url,
                         build.fallback_api_base_url}),
        '/');
    s.DEFAULT_BOOTSTRAP_SERVER_TOKEN = support::trim(
        first_non_empty({environment("QUARVIX_SERVER_BOOTSTRAP_TOKEN"),
                         environment("QUARVIX_SERVER_TOKEN"), build.server_bootstrap_token}));
    s.DEFAULT_STORAGE_ZONE = environment("QUARVIX_STORAGE_ZONE").value_or("france");
    s.DEFAULT_HEARTBEAT_INTERVAL = integer_setting(environment, "QUARVIX_HEARTBEAT_INTERVAL", 120);
    s.DEFAULT_BOOTSTRAP_HEARTBEAT_INTERVAL =
        integer_setting(environment, "QUARVIX_BOOTSTRAP_HEARTBEAT_INTERVAL", 30);
    // A number outside the limits is moved to the nearest one, not refused: 0.9 becomes 0.4. The
    // poll intervals below have a floor in the same way, so 0 idle seconds becomes 3.
    s.HEARTBEAT_JITTER_RATIO =
        std::clamp(decimal_setting(environment, "QUARVIX_HEARTBEAT_JITTER_RATIO", 0.15), 0.0, 0.4);
    s.TASK_POLL_IDLE_SECONDS =
        std::max(3.0, decimal_setting(environment, "QUARVIX_TASK_POLL_IDLE_SECONDS", 8.0));
    s.TASK_POLL_BUSY_SECONDS =
        std::max(1.0, decimal_setting(environment, "QUARVIX_TASK_POLL_BUSY_SECONDS", 2.0));
    s.AUDIT_PERIOD_DAYS =
        std::max(0.0, decimal_setting(environment, "QUARVIX_AUDIT_PERIOD_DAYS", 30.0));
    s.AUDIT_MAX_MBPS = decimal_setting(environment, "QUARVIX_AUDIT_MAX_MBPS", 20.0);
    if (!(s.AUDIT_MAX_MBPS > 0.0)) {
        s.AUDIT_MAX_MBPS = 20.0;  // a cap of 0 or less would stop the audit, not pace it
    }
    s.DASHBOARD_USERS = list_setting(environment, "QUARVIX_DASHBOARD_USERS");
    s.DASHBOARD_PORT = port_setting(environment, "QUARVIX_DASHBOARD_PORT", 5040);
    read_metrics_settings(environment, s);
    s.NOTIFICATIONS = read_notification_settings(environment);
    return s;
}

namespace {

// Spent by whichever comes first, a successful settings() or install_settings().
std::once_flag settings_once;
std::unique_ptr<Settings> installed_settings;

}  // namespace

const Settings& settings() {
    // Threads that arrive together wait for a single read. If that read throws, the flag is not
    // spent, and the next call reads the environment again.
    std::call_once(settings_once, [] {
        if (!installed_settings) {
            installed_settings = std::make_unique<Settings>(
                read_settings(process_environment, embedded_build_values()));
        }
    });
    return *installed_settings;
}

void install_settings(Settings values) {
    // The empty function spends the flag, so a later settings() returns the values installed here
    // and does not read the environment.
    std::call_once(settings_once, [] {});
    // The previous object is destroyed here, and references obtained from settings() before this
    // call with it; hence no other thread may be running yet.
    installed_settings = std::make_unique<Settings>(std::move(values));
}

}  // namespace tunnel_client
