#include "node_state/settings.hpp"

#include <algorithm>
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
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

namespace {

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
    std::string text = support::trim(*raw);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            throw not_a_number(name, *raw, "un nombre entier");
        }
    }
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        throw not_a_number(name, *raw, "un nombre entier");
    }
    return value;
}

// An integer setting that must also lie within 1..65535.
int port_setting(const EnvironmentLookup& environment, const std::string& name, int fallback) {
    const long long value = integer_setting(environment, name, fallback);
    if (value < 1 || value > 65535) {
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
    errno = 0;
    char* end = nullptr;
    double value = plain ? std::strtod(text.c_str(), &end) : 0.0;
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
    return "";
}

// The comma-separated entries of a list variable, each trimmed; empty entries are dropped.
std::vector<std::string> list_setting(const EnvironmentLookup& environment,
                                      const std::string& name) {
    std::vector<std::string> entries;
    const std::string text = environment(name).value_or("");
    std::size_t start = 0;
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

}  // namespace

Settings read_settings(const EnvironmentLookup& environment, const BuildValues& build) {
    Settings s;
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
    s.HEARTBEAT_JITTER_RATIO =
        std::clamp(decimal_setting(environment, "QUARVIX_HEARTBEAT_JITTER_RATIO", 0.15), 0.0, 0.4);
    s.TASK_POLL_IDLE_SECONDS =
        std::max(3.0, decimal_setting(environment, "QUARVIX_TASK_POLL_IDLE_SECONDS", 8.0));
    s.TASK_POLL_BUSY_SECONDS =
        std::max(1.0, decimal_setting(environment, "QUARVIX_TASK_POLL_BUSY_SECONDS", 2.0));
    s.DASHBOARD_USERS = list_setting(environment, "QUARVIX_DASHBOARD_USERS");
    s.DASHBOARD_PORT = port_setting(environment, "QUARVIX_DASHBOARD_PORT", 5040);
    return s;
}

namespace {

std::once_flag settings_once;
std::unique_ptr<Settings> installed_settings;

}  // namespace

const Settings& settings() {
    std::call_once(settings_once, [] {
        if (!installed_settings) {
            installed_settings = std::make_unique<Settings>(
                read_settings(process_environment, embedded_build_values()));
        }
    });
    return *installed_settings;
}

void install_settings(Settings values) {
    std::call_once(settings_once, [] {});
    installed_settings = std::make_unique<Settings>(std::move(values));
}

}  // namespace tunnel_client
