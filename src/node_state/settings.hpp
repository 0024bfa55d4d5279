// The node's effective settings, read once from the QUARVIX_ environment variables at start.
//
// Each setting follows its own reading rule: texts used unchanged, integers and decimals parsed
// strictly (surrounding blanks allowed), some decimals clamped, the API base URL and bootstrap
// token taken from the first non-empty source, the dashboard's extra users split from a
// comma-separated list, the metrics listener's address split into host and port. A numeric
// variable whose text is not a number, a decimal that is not finite, a port outside 1..65535, or
// a metrics listener set up halfway (an address without a token, a token too short, one TLS
// file without the other) is a SettingsError: start-up stops before anything runs. A message
// about the metrics token never carries its value.
//
// Thread-safety: `settings()` returns a reference to values fixed at start-up; any thread may
// read them without a lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "node_state/notification_settings.hpp"
#include "runtime_paths.hpp"

namespace tunnel_client {

// Values fixed when the package was built (defaults of the settings below).
struct BuildValues {
    std::string software_version;
    std::string api_base_url;
    std::string fallback_api_base_url;
    std::string server_bootstrap_token;
};

// The values generated into build_version.hpp and build_bootstrap.hpp.
BuildValues embedded_build_values();

// Names kept from the settings table; upper case because they are the node's named settings.
struct Settings {
    std::string SOFTWARE_VERSION;
    int MAX_IN_MEMORY_LOG_LINES = 300;
    long long SEGMENTATION_THRESHOLD_MB = 96;
    long long SEGMENT_SIZE_MB = 32;
    std::string DEFAULT_API_BASE_URL;
    std::string DEFAULT_BOOTSTRAP_SERVER_TOKEN;
    std::string DEFAULT_STORAGE_ZONE = "france";
    long long DEFAULT_HEARTBEAT_INTERVAL = 120;
    long long DEFAULT_BOOTSTRAP_HEARTBEAT_INTERVAL = 30;
    double HEARTBEAT_JITTER_RATIO = 0.15;
    double TASK_POLL_IDLE_SECONDS = 8.0;
    double TASK_POLL_BUSY_SECONDS = 2.0;
    // The background audit of the vault (agent/vault_audit.hpp): one pass over every blob per
    // AUDIT_PERIOD_DAYS (QUARVIX_AUDIT_PERIOD_DAYS, fractions allowed; 0 turns it off), never
    // reading faster than AUDIT_MAX_MBPS megabytes (10^6 bytes) a second
    // (QUARVIX_AUDIT_MAX_MBPS, fractions allowed, above 0).
    double AUDIT_PERIOD_DAYS = 30.0;
    double AUDIT_MAX_MBPS = 20.0;
    // Accounts besides the node's own (and the administrator) that may use the dashboard, as
    // named in QUARVIX_DASHBOARD_USERS: user names or numeric ids, trimmed, empty ones dropped.
    std::vector<std::string> DASHBOARD_USERS;
    // The loopback port of the dashboard (QUARVIX_DASHBOARD_PORT): 5040 unless another program
    // of the machine needs that one.
    int DASHBOARD_PORT = 5040;
    // The metrics listener for a Prometheus on another machine or account
    // (QUARVIX_METRICS_LISTEN, "HOST:PORT" or "[IPv6]:PORT"): off while the port is 0. It serves
    // GET /metrics alone, to requests bearing METRICS_TOKEN (QUARVIX_METRICS_TOKEN, a secret:
    // never written anywhere), over TLS when both QUARVIX_METRICS_TLS_CERT and
    // QUARVIX_METRICS_TLS_KEY name the owner's PEM files.
    std::string METRICS_LISTEN_HOST;
    int METRICS_LISTEN_PORT = 0;
    std::string METRICS_TOKEN;
    std::string METRICS_TLS_CERT;
    std::string METRICS_TLS_KEY;
    // The owner's notification channels (QUARVIX_NOTIFY_*; notification_settings.hpp).
    NotificationSettings NOTIFICATIONS;
};

// The shortest bearer token the metrics listener accepts: long enough that guessing is hopeless.
inline constexpr std::size_t METRICS_TOKEN_MIN_LENGTH = 16;

// A numeric variable that is not a number. The message names the variable and its value.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Looks a variable up: nullopt when unset, the text (possibly empty) when set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_environment(const std::string& name);

// Reads every setting in table order. Throws SettingsError on a malformed number.
Settings read_settings(const EnvironmentLookup& environment, const BuildValues& build);

// The install directory, taken once from the running executable's resolved location.
using runtime_paths::BASE_DIR;

// The process-wide settings. `install_settings` is called once at start-up (tests may call it
// again before any other thread runs); `settings()` before it reads the environment itself.
const Settings& settings();
void install_settings(Settings values);

}  // namespace tunnel_client
