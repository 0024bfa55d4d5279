// GET /metrics as a scraper meets it: text in the Prometheus exposition format, read here by a
// strict reader of that format (names, types, HELP then TYPE before the samples, label syntax
// and escapes, values), with figures that follow the node; refused to another account like the
// page. And the page's alerts card and score explanation, as the owner meets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dashboard/account_client.hpp"
#include "dashboard/dashboard_fixture.hpp"
#include "integration/sim_answers.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/activity_counters.hpp"
#include "server_config_web/metrics_page.hpp"
#include "server_config_web/page_view.hpp"
#include "server_config_web/request_guard.hpp"
#include "support/crypto.hpp"

namespace server_config_web {
namespace {

using support::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// --- A strict reader of the text exposition format ------------------------------------------

struct Sample {
    // Values are kept unescaped. The map orders them by label name, so two samples compare equal
    // whatever order their labels were written in.
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Built in steps by read_exposition: HELP creates the entry, TYPE fills in the type, then the
// samples are appended in the order read. An empty type means that TYPE has not been seen.
struct Family {
    std::string type;
    std::string help;
    std::vector<Sample> samples;
};

// After an error, families still holds what was read before the bad line, so error must be looked
// at before the figures are used.
struct Exposition {
    std::map<std::string, Family> families;
    std::string error;  // empty when the text is well formed

    // The value of the sample of `name` with exactly `labels`, if any.
    std::optional<double> value(const std::string& name,
                                const std::map<std::string, std::string>& labels = {}) const {
        // A missing family and a missing label set both give nullopt, which differs from a sample
        // of 0. Labels must match as a whole: asking without labels does not find a sample that
        // has one. Using find keeps a lookup from adding an empty family.
        const auto family = families.find(name);
        if (family == families.end()) {
            return std::nullopt;
        }
        for (const Sample& sample : family->second.samples) {
            if (sample.labels == labels) {
                return sample.value;
            }
        }
        return std::nullopt;
    }
};

const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
// Unlike a metric name, a label name takes no colon. Both patterns are used with regex_match,
// which demands that the whole name fits; the "__" prefix is refused separately by the reader.
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");

// Reads a label value after its opening quote; the only escapes are \\, \" and \n.
bool read_label_value(const std::string& line, std::size_t& at, std::string& value) {
    // On success, at is left just after the closing quote, where the caller expects a comma or a
    // closing brace. False means that the line ended before that quote or that an escape was not
    // one of the three.
    value.clear();
    while (at < line.size()) {
        const char c = line[at++];
        // Only a bare quote gets here: an escaped one is taken together with its backslash further
        // down, so it does not end the value.
        if (c == '"') {
            return true;
        }
        if (c == '\\') {
            if (at >= line.size()) {
                return false;
            }
            const char escaped = line[at++];
            if (escaped == '\\') {
                value += '\\';
            } else if (escaped == '"') {
                value += '"';
            } else if (escaped == 'n') {
                value += '\n';
            } else {
                return false;
            }
        } else {
            value += c;
        }
    }
    return false;
}

// The three special values are matched by their exact spelling, then the rest must fit the number
// pattern as a whole. The pattern comes before std::stod because stod would accept "1 2" by
// reading only the 1, and would throw on "un".
std::optional<double> read_value(const std::string& text) {
    if (text == "NaN") {
        return std::nan("");
    }
    if (text == "+Inf") {
        return INFINITY;
    }
    if (text == "-Inf") {
        return -INFINITY;
    }
    static const std::regex kNumber("[-+]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?");
    if (!std::regex_match(text, kNumber)) {
        return std::nullopt;
    }
    return std::stod(text);
}

// Goes through the text line by line with a small state: HELP names the family that TYPE must
// follow, and TYPE opens the only family whose samples are accepted next. The first broken rule
// ends the reading.
Exposition read_exposition(const std::string& text) {
    Exposition out;
    // Returns a copy of the result with the error set, so each check can leave the reader with a
    // single return. The offending line is part of the error, and so of the test's failure
    // message.
    const auto fail = [&out](const std::string& why, const std::string& line) {
        out.error = why + ": " + line;
        return out;
    };
    // Tested on the whole text because std::getline gives the same last line with or without its
    // line feed. The empty test must come first: back() on an empty string is undefined.
    if (text.empty() || text.back() != '\n') {
        return fail("the text must end with a line feed", "");
    }
    std::set<std::string> closed;  // families whose samples are over
    std::string current;           // the family whose samples may follow
    std::string help_for;          // the family whose HELP was just read
    std::set<std::string> series;  // name and labels of every sample, to catch repeats
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            return fail("blank line", line);
        }
        if (line.rfind("# HELP ", 0) == 0) {
            const std::string rest = line.substr(7);
            const auto space = rest.find(' ');
            // Without a space, the count is npos and the name is all of the rest; the missing text
            // is then refused below, as is "# HELP a " with nothing after its space.
            const std::string name = rest.substr(0, space);
            if (!std::regex_match(name, kMetricName) || out.families.count(name)) {
                return fail("bad or repeated HELP", line);
            }
            if (space == std::string::npos || rest.size() == space + 1) {
                return fail("HELP without text", line);
            }
            const std::string help = rest.substr(space + 1);
            for (std::size_t i = 0; i < help.size(); ++i) {
                // Backslashes are read in pairs, which is why an extra step follows a valid one.
                // In the characters \\n the first two make one escape and the n is ordinary text;
                // without the skip, the second backslash would be taken as a new start.
                if (help[i] == '\\' &&
                    (i + 1 >= help.size() || (help[i + 1] != '\\' && help[i + 1] != 'n'))) {
                    return fail("bad escape in HELP", line);
                }
                i += help[i] == '\\' ? 1 : 0;
            }
            if (!current.empty()) {
                closed.insert(current);
            }
            // With no current family, a sample placed between HELP and TYPE is refused as being
            // outside its block.
            current.clear();
            help_for = name;
            out.families[name].help = help;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name, type, extra;
            words >> name >> type;
            // Reading a third word succeeds only if there is something after the type. As help_for
            // is cleared once TYPE is accepted, a second TYPE for the same family fails here as
            // well.
            if (words >> extra || name != help_for) {
                return fail("TYPE must follow its own HELP", line);
            }
            if (type != "counter" && type != "gauge") {
                return fail("unexpected type", line);
            }
            // The length is tested first: for a name of one letter, 1 - 6 would wrap to a huge
            // position and substr would throw.
            if (type == "counter" &&
                (name.size() < 6 || name.substr(name.size() - 6) != "_total")) {
                return fail("a counter's name ends with _total", line);
            }
            out.families[name].type = type;
            current = name;
            help_for.clear();
            continue;
        }
        if (line[0] == '#') {
            return fail("unexpected comment", line);
        }
        // A sample: name, optional {labels}, one space, value (no timestamp is written).
        std::size_t at = 0;
        while (at < line.size() && line[at] != '{' && line[at] != ' ') {
            ++at;
        }
        const std::string name = line.substr(0, at);
        if (!std::regex_match(name, kMetricName)) {
            return fail("bad metric name", line);
        }
        // This refuses a sample with no header above it as well as one that returns to an earlier
        // family after another has begun.
        if (name != current || closed.count(name)) {
            return fail("a sample outside its family's block", line);
        }
        Sample sample;
        if (at < line.size() && line[at] == '{') {
            ++at;
            // Each turn reads one label with its quoted value and ends on the next label or on the
            // closing brace. An empty pair of braces is accepted and gives a sample without
            // labels.
            while (at < line.size() && line[at] != '}') {
                const std::size_t equals = line.find('=', at);
                if (equals == std::string::npos) {
                    return fail("label without value", line);
                }
                const std::string label = line.substr(at, equals - at);
                if (!std::regex_match(label, kLabelName) || label.rfind("__", 0) == 0 ||
                    sample.labels.count(label)) {
                    return fail("bad or repeated label name", line);
                }
                at = equals + 1;
                if (at >= line.size() || line[at] != '"') {
                    return fail("label value not quoted", line);
                }
                ++at;
                std::string value;
                if (!read_label_value(line, at, value)) {
                    return fail("bad label value", line);
                }
                sample.labels[label] = value;
                if (at < line.size() && line[at] == ',') {
                    ++at;
                    // The comma has already been passed, so a brace here means that no label
                    // follows it, as in {k="v",}.
                    if (at < line.size() && line[at] == '}') {
                        return fail("trailing comma", line);
                    }
                } else if (at >= line.size() || line[at] != '}') {
                    return fail("labels not separated by a comma", line);
                }
            }
            // Reached when the line stops right after the opening brace or after a comma, as in
            // a{k="v", with nothing behind it.
            if (at >= line.size()) {
                return fail("labels not closed", line);
            }
            ++at;
        }
        if (at >= line.size() || line[at] != ' ') {
            return fail("one space before the value", line);
        }
        // Everything after the one space must be the value: a second space or a timestamp stays in
        // the text and makes read_value refuse it.
        const auto value = read_value(line.substr(at + 1));
        if (!value) {
            return fail("bad value", line);
        }
        sample.value = *value;
        Family& family = out.families[name];
        // Written as a negation so that NaN is refused too: every comparison with NaN is false, so
        // "less than 0" would let it pass.
        if (family.type == "counter" && !(sample.value >= 0)) {
            return fail("negative counter", line);
        }
        // The labels come out of the map sorted, so a{x="1",y="2"} and a{y="2",x="1"} give the
        // same key and count as a repeat. The value is left out, since two values for one series
        // are just what must be caught.
        std::string key = name;
        for (const auto& [label, label_value] : sample.labels) {
            key += "\x1f" + label + "=" + label_value;
        }
        if (!series.insert(key).second) {
            return fail("repeated series", line);
        }
        family.samples.push_back(std::move(sample));
    }
    // Only at the end is it known that a HELP stayed without its TYPE. A family with both but
    // without samples is accepted.
    for (const auto& [name, family] : out.families) {
        if (family.type.empty()) {
            return fail("HELP without TYPE", name);
        }
        if (name.rfind("quarvix_", 0) != 0) {
            return fail("a name outside quarvix_", name);
        }
    }
    return out;
}

TEST(ExpositionReader, RefusesWhatTheFormatForbids) {
    const std::string good =
        "# HELP quarvix_a_total A.\n# TYPE quarvix_a_total counter\n"
        "quarvix_a_total{k=\"v\\\"\\\\\\n\"} 1\n";
    // A well-formed text goes first: a reader that refused everything would pass the whole list of
    // bad ones. The label holds the three escapes in a row, read back as a quote, a backslash and
    // a line feed.
    const Exposition read = read_exposition(good);
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.value("quarvix_a_total", {{"k", "v\"\\\n"}}), 1.0);
    const std::vector<std::string> bad = {
        "quarvix_a 1\n",                                                 // no HELP or TYPE
        "# TYPE quarvix_a gauge\n# HELP quarvix_a A.\nquarvix_a 1\n",    // TYPE before HELP
        "# HELP quarvix_a A.\n# TYPE quarvix_a counter\nquarvix_a 1\n",  // counter not _total
        "# HELP quarvix_a A.\n# TYPE quarvix_a gauge\nquarvix_a{k=v} 1\n",
        "# HELP quarvix_a A.\n# TYPE quarvix_a gauge\nquarvix_a{k=\"\\t\"} 1\n",
        "# HELP quarvix_a A.\n# TYPE quarvix_a gauge\nquarvix_a{k=\"v\",} 1\n",
        "# HELP quarvix_a A.\n# TYPE quarvix_a gauge\nquarvix_a 1\nquarvix_a 2\n",
        "# HELP quarvix_a A.\n# TYPE quarvix_a gauge\nquarvix_a un\n",
        "# HELP quarvix_a A.\n# TYPE quarvix_a gauge\nquarvix_a 1",
        "# HELP quarvix_a A.\n# TYPE quarvix_a gauge\n# HELP quarvix_b B.\n# TYPE quarvix_b "
        "gauge\nquarvix_a 1\n",
    };
    // Each text breaks one rule of the reader; only the presence of an error is checked, not its
    // wording. In the last one, quarvix_b has become the current family when the sample of
    // quarvix_a arrives.
    for (const std::string& text : bad) {
        EXPECT_NE(read_exposition(text).error, "") << text;
    }
}

// --- The endpoint ------------------------------------------------------------------------------

class Metrics : public testing::DashboardFixture {
  protected:
    // The counts and sightings are reset through free functions, not through the fixture's own
    // members, so each test does it before its first scrape. The zero expected for heartbeats
    // below depends on this.
    void SetUp() override {
        DashboardFixture::SetUp();
        tunnel_client::reset_activity_counts();
        tunnel_client::forget_owner_alert_sightings();
    }

    // Uses EXPECT and not ASSERT, because a fatal assertion can only stand in a function returning
    // void. After a failure the test therefore goes on with whatever was read.
    Exposition scrape() {
        const auto answer = get("/metrics");
        EXPECT_TRUE(answer) << answer.error;
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), METRICS_CONTENT_TYPE);
        Exposition read = read_exposition(answer.body);
        EXPECT_EQ(read.error, "") << answer.body;
        return read;
    }
};

TEST_F(Metrics, EveryFamilyIsWellFormedAndFollowsTheNode) {
    // An alert of the machine's own would spoil the exact counts below, which go from 0 to 1.
    if (machine_disk_raises_its_alert()) {
        GTEST_SKIP() << "this machine's disk is nearly full: the node's own free-space alert "
                        "shows on every page";
    }
    Exposition before = scrape();
    for (const char* name :
         {"quarvix_build_info", "quarvix_start_time_seconds", "quarvix_tasks_total",
          "quarvix_blob_stored_bytes_total", "quarvix_blob_returned_bytes_total",
          "quarvix_heartbeats_total", "quarvix_disk_free_bytes", "quarvix_health_score",
          "quarvix_health_points", "quarvix_health_points_maximum", "quarvix_update_stage",
          "quarvix_alert_active", "quarvix_alerts_active"}) {
        EXPECT_EQ(before.families.count(name), 1u) << name;
    }
    // Not const, because operator[] is used on the map. It would add an empty family for a missing
    // name, so the presence of each name is checked first.
    EXPECT_EQ(before.families["quarvix_tasks_total"].type, "counter");
    EXPECT_EQ(before.value("quarvix_build_info", {{"version", "1.1.0"}}), 1.0);
    EXPECT_EQ(before.value("quarvix_heartbeats_total", {{"result", "succes"}}), 0.0);
    EXPECT_EQ(before.value("quarvix_update_stage", {{"stage", "idle"}}), 1.0);
    EXPECT_EQ(before.value("quarvix_alerts_active"), 0.0);
    // There is one sample for each known alert, raised or not. A quiet alert therefore reads 0
    // further down instead of being absent.
    EXPECT_EQ(before.families["quarvix_alert_active"].samples.size(),
              tunnel_client::OWNER_ALERT_IDS.size());

    // The health components add up to the score.
    double sum = 0;
    // The sum is compared exactly, without a tolerance, so the written parts must add up to the
    // written score with no rounding between them.
    for (const Sample& sample : before.families["quarvix_health_points"].samples) {
        sum += sample.value;
    }
    EXPECT_EQ(sum, *before.value("quarvix_health_score"));
    EXPECT_EQ(before.value("quarvix_health_points_maximum", {{"component", "stockage_points"}}),
              35.0);

    // A heartbeat, a stored blob and a blob sent back.
    ASSERT_TRUE(client().sync_now());
    client().vault_key_b64.set(support::crypto::base64_encode(std::string(32, '\x5a')));
    const Json snapshot = {{"zone_stockage", "france"}, {"adresse_mac", "AA:BB:CC:DD:EE:01"}};
    // The identifier ties the 1000-byte body to this task. The same blob name is asked for again
    // below, so the stored and the returned byte counts must both end at 1000.
    const long long id = sim_->model().queue_task(
        {{"type_operation", "stocker_blob"}, {"identifiant_blob", "b10b"}});
    sim_->model().set_blob_body(id, std::string(1000, 'x'));
    ASSERT_TRUE(client()._process_one_task(tunnel_client::load_node_config(), snapshot));
    sim_->model().queue_task({{"type_operation", "recuperer_blob"},
                              {"identifiant_blob", "b10b"},
                              {"payload", {{"chemin_relatif", "vault://b10b"}}}});
    ASSERT_TRUE(client()._process_one_task(tunnel_client::load_node_config(), snapshot));
    // This task is expected to fail, and it is counted under the type "autre" with the result
    // "echec", not under its own name.
    sim_->model().queue_task({{"type_operation", "nettoyer"}});
    EXPECT_FALSE(client()._process_one_task(tunnel_client::load_node_config(), snapshot));

    Exposition after = scrape();
    EXPECT_EQ(after.value("quarvix_heartbeats_total", {{"result", "succes"}}), 1.0);
    EXPECT_EQ(after.value("quarvix_tasks_total", {{"type", "stocker_blob"}, {"result", "succes"}}),
              1.0);
    EXPECT_EQ(
        after.value("quarvix_tasks_total", {{"type", "recuperer_blob"}, {"result", "succes"}}),
        1.0);
    EXPECT_EQ(after.value("quarvix_tasks_total", {{"type", "autre"}, {"result", "echec"}}), 1.0);
    EXPECT_EQ(after.value("quarvix_blob_stored_bytes_total"), 1000.0);
    EXPECT_EQ(after.value("quarvix_blob_returned_bytes_total"), 1000.0);
    EXPECT_EQ(after.value("quarvix_platform_connected"), 1.0);

    // An alert raised: counted, and named.
    sim_->refuse_token(tunnel_client::load_server_credentials()["server_token"]);
    sim_->refuse_token(kBootstrapToken);
    EXPECT_FALSE(client().sync_now());
    Exposition alerted = scrape();
    EXPECT_EQ(alerted.value("quarvix_alerts_active"), 1.0);
    EXPECT_EQ(alerted.value("quarvix_alert_active", {{"alert", "jeton_refuse"}}), 1.0);
    EXPECT_EQ(alerted.value("quarvix_alert_active", {{"alert", "horloge_decalee"}}), 0.0);
    EXPECT_EQ(alerted.value("quarvix_heartbeats_total", {{"result", "echec"}}), 1.0);
}

TEST_F(Metrics, LabelValuesAreEscaped) {
    MetricsValues values;
    // Holds the three characters that need an escape. A raw line feed would cut the sample into
    // two lines and a raw quote would end the value early; the reader would refuse either.
    values.version = "1.0 \"rc\"\\\nfin";
    values.snapshot = {{"mise_a_jour", {{"etat_auto", "étape \"x\""}}}};
    const std::string text = render_metrics(values);
    const Exposition read = read_exposition(text);
    ASSERT_EQ(read.error, "") << text;
    // Comparing with the original value checks the round trip: the text is escaped once by
    // render_metrics and unescaped once by the reader, with accented letters left as they are.
    EXPECT_EQ(read.value("quarvix_build_info", {{"version", "1.0 \"rc\"\\\nfin"}}), 1.0);
    EXPECT_EQ(read.value("quarvix_update_stage", {{"stage", "étape \"x\""}}), 1.0);
}

// Earnings as the snapshot has them: the credited total, and the estimate not credited yet,
// which may be negative when the platform credited more than the node estimated.
TEST_F(Metrics, EarningsFollowTheSnapshotAndAreLeftOutWithoutIt) {
    MetricsValues values;
    values.snapshot = {{"gains", {{"total_centimes", 1234}, {"accumulation_centimes", -56.5}}}};
    const Exposition read = read_exposition(render_metrics(values));
    // The reader refuses a counter below zero, so the absence of an error with -56.5 also shows
    // that the pending amount is not declared as a counter.
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.value("quarvix_earnings_credited_centimes"), 1234.0);
    EXPECT_EQ(read.value("quarvix_earnings_pending_centimes"), -56.5);

    // Without a snapshot the whole family must be missing, HELP and TYPE included: a 0 would read
    // as a measured amount.
    const Exposition unmeasured = read_exposition(render_metrics(MetricsValues{}));
    EXPECT_EQ(unmeasured.families.count("quarvix_earnings_credited_centimes"), 0u);
    EXPECT_EQ(unmeasured.families.count("quarvix_earnings_pending_centimes"), 0u);
}

TEST_F(Metrics, AnotherAccountIsRefusedLikeForThePage) {
    const auto nobody = dashboard_test::account_named("nobody");
    if (!nobody) {
        GTEST_SKIP() << "this machine has no account \"nobody\"";
    }
    const int port = server_->port();
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    // The same request text is sent under both accounts, so the account is the only thing that
    // differs between the 403 here and the 200 below. Where the account cannot be switched, the
    // test is skipped, not failed.
    const auto refused = dashboard_test::send_as(*nobody, port, request);
    if (!refused.switched) {
        GTEST_SKIP() << refused.reason;
    }
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body(), refusal_text(Refusal::foreign_account));
    // Looks at the raw answer, headers included, so that no metric name gets out with the refusal.
    EXPECT_THAT(refused.raw, Not(HasSubstr("quarvix_")));

    const auto own = dashboard_test::send_as({geteuid(), getegid()}, port, request);
    ASSERT_TRUE(own.switched) << own.reason;
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(read_exposition(own.body()).error, "");

    // A Host that is not the dashboard's own is refused too.
    const auto foreign_host = get("/metrics", {{"Host", "exemple.test"}});
    EXPECT_EQ(foreign_host.status, 403);
}

// --- The page ----------------------------------------------------------------------------------

TEST_F(Metrics, PageShowsTheAlertsCardOnlyWhileAnAlertIsRaised) {
    if (machine_disk_raises_its_alert()) {
        GTEST_SKIP() << "this machine's disk is nearly full: the node's own free-space alert "
                        "shows on every page";
    }
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_THAT(page.body, Not(HasSubstr("id=\"owner-alerts-title\"")));
    // The score explained: its lines and the total.
    EXPECT_THAT(page.body, HasSubstr("Score santé expliqué"));
    EXPECT_THAT(page.body,
                HasSubstr("<span>Bonus stabilité</span><div class=\"small text-muted\">"));

    // A successful heartbeat comes first, and the token to refuse is read from the stored
    // credentials after it. Both tokens are then refused, as a failed heartbeat is what raises the
    // alert.
    ASSERT_TRUE(client().sync_now());
    sim_->refuse_token(tunnel_client::load_server_credentials()["server_token"]);
    sim_->refuse_token(kBootstrapToken);
    EXPECT_FALSE(client().sync_now());
    page = get("/");
    EXPECT_THAT(page.body, HasSubstr("id=\"owner-alerts-title\">Alertes</h2>"));
    EXPECT_THAT(page.body,
                HasSubstr("<strong>La plateforme refuse le jeton de ce serveur.</strong>"));
    EXPECT_THAT(page.body, HasSubstr("Depuis le "));
    EXPECT_THAT(page.body, HasSubstr("<strong>Que faire :</strong> Si ce serveur a été retiré"));
    // The journal tab shows no card.
    EXPECT_THAT(get("/?tab=logs").body, Not(HasSubstr("owner-alerts-title")));

    // Lifting the refusal is followed by a heartbeat that succeeds; the card must be gone from the
    // very next page.
    sim_->clear_token_overrides();
    ASSERT_TRUE(client().sync_now());
    EXPECT_THAT(get("/").body, Not(HasSubstr("owner-alerts-title")));
}

TEST(AlertsCard, TakesTheStorageAndIndexAlertsOnTheOverviewOnly) {
    // The page is rendered from values made by hand, without a server or a node. Both troubles are
    // given twice, once in the older fields (the snapshot's storage alerts and the index fallback
    // time) and once as owner alerts, so a page that showed both forms would be caught by the
    // counts.
    PageValues values;
    values.config = Json::object();
    values.snapshot = {{"alertes_stockage", Json::array({"Répertoire de stockage introuvable."})}};
    values.vault_index_fallback_at = "2024-05-01 10:00:00";
    values.owner_alerts = {
        {"stockage_indisponible", "danger", "Le répertoire de stockage est inutilisable.",
         "Répertoire de stockage introuvable.", 1714550400.0, "Rebranchez le disque."},
        {"index_coffre", "danger", "Index du coffre endommagé.",
         "Le 2024-05-01 10:00:00, l'index chiffré du coffre n'a pas pu être authentifié.",
         1714550400.0, "Vérifiez l'état du disque de stockage et consultez les logs."}};
    // Counts occurrences, where HasSubstr would only tell that there is at least one. The search
    // resumes one byte further on, so overlapping matches count too: "aa" is found twice in "aaa".
    const auto count = [](const std::string& page, const std::string& text) {
        std::size_t found = 0;
        for (auto at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) {
            ++found;
        }
        return found;
    };
    values.active_tab = "overview";
    const std::string overview = render_page(values);
    EXPECT_EQ(count(overview, "Répertoire de stockage introuvable."), 1u) << "in the card only";
    EXPECT_EQ(count(overview, "<strong>Index du coffre endommagé.</strong>"), 1u);
    EXPECT_EQ(count(overview, "<strong>Que faire :</strong>"), 2u);
    // Positions in the page stand for the order on screen. A missing title would give npos, the
    // largest position, and fail the comparison.
    EXPECT_LT(overview.find("owner-alerts-title"), overview.find("Heartbeat API"))
        << "the card opens the overview";

    values.active_tab = "logs";
    const std::string logs = render_page(values);
    // With the same values on another tab the card goes, but both troubles must still be shown,
    // each once, by the ordinary alerts.
    EXPECT_THAT(logs, Not(HasSubstr("owner-alerts-title")));
    EXPECT_EQ(count(logs, "Répertoire de stockage introuvable."), 1u) << "as a danger alert";
    EXPECT_EQ(count(logs, "<strong>Index du coffre endommagé.</strong>"), 1u);

    // Without alerts, no card.
    values.active_tab = "overview";
    // Only the owner alerts are emptied; the snapshot's storage alert and the fallback time stay
    // set. The card must therefore depend on the owner alerts alone.
    values.owner_alerts.clear();
    EXPECT_THAT(render_page(values), Not(HasSubstr("owner-alerts-title")));
}

}  // namespace
}  // namespace server_config_web
