// The "Historique" tab and the history's CSV download: charts drawn as inline SVG from known
// samples (axis labels, polyline points, latest values), the French empty state, the exact CSV,
// and both served over HTTP under the page's access rules and security policy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dashboard/dashboard_fixture.hpp"
#include "owner_insight/history_store.hpp"
#include "server_config_web/history_charts.hpp"
#include "server_config_web/page_view.hpp"
#include "support/clock.hpp"

namespace {

using server_config_web::build_history_view;
using server_config_web::HistoryView;
using tunnel_client::HistorySample;

// Hand-made samples go through the history functions and the results are checked against literal
// text, then part of the same path is repeated through the running dashboard. Samples come from
// point(), become a HistoryView in build_history_view, and end as SVG in render_page or as text in
// history_csv; chart_titled() and labels() pick out what a test compares. The chart tests set TZ
// to UTC because tick labels are local time. The HTTP tests share the process-wide node_history()
// store, which is emptied before and after each of them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Falls exactly on an hour (1,800,000,000 = 500,000 x 3600). The hourly test relies on this: its
// first twelve five-minute points then share one hour.
constexpr double kStart = 1'800'000'000.0;  // 2027-01-15 08:00:00 UTC

// Shown times are local: the tests read them in UTC.
class UtcClock : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = ::getenv("TZ");
        // The value is copied before setenv() runs, since the pointer from getenv() may not stay
        // valid after it. An unset TZ is kept as nullopt, distinct from one that is set but empty.
        saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Restores the earlier state exactly: a variable that was unset is removed again, because an
    // empty TZ is not the same as none. The closing tzset() makes the C library take up the
    // restored value.
    void TearDown() override {
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved_tz_;
};

// All ten arguments are doubles, so two swapped ones still compile; keep to the order of the
// assignments below. Nothing is checked, which lets a test pass kNaN for an unknown reading.
HistorySample point(double at, double used, double free, double blobs, double done, double failed,
                    double hb_ok, double hb_failed, double score, double centimes) {
    HistorySample s;
    s.at = at;
    s.used_gb = used;
    s.free_gb = free;
    s.blobs = blobs;
    s.tasks_done = done;
    s.tasks_failed = failed;
    s.heartbeats_ok = hb_ok;
    s.heartbeats_failed = hb_failed;
    s.health_score = score;
    s.earnings_centimes = centimes;
    return s;
}

// The samples lie 300 s apart, close enough to be drawn as one unbroken line. The heartbeat counts
// 1/0, 1/1 and 2/0 give shares of 100, 50 and 100 %.
std::vector<HistorySample> three_points() {
    return {point(kStart, 2, 10, 4, 1, 0, 1, 0, 80, 150),
            point(kStart + 300, 4, 9, 6, 2, 1, 1, 1, 90, 250),
            point(kStart + 600, 8, 7.5, 9, 0, 0, 2, 0, 100, 1234)};
}

// The reference points into `view`, which must outlive its use. A title must match exactly;
// otherwise the throw ends the test and names the chart that was sought.
const server_config_web::HistoryChart& chart_titled(const HistoryView& view,
                                                    const std::string& title) {
    for (const auto& chart : view.charts) {
        if (chart.title == title) {
            return chart;
        }
    }
    throw std::runtime_error("no chart " + title);
}

std::vector<std::string> labels(const std::vector<server_config_web::ChartTick>& ticks) {
    std::vector<std::string> out;
    for (const auto& tick : ticks) {
        out.push_back(tick.label);
    }
    return out;
}

using HistoryCharts = UtcClock;

TEST_F(HistoryCharts, KnownSamplesGiveTheirPointsAxesAndLatestValues) {
    const HistoryView view = build_history_view(three_points(), "7j");
    ASSERT_FALSE(view.empty);
    // An ASSERT, because the checks that follow read particular charts and would mean little on an
    // incomplete view.
    ASSERT_EQ(view.charts.size(), 6u);
    // The period runs from the first sample to the last, ten minutes here, and not over the seven
    // days asked for.
    EXPECT_EQ(view.period, "du 15/01 08:00 au 15/01 08:10");

    const auto& space = chart_titled(view, "Espace de stockage");
    EXPECT_EQ(labels(space.y_ticks),
              (std::vector<std::string>{"0 Go", "2.5 Go", "5 Go", "7.5 Go", "10 Go"}));
    // Ticks fall on quarters of the 600 s, and seconds are dropped: 150 s is 08:02:30, shown as
    // 08:02, and 450 s is 08:07:30, shown as 08:07.
    EXPECT_EQ(labels(space.x_ticks),
              (std::vector<std::string>{"15/01 08:00", "15/01 08:02", "15/01 08:05", "15/01 08:07",
                                        "15/01 08:10"}));
    ASSERT_EQ(space.series.size(), 2u);
    // x from 64 to 600 over the 600 s shown; y from 196 (0) up to 16 (10 Go).
    EXPECT_EQ(space.series[0].polylines,
              (std::vector<std::string>{"64.0,160.0 332.0,124.0 600.0,52.0"}));
    // The points above follow from 536 units of width and 180 of height: 300 s gives 64 + 268 =
    // 332, and 2 Go gives 196 - 180 x 2/10 = 160. The latest value is that of the last sample.
    EXPECT_EQ(space.series[0].latest, "Utilisé : 8 Go");
    EXPECT_EQ(space.series[1].polylines,
              (std::vector<std::string>{"64.0,16.0 332.0,34.0 600.0,61.0"}));
    EXPECT_EQ(space.series[1].latest, "Libre : 7.5 Go");

    const auto& heartbeats = chart_titled(view, "Heartbeats acceptés");
    EXPECT_EQ(labels(heartbeats.y_ticks),
              (std::vector<std::string>{"0 %", "25 %", "50 %", "75 %", "100 %"}));
    // The line shows accepted heartbeats as a share of all in the interval: 1 of 2 is 50 %, so y =
    // 196 - 90 = 106, between two points at 100 %.
    EXPECT_EQ(heartbeats.series[0].polylines,
              (std::vector<std::string>{"64.0,16.0 332.0,106.0 600.0,16.0"}));

    const auto& tasks = chart_titled(view, "Tâches par intervalle de 5 min");
    // The largest count is 2, yet the axis goes up to 4, so that its four steps fall on whole
    // tasks.
    EXPECT_EQ(labels(tasks.y_ticks), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(tasks.series[1].latest, "Échouées : 0");

    const auto& earnings = chart_titled(view, "Gains comptabilisés");
    // Earnings are held in centimes and shown in euros: 1234 becomes 12.34.
    EXPECT_EQ(earnings.series[0].latest, "Total : 12.34 €");
    EXPECT_EQ(chart_titled(view, "Score santé").series[0].latest, "Score : 100/100");
}

TEST_F(HistoryCharts, SmallSpaceInMoGapsAndUnknownValuesBreakTheLine) {
    // Under 1 Go everything is drawn in Mo; a missing stretch (the node stopped for an hour)
    // and an unknown value each break the line.
    std::vector<HistorySample> points = {point(kStart, 0.25, 0.5, 1, 0, 0, 1, 0, 90, 0),
                                         point(kStart + 300, 0.5, 0.5, 1, 0, 0, 1, 0, 90, 0),
                                         point(kStart + 3900, 0.5, 0.5, 1, 0, 0, 1, 0, 90, 0),
                                         point(kStart + 4200, kNaN, 0.5, 1, 0, 0, 1, 0, 90, 0),
                                         point(kStart + 4500, 0.75, 0.5, 1, 0, 0, 1, 0, 90, 0)};
    const HistoryView view = build_history_view(points, "7j");
    const auto& space = chart_titled(view, "Espace de stockage");
    // The largest value is 0.75 Go, or 768 Mo at 1024 Mo to the Go, and the axis is rounded up to
    // 800.
    EXPECT_EQ(space.y_ticks.back().label, "800 Mo");
    // The three pieces are the points at 0 and 300 s, the one at 3900 s after the gap, and the one
    // at 4500 s after the unknown value. A point left alone still gets its own polyline.
    EXPECT_EQ(space.series[0].polylines.size(), 3u);
    EXPECT_EQ(space.series[0].latest, "Utilisé : 768 Mo");
    // Only the hour's gap splits this series; the unknown used space at 4200 s belongs to the
    // other series and must not break this one.
    EXPECT_EQ(space.series[1].polylines.size(), 2u) << "free space is known throughout";
    // No heartbeat in an interval: no share to draw, and a chart with nothing says so.
    const HistoryView unknown =
        build_history_view({point(kStart, kNaN, 1, kNaN, 0, 0, 0, 0, 50, 0)}, "7j");
    // No heartbeat was accepted or failed, so the share would be 0/0; it counts as no data and not
    // as 0 %.
    EXPECT_FALSE(chart_titled(unknown, "Heartbeats acceptés").has_data);
    EXPECT_FALSE(chart_titled(unknown, "Blobs détenus").has_data);
}

TEST_F(HistoryCharts, NinetyDaysShowHourlyPointsAndTheHourInProgress) {
    tunnel_client::HistoryRings rings;
    // Twelve points fall in the hour from 08:00 and six in the one from 09:00. The calls below
    // take 09:40 (kStart + 6000) as the present, so the second hour is still running.
    for (int i = 0; i < 18; ++i) {  // 08:00 to 09:25
        rings.add(point(kStart + 300.0 * i, i, 10, 1, 1, 0, 1, 0, 90, 0));
    }
    const auto week = server_config_web::history_points(rings, "7j", kStart + 6000);
    EXPECT_EQ(week.size(), 18u);
    const auto quarter = server_config_web::history_points(rings, "90j", kStart + 6000);
    ASSERT_EQ(quarter.size(), 2u);
    // An hourly point carries the start of its hour as its time, and its task counts are sums:
    // twelve points of one task each give 12.
    EXPECT_EQ(quarter[0].at, kStart);
    EXPECT_DOUBLE_EQ(quarter[0].tasks_done, 12.0);
    EXPECT_EQ(quarter[1].at, kStart + 3600);
    // The unfinished hour is already included, with the six tasks counted so far.
    EXPECT_DOUBLE_EQ(quarter[1].tasks_done, 6.0);
    EXPECT_EQ(chart_titled(build_history_view(quarter, "90j"), "Tâches par heure").series.size(),
              2u);
    // Points older than the period are not shown.
    EXPECT_TRUE(server_config_web::history_points(rings, "7j", kStart + 8 * 86400.0).empty());
}

TEST_F(HistoryCharts, TheTabDrawsInlineSvgOrItsEmptyStateAndNothingElse) {
    server_config_web::PageValues values;
    values.active_tab = "history";
    values.history = build_history_view(three_points(), "7j");
    const std::string page = server_config_web::render_page(values);
    EXPECT_NE(page.find("<a class=\"tab-link active\" href=\"/?tab=history\">Historique</a>"),
              std::string::npos);
    EXPECT_NE(page.find("<svg class=\"d-block w-100 h-auto\" viewBox=\"0 0 640 240\" role=\"img\" "
                        "aria-label=\"Espace de stockage, 7 derniers jours\">"),
              std::string::npos);
    // These are the coordinates worked out in the first chart test, so the page must carry the
    // view's points unchanged.
    EXPECT_NE(page.find("<polyline points=\"64.0,160.0 332.0,124.0 600.0,52.0\" fill=\"none\" "
                        "stroke=\"#1d4ed8\""),
              std::string::npos);
    EXPECT_NE(page.find(">10 Go</text>"), std::string::npos);
    // The template's escaping writes '/' as a character reference, which reads as '/'.
    EXPECT_NE(page.find(">15&#x2F;01 08:10</text>"), std::string::npos);
    EXPECT_NE(page.find("Utilisé : 8 Go"), std::string::npos);
    // The download link carries the range of the view on show, so the file covers the same period
    // as the charts; the empty 90-day view below must link to 90j.
    EXPECT_NE(page.find("href=\"/historique.csv?range=7j\""), std::string::npos);
    EXPECT_EQ(page.find("Aucune donnée d'historique"), std::string::npos);
    // No script, and no style attribute the security policy would block.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find(" style="), std::string::npos);
    // The tab shows neither the overview's cards nor the journal.
    EXPECT_EQ(page.find("Heartbeat API"), std::string::npos);
    EXPECT_EQ(page.find("Journal du logiciel serveur"), std::string::npos);

    values.history = build_history_view({}, "90j");
    const std::string empty = server_config_web::render_page(values);
    EXPECT_NE(empty.find("Aucune donnée d'historique pour l'instant. Le serveur enregistre un "
                         "relevé toutes les 5 minutes : les premiers graphiques apparaissent "
                         "après le premier relevé."),
              std::string::npos);
    // Only the opening of a chart's svg tag is sought, the same class that the drawn page has
    // above.
    EXPECT_EQ(empty.find("<svg class=\"d-block"), std::string::npos);
    EXPECT_NE(empty.find("href=\"/historique.csv?range=90j\""), std::string::npos);

    // The other tabs carry no chart.
    values.active_tab = "overview";
    values.history.reset();
    EXPECT_EQ(server_config_web::render_page(values).find("<polyline"), std::string::npos);
}

// No UTC fixture is needed here: the timestamps are written in UTC, whatever the local zone.
TEST(HistoryCsv, ExactDocumentForKnownSamples) {
    const std::vector<HistorySample> points = {
        point(kStart, 1.5, 250.25, 12, 3, 1, 2, 0, 87, 1234),
        point(kStart + 300.75, kNaN, 0.000001, kNaN, 0, 0, 0, 0, 86.5, 1234.5)};
    // Unknown values become empty fields, so the column count stays the same. The fraction of a
    // second is dropped (300.75 s gives 08:05:00), and 0.000001 is written without an exponent.
    // Each line ends in CRLF, the last one too.
    EXPECT_EQ(server_config_web::history_csv(points),
              "horodatage_utc,espace_utilise_go,espace_libre_go,blobs,taches_reussies,"
              "taches_echouees,heartbeats_reussis,heartbeats_echoues,score_sante,"
              "gains_centimes\r\n"
              "2027-01-15T08:00:00Z,1.5,250.25,12,3,1,2,0,87,1234\r\n"
              "2027-01-15T08:05:00Z,,0.000001,,0,0,0,0,86.5,1234.5\r\n");
    // Without samples the document is still valid CSV: the header line alone.
    EXPECT_EQ(server_config_web::history_csv({}),
              "horodatage_utc,espace_utilise_go,espace_libre_go,blobs,taches_reussies,"
              "taches_echouees,heartbeats_reussis,heartbeats_echoues,score_sante,"
              "gains_centimes\r\n");
    EXPECT_EQ(server_config_web::history_csv_file_name("90j"), "quarvix-historique-90j.csv");
    // A range that is not recognised falls back to the seven-day name, so the text from the
    // request does not reach the file name.
    EXPECT_EQ(server_config_web::history_csv_file_name("autre"), "quarvix-historique-7j.csv");
}

// --- Over HTTP -------------------------------------------------------------------------------

class HistoryOverHttp : public server_config_web::testing::DashboardFixture {
  protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        // Cleared after the base set-up, so that samples recorded while the agent and server start
        // are dropped as well.
        tunnel_client::node_history().clear();
    }
    void TearDown() override {
        tunnel_client::node_history().clear();
        DashboardFixture::TearDown();
    }
};

TEST_F(HistoryOverHttp, CsvDownloadAndTabAreServedUnderThePagesRules) {
    // Whole seconds, taken from the real clock so that both samples lie within the last seven
    // days.
    const double now = std::floor(support::unix_now());
    tunnel_client::node_history().record(point(now - 600, 1, 2, 3, 4, 0, 1, 0, 90, 500), "");
    tunnel_client::node_history().record(point(now - 300, 1.25, 2, 3, 0, 1, 1, 0, 91, 500), "");

    const auto csv = get("/historique.csv?range=7j");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.header("Content-Disposition"),
              "attachment; filename=\"quarvix-historique-7j.csv\"");
    EXPECT_EQ(csv.header("Cache-Control"), "no-store");
    const std::string expected_lines =
        support::utc_iso8601(now - 600) + ",1,2,3,4,0,1,0,90,500\r\n" +
        support::utc_iso8601(now - 300) + ",1.25,2,3,0,1,1,0,91,500\r\n";
    // Skips the header line, whose exact text HistoryCsv already checks, and compares the rows
    // alone.
    EXPECT_EQ(csv.body.substr(csv.body.find("\r\n") + 2), expected_lines);
    const auto quarter = get("/historique.csv?range=90j");
    EXPECT_EQ(quarter.header("Content-Disposition"),
              "attachment; filename=\"quarvix-historique-90j.csv\"");

    const auto page = get("/?tab=history");
    ASSERT_EQ(page.status, 200);
    // The request names no range, so this also checks that the tab defaults to seven days.
    EXPECT_NE(page.body.find("aria-label=\"Espace de stockage, 7 derniers jours\""),
              std::string::npos);
    EXPECT_NE(page.body.find("Utilisé : 1.25 Go"), std::string::npos);
    // The same security policy as the overview's.
    EXPECT_EQ(page.header("Content-Security-Policy"), get("/").header("Content-Security-Policy"));
    EXPECT_EQ(csv.header("Content-Security-Policy"), page.header("Content-Security-Policy"));

    // The request guard stands before the download as before the page.
    const auto foreign = get("/historique.csv", {{"Host", "evil.example:5040"}});
    EXPECT_EQ(foreign.status, 403);
    // The refusal must not carry the data either: the first column's name would show that the CSV
    // had been written.
    EXPECT_EQ(foreign.body.find("horodatage_utc"), std::string::npos);
    // A POST to the download is not a route.
    const auto posted = post({{"clear_logs", "1"}}, {{"Origin", own_origin()}}, "/historique.csv");
    // The POST sends the dashboard's own origin, so a foreign origin cannot be what turns it down.
    // Any status but 200 passes.
    EXPECT_NE(posted.status, 200);
}

}  // namespace
