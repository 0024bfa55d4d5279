/*
 * Feeds read_settings a map in place of the process environment and compares the resulting
 * Settings field by field. The read helper wraps that map in a lookup function and adds build
 * values, so a test states just the variables it cares about and leaves nothing behind for the
 * next one. Numbers go through two parameterised tables, one for accepted text and one for text
 * that must raise SettingsError. The remaining tests cover the order in which sources are tried,
 * list splitting and the metrics listener, whose settings are checked against one another.
 */
#include "node_state/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tunnel_client {
namespace {

using Environment = std::map<std::string, std::string>;

BuildValues build_values(std::string api = "https://build.example", std::string token = "build-token") {
    return BuildValues{"1.1.0", std::move(api), "https://fallback.example", std::move(token)};
}

// A variable missing from the map gives nullopt, while one set to "" gives an empty string. The
// tests need that difference, since an empty storage zone replaces the default and an unset one
// does not. The lookup holds env by reference, so it must not be used after this call returns.
Settings read(const Environment& env, const BuildValues& build = build_values()) {
    return read_settings(
        [&env](const std::string& name) -> std::optional<std::string> {
            auto found = env.find(name);
            if (found == env.end()) {
                return std::nullopt;
            }
            return found->second;
        },
        build);
}

TEST(Settings, DefaultsWhenNothingIsSet) {
    Settings s = read({});
    EXPECT_EQ(s.SOFTWARE_VERSION, "1.1.0");
    EXPECT_EQ(s.MAX_IN_MEMORY_LOG_LINES, 300);
    EXPECT_EQ(s.SEGMENTATION_THRESHOLD_MB, 96);
    EXPECT_EQ(s.SEGMENT_SIZE_MB, 32);
    EXPECT_EQ(s.DEFAULT_API_BASE_URL, "https://build.example");
    EXPECT_EQ(s.DEFAULT_BOOTSTRAP_SERVER_TOKEN, "build-token");
    EXPECT_EQ(s.DEFAULT_STORAGE_ZONE, "france");
    EXPECT_EQ(s.DEFAULT_HEARTBEAT_INTERVAL, 120);
    EXPECT_EQ(s.DEFAULT_BOOTSTRAP_HEARTBEAT_INTERVAL, 30);
    EXPECT_DOUBLE_EQ(s.HEARTBEAT_JITTER_RATIO, 0.15);
    EXPECT_DOUBLE_EQ(s.TASK_POLL_IDLE_SECONDS, 8.0);
    EXPECT_DOUBLE_EQ(s.TASK_POLL_BUSY_SECONDS, 2.0);
    EXPECT_TRUE(s.DASHBOARD_USERS.empty());
    EXPECT_EQ(s.DASHBOARD_PORT, 5040);
}

// Text is neither trimmed nor replaced when empty: "" overrides the default "france", whereas an
// empty numeric setting falls back to its default.
TEST(Settings, TextSettingsKeepTheirValueUnchanged) {
    Settings s = read({{"QUARVIX_SERVER_VERSION", " 2.0.0 "}, {"QUARVIX_STORAGE_ZONE", ""}});
    EXPECT_EQ(s.SOFTWARE_VERSION, " 2.0.0 ");
    EXPECT_EQ(s.DEFAULT_STORAGE_ZONE, "");
    EXPECT_EQ(read({{"QUARVIX_SERVER_VERSION", ""}}).SOFTWARE_VERSION, "");
}

struct NumericCase {
    std::string variable;
    std::string value;
    // Held as double so that one table serves integer and decimal settings; the integers used here
    // are exact in a double.
    double expected;
};

class NumericSetting : public ::testing::TestWithParam<NumericCase> {};

// Finds the field a variable is expected to fill, so a new variable in the table needs a line here
// too. ADD_FAILURE is used because FAIL returns without a value and cannot stand in a function
// returning double.
double numeric_field(const Settings& s, const std::string& variable) {
    if (variable == "QUARVIX_SEGMENTATION_THRESHOLD_MB") return double(s.SEGMENTATION_THRESHOLD_MB);
    if (variable == "QUARVIX_SEGMENT_SIZE_MB") return double(s.SEGMENT_SIZE_MB);
    if (variable == "QUARVIX_HEARTBEAT_INTERVAL") return double(s.DEFAULT_HEARTBEAT_INTERVAL);
    if (variable == "QUARVIX_BOOTSTRAP_HEARTBEAT_INTERVAL")
        return double(s.DEFAULT_BOOTSTRAP_HEARTBEAT_INTERVAL);
    if (variable == "QUARVIX_HEARTBEAT_JITTER_RATIO") return s.HEARTBEAT_JITTER_RATIO;
    if (variable == "QUARVIX_TASK_POLL_IDLE_SECONDS") return s.TASK_POLL_IDLE_SECONDS;
    if (variable == "QUARVIX_TASK_POLL_BUSY_SECONDS") return s.TASK_POLL_BUSY_SECONDS;
    if (variable == "QUARVIX_DASHBOARD_PORT") return s.DASHBOARD_PORT;
    ADD_FAILURE() << "unknown variable " << variable;
    return 0;
}

TEST_P(NumericSetting, ReadsAsExpected) {
    const auto& c = GetParam();
    EXPECT_DOUBLE_EQ(numeric_field(read({{c.variable, c.value}}), c.variable), c.expected)
        << c.variable << "=\"" << c.value << "\"";
}

// The table pins the limits with values beyond them: a jitter ratio of 0.9 comes back as 0.4 and
// -1 as 0.0, an idle poll of 1 second is raised to 3.0 and a busy poll of 0 to 1.0. Values inside
// the limits, such as 0.25 or 12.5, pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, NumericSetting,
    ::testing::Values(
        // Integers: no bound here, blanks and a sign allowed, empty means default.
        NumericCase{"QUARVIX_HEARTBEAT_INTERVAL", "5", 5},
        NumericCase{"QUARVIX_HEARTBEAT_INTERVAL", "  45 ", 45},
        NumericCase{"QUARVIX_HEARTBEAT_INTERVAL", "", 120},
        NumericCase{"QUARVIX_BOOTSTRAP_HEARTBEAT_INTERVAL", "-7", -7},
        NumericCase{"QUARVIX_SEGMENTATION_THRESHOLD_MB", "+1", 1},
        NumericCase{"QUARVIX_SEGMENT_SIZE_MB", "0", 0},
        // Decimals: clamped or raised where the setting says so.
        NumericCase{"QUARVIX_HEARTBEAT_JITTER_RATIO", "0.9", 0.4},
        NumericCase{"QUARVIX_HEARTBEAT_JITTER_RATIO", "-1", 0.0},
        NumericCase{"QUARVIX_HEARTBEAT_JITTER_RATIO", "0.25", 0.25},
        NumericCase{"QUARVIX_HEARTBEAT_JITTER_RATIO", "1e-1", 0.1},
        NumericCase{"QUARVIX_TASK_POLL_IDLE_SECONDS", "1", 3.0},
        NumericCase{"QUARVIX_TASK_POLL_IDLE_SECONDS", " 12.5 ", 12.5},
        NumericCase{"QUARVIX_TASK_POLL_BUSY_SECONDS", "0", 1.0},
        NumericCase{"QUARVIX_TASK_POLL_BUSY_SECONDS", "1.5", 1.5},
        // The dashboard's port: any port of 1..65535.
        NumericCase{"QUARVIX_DASHBOARD_PORT", " 8080 ", 8080},
        NumericCase{"QUARVIX_DASHBOARD_PORT", "1", 1},
        NumericCase{"QUARVIX_DASHBOARD_PORT", "65535", 65535},
        NumericCase{"QUARVIX_DASHBOARD_PORT", "", 5040}));

// Pairs of a variable and a refused text. An empty text has no place here, because it means the
// default and is accepted.
class MalformedNumber : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(MalformedNumber, StopsStartUpNamingVariableAndValue) {
    const auto& [variable, value] = GetParam();
    try {
        read({{variable, value}});
        FAIL() << variable << "=\"" << value << "\" was accepted";
    } catch (const SettingsError& error) {
        std::string message = error.what();
        EXPECT_NE(message.find(variable), std::string::npos) << message;
        // The value must appear exactly as given, which for "   " means three blanks in the
        // message.
        EXPECT_NE(message.find(value), std::string::npos) << message;
    }
}

// Refused for integers are a decimal, blanks alone, hexadecimal, a double sign and more digits
// than 64 bits hold; for decimals nan, inf, a unit suffix, hexadecimal and 1e999, which is beyond
// the range of a double. For the port, 0 and 65536 sit just outside 1..65535. A finite decimal
// beyond its limits is clamped instead, as the table above shows.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedNumber,
    ::testing::Values(std::pair{"QUARVIX_HEARTBEAT_INTERVAL", "abc"},
                      std::pair{"QUARVIX_HEARTBEAT_INTERVAL", "12.5"},
                      std::pair{"QUARVIX_HEARTBEAT_INTERVAL", "   "},
                      std::pair{"QUARVIX_HEARTBEAT_INTERVAL", "99999999999999999999999"},
                      std::pair{"QUARVIX_SEGMENT_SIZE_MB", "0x20"},
                      std::pair{"QUARVIX_SEGMENTATION_THRESHOLD_MB", "+-3"},
                      std::pair{"QUARVIX_HEARTBEAT_JITTER_RATIO", "nan"},
                      std::pair{"QUARVIX_HEARTBEAT_JITTER_RATIO", "inf"},
                      std::pair{"QUARVIX_TASK_POLL_IDLE_SECONDS", "1e999"},
                      std::pair{"QUARVIX_TASK_POLL_BUSY_SECONDS", "2s"},
                      std::pair{"QUARVIX_TASK_POLL_BUSY_SECONDS", "0x1p3"},
                      std::pair{"QUARVIX_DASHBOARD_PORT", "0"},
                      std::pair{"QUARVIX_DASHBOARD_PORT", "65536"},
                      std::pair{"QUARVIX_DASHBOARD_PORT", "-5040"},
                      std::pair{"QUARVIX_DASHBOARD_PORT", "port"}));

TEST(Settings, ApiBaseUrlTakesFirstNonEmptySourceWithoutTrailingSlashes) {
    EXPECT_EQ(read({{"QUARVIX_API_URL", "https://env.example///"}}).DEFAULT_API_BASE_URL,
              "https://env.example");
    // An empty variable counts as unset here, so the build value is next; the fallback is used
    // when that is empty too.
    EXPECT_EQ(read({{"QUARVIX_API_URL", ""}}).DEFAULT_API_BASE_URL, "https://build.example");
    EXPECT_EQ(read({}, build_values("")).DEFAULT_API_BASE_URL, "https://fallback.example");
    // Blanks count as a value: they win over the build value.
    EXPECT_EQ(read({{"QUARVIX_API_URL", "  "}}).DEFAULT_API_BASE_URL, "  ");
}

// Choosing comes before trimming, and the order matters: trimming first would turn "   " into an
// empty value and let "second" win.
TEST(Settings, BootstrapTokenTakesFirstNonEmptySourceThenTrims) {
    EXPECT_EQ(read({{"QUARVIX_SERVER_BOOTSTRAP_TOKEN", "", }, {"QUARVIX_SERVER_TOKEN", " second "}})
                  .DEFAULT_BOOTSTRAP_SERVER_TOKEN,
              "second");
    EXPECT_EQ(read({{"QUARVIX_SERVER_BOOTSTRAP_TOKEN", "first"}, {"QUARVIX_SERVER_TOKEN", "second"}})
                  .DEFAULT_BOOTSTRAP_SERVER_TOKEN,
              "first");
    // A blank first variable wins over the later sources and trims to nothing.
    EXPECT_EQ(read({{"QUARVIX_SERVER_BOOTSTRAP_TOKEN", "   "}, {"QUARVIX_SERVER_TOKEN", "second"}})
                  .DEFAULT_BOOTSTRAP_SERVER_TOKEN,
              "");
    // A line end after the built-in token is trimmed as well; with no token anywhere the result is
    // empty and no error is raised.
    EXPECT_EQ(read({}, build_values("https://b", "built-in\n")).DEFAULT_BOOTSTRAP_SERVER_TOKEN,
              "built-in");
    EXPECT_EQ(read({}, build_values("https://b", "")).DEFAULT_BOOTSTRAP_SERVER_TOKEN, "");
}

TEST(Settings, DashboardUsersAreACommaSeparatedListOfTrimmedEntries) {
    // Splitting on commas comes first, then each piece is trimmed and empty ones are dropped:
    // ",,alice,, ," gives six pieces, of which one is left. Digits such as "1001" stay text, and
    // hyphens or dots do not separate.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"   ", {}},
        {"alice", {"alice"}},
        {" alice , 1001,bob ", {"alice", "1001", "bob"}},
        {",,alice,, ,", {"alice"}},
        {"jean-pierre.dupont", {"jean-pierre.dupont"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(read({{"QUARVIX_DASHBOARD_USERS", text}}).DASHBOARD_USERS, expected)
            << "QUARVIX_DASHBOARD_USERS=\"" << text << "\"";
    }
}

// The metrics listener: off unless an address is set; an address takes a literal host, a port and
// a token, TLS both files. Every refusal names the setting at fault and never shows the token.
TEST(Settings, MetricsListenerTakesAnAddressAPortAndAToken) {
    const std::string token = "s3cret-token-0123456789";
    struct Accepted {
        std::string listen;
        std::string host;
        int port;
    };
    // The brackets are what separate an IPv6 address, itself full of colons, from the port:
    // "[fd00::1]:1" gives host "fd00::1" and port 1. Brackets and outer blanks are not kept in the
    // host.
    for (const Accepted& accepted : {Accepted{"0.0.0.0:9540", "0.0.0.0", 9540},
                                     Accepted{" 192.168.1.20:9100 ", "192.168.1.20", 9100},
                                     Accepted{"[::]:9540", "::", 9540},
                                     Accepted{"[fd00::1]:1", "fd00::1", 1}}) {
        const Settings s = read({{"QUARVIX_METRICS_LISTEN", accepted.listen},
                                 {"QUARVIX_METRICS_TOKEN", token}});
        EXPECT_EQ(s.METRICS_LISTEN_HOST, accepted.host) << accepted.listen;
        EXPECT_EQ(s.METRICS_LISTEN_PORT, accepted.port) << accepted.listen;
        EXPECT_EQ(s.METRICS_TOKEN, token);
    }
    const Settings off = read({});
    // Port 0 stands for a listener that is off; the next test shows it refused as a configured
    // port.
    EXPECT_EQ(off.METRICS_LISTEN_PORT, 0);
    EXPECT_TRUE(off.METRICS_TOKEN.empty());
    const Settings tls = read({{"QUARVIX_METRICS_LISTEN", "127.0.0.1:9540"},
                               {"QUARVIX_METRICS_TOKEN", token},
                               {"QUARVIX_METRICS_TLS_CERT", "/etc/quarvix/metrics.crt"},
                               {"QUARVIX_METRICS_TLS_KEY", "/etc/quarvix/metrics.key"}});
    EXPECT_EQ(tls.METRICS_TLS_CERT, "/etc/quarvix/metrics.crt");
    EXPECT_EQ(tls.METRICS_TLS_KEY, "/etc/quarvix/metrics.key");
}

TEST(Settings, MetricsListenerSetUpHalfwayStopsStartUpNamingTheSetting) {
    const std::string token = "s3cret-token-0123456789";
    struct Refused {
        Environment environment;
        std::string named;  // the setting the message must name
    };
    // The name expected in the message is not always one that is set: a certificate without a key
    // must name the missing QUARVIX_METRICS_TLS_KEY, and the reverse holds for a key alone. An
    // IPv6 address without brackets is refused, since in "::1:9540" the port cannot be told from
    // the address. The 12-character token is refused while the 23-character one is accepted.
    const std::vector<Refused> cases = {
        {{{"QUARVIX_METRICS_LISTEN", "9540"}, {"QUARVIX_METRICS_TOKEN", token}},
         "QUARVIX_METRICS_LISTEN"},
        {{{"QUARVIX_METRICS_LISTEN", "metrics.example:9540"}, {"QUARVIX_METRICS_TOKEN", token}},
         "QUARVIX_METRICS_LISTEN"},
        {{{"QUARVIX_METRICS_LISTEN", "300.1.1.1:9540"}, {"QUARVIX_METRICS_TOKEN", token}},
         "QUARVIX_METRICS_LISTEN"},
        {{{"QUARVIX_METRICS_LISTEN", "::1:9540"}, {"QUARVIX_METRICS_TOKEN", token}},
         "QUARVIX_METRICS_LISTEN"},
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:0"}, {"QUARVIX_METRICS_TOKEN", token}},
         "QUARVIX_METRICS_LISTEN"},
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:65536"}, {"QUARVIX_METRICS_TOKEN", token}},
         "QUARVIX_METRICS_LISTEN"},
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:"}, {"QUARVIX_METRICS_TOKEN", token}},
         "QUARVIX_METRICS_LISTEN"},
        // The dashboard's own port would be taken twice.
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:5040"}, {"QUARVIX_METRICS_TOKEN", token}},
         "QUARVIX_METRICS_LISTEN"},
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:9540"}}, "QUARVIX_METRICS_TOKEN"},
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:9540"}, {"QUARVIX_METRICS_TOKEN", "short-secret"}},
         "QUARVIX_METRICS_TOKEN"},
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:9540"},
          {"QUARVIX_METRICS_TOKEN", "a token with spaces in it"}},
         "QUARVIX_METRICS_TOKEN"},
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:9540"},
          {"QUARVIX_METRICS_TOKEN", token},
          {"QUARVIX_METRICS_TLS_CERT", "/etc/quarvix/metrics.crt"}},
         "QUARVIX_METRICS_TLS_KEY"},
        {{{"QUARVIX_METRICS_LISTEN", "0.0.0.0:9540"},
          {"QUARVIX_METRICS_TOKEN", token},
          {"QUARVIX_METRICS_TLS_KEY", "/etc/quarvix/metrics.key"}},
         "QUARVIX_METRICS_TLS_CERT"},
        // Settings of a listener that is off are a mistake worth saying, not ignoring.
        {{{"QUARVIX_METRICS_TOKEN", token}}, "QUARVIX_METRICS_TOKEN"},
        {{{"QUARVIX_METRICS_TLS_CERT", "/etc/quarvix/metrics.crt"}}, "QUARVIX_METRICS_TLS_CERT"},
    };
    for (const Refused& refused : cases) {
        std::string shown;
        for (const auto& [name, value] : refused.environment) {
            shown += name + "=" + value + " ";
        }
        try {
            read(refused.environment);
            ADD_FAILURE() << shown << "was accepted";
        } catch (const SettingsError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(refused.named), std::string::npos) << shown << message;
            // The token is compared by value, so the message may name QUARVIX_METRICS_TOKEN
            // without showing what it holds. Cases with no token have nothing to check.
            for (const auto& [name, value] : refused.environment) {
                if (name == "QUARVIX_METRICS_TOKEN") {
                    EXPECT_EQ(message.find(value), std::string::npos) << "token shown: " << message;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tunnel_client
