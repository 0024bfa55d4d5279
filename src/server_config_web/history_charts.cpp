/*
 * Turns recorded node samples into the coordinates and labels of line charts, and into CSV text. A
 * period name picks points out of the history rings, and the same points can feed either output.
 * For the charts, the view builder describes each one by its unit, scale and value functions, and
 * a single drawing routine works out axes and polylines from that description. A missing measure
 * travels as NaN: it interrupts a line on a chart and leaves an empty field in the CSV. Points
 * must be in ascending time, because the first and last of them set the time axis.
 */
#include "server_config_web/history_charts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "support/clock.hpp"

namespace server_config_web {

namespace {

using tunnel_client::HistorySample;

// Stands for "no value". NaN compares unequal even to itself, so tests for it go through
// std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDay = 86400.0;

// The plot area inside the 640 x 240 view box; axis labels sit left of and under it.
constexpr double kLeft = 64.0;
constexpr double kRight = 600.0;
constexpr double kTop = 16.0;
constexpr double kBottom = 196.0;
// Divisions are counted here, so the inclusive tick loop yields five labels; kXTicks counts the
// ticks themselves, which leaves four gaps between them.
constexpr int kYDivisions = 4;
constexpr int kXTicks = 5;

std::string position(double value) {
    return fmt::format("{:.1f}", value);
}

// A number with at most `decimals` decimals, trailing zeros dropped, '.' as separator.
std::string plain_number(double value, int decimals) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    // Only a fraction may lose its zeros: "2.50" becomes "2.5" and "3.00" becomes "3", but "100",
    // printed without decimals, must stay "100".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    // A tiny negative value rounds to "-0.00", which the trimming above leaves as "-0".
    return text == "-0" ? std::string("0") : text;
}

// Local time as "dd/mm HH:MM".
std::string short_local_time(double at) {
    const std::string full = support::local_timestamp(at);  // YYYY-MM-DD HH:MM:SS
    // A shorter text is returned as it is, since the substr calls below could throw on it or cut
    // out the wrong parts.
    if (full.size() < 16) {
        return full;
    }
    return full.substr(8, 2) + "/" + full.substr(5, 2) + " " + full.substr(11, 5);
}

// The smallest "round" step (1, 2, 2.5 or 5 times a power of ten) at least `raw`.
double nice_step(double raw) {
    // Written as a negation so that NaN also lands here along with zero and negatives, for which
    // the logarithm below gives no usable power.
    if (!(raw > 0.0)) {
        return 1.0;
    }
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        // For raw = 37 the power is 10, and 10, 20 and 25 are too small, so the step is 50. The
        // tiny tolerance keeps a raw value that exceeds a round step only by floating-point error
        // from jumping to the next one.
        if (factor * power >= raw * (1.0 - 1e-9)) {
            return factor * power;
        }
    }
    return 10.0 * power;
}

struct SeriesSpec {
    const char* name;
    const char* color;
    std::function<double(const HistorySample&)> value;
};

// Filled by position in build_history_view, so the order of these fields matters.
struct ChartSpec {
    std::string title;
    std::string unit;          // after each value: " Go", " %", ...
    double fixed_top = 0;      // a fixed scale (percent, score), else 0
    int decimals = 2;          // of the latest values
    bool whole_steps = false;  // counts: ticks on whole numbers
    std::vector<SeriesSpec> series;
};

// Lays out one chart in two passes over the points: the first finds the highest value across the
// series, so that they share one vertical scale, and the second draws each series on it.
// `nominal_interval` is the expected spacing of points in seconds; it sets the minimum width of
// the time axis and what counts as a gap.
HistoryChart draw(const ChartSpec& spec, const std::vector<HistorySample>& points,
                  double nominal_interval, const std::string& period_words) {
    HistoryChart chart;
    chart.title = spec.title;
    chart.description = spec.title + ", " + period_words;

    double highest = 0.0;
    for (const auto& series : spec.series) {
        for (const auto& point : points) {
            const double value = series.value(point);
            if (!std::isnan(value)) {
                chart.has_data = true;
                highest = std::max(highest, value);
            }
        }
    }
    // A fixed scale of 100 gives steps of 25. Otherwise the step is rounded up from the data: a
    // highest value of 150 gives 37.5, then 50, and an axis that ends at 200.
    double step =
        spec.fixed_top > 0 ? spec.fixed_top / kYDivisions : nice_step(highest / kYDivisions);
    if (spec.whole_steps) {
        // A step of 2.5 becomes 3, and one of 0.25 becomes 1, so no label shows a fraction of a
        // counted thing. With no data the axis still runs from 0 to 4.
        step = std::max(1.0, std::ceil(step));
    }
    const double top = step * kYDivisions;
    // As many decimals as the step needs (2.5 needs one), at most three.
    int tick_decimals = 0;
    while (tick_decimals < 3) {
        // Looks for the first power of ten that makes the step whole: 0.25 gives 0.25, 2.5, then
        // 25, so two decimals.
        const double scaled = step * std::pow(10.0, tick_decimals);
        if (std::abs(scaled - std::round(scaled)) < 1e-6) {
            break;
        }
        ++tick_decimals;
    }
    for (int i = 0; i <= kYDivisions; ++i) {
        const double value = step * i;
        // The vertical coordinate grows downwards, so zero sits at 196, the top value at 16 and
        // the middle tick at 106.
        const double y = kBottom - (kBottom - kTop) * value / top;
        chart.y_ticks.push_back(
            {position(kLeft), position(y), plain_number(value, tick_decimals) + spec.unit});
    }

    double first = points.empty() ? 0.0 : points.front().at;
    double last = points.empty() ? 0.0 : points.back().at;
    // Also keeps the divisor in x_of above zero. A single point at 1000 s with a 300 s interval
    // gets an axis from 850 to 1150 and lands in the middle, at x = 332.
    if (last - first < nominal_interval) {
        // One point, or a few close ones: centred on a span of one interval.
        const double middle = (first + last) / 2.0;
        first = middle - nominal_interval / 2.0;
        last = middle + nominal_interval / 2.0;
    }
    const auto x_of = [&](double at) {
        return kLeft + (kRight - kLeft) * (at - first) / (last - first);
    };
    const auto y_of = [&](double value) {
        // Clamping keeps values outside the scale on the edge of the plot area instead of drawing
        // over the labels.
        return kBottom - (kBottom - kTop) * std::clamp(value, 0.0, top) / top;
    };
    if (chart.has_data) {
        for (int i = 0; i < kXTicks; ++i) {
            const double at = first + (last - first) * i / (kXTicks - 1);
            chart.x_ticks.push_back({position(x_of(at)), position(kBottom), short_local_time(at)});
        }
    }

    for (const auto& spec_series : spec.series) {
        ChartSeries series;
        series.name = spec_series.name;
        series.color = spec_series.color;
        std::string line;
        double previous_at = kNaN;
        double latest = kNaN;
        for (const auto& point : points) {
            const double value = spec_series.value(point);
            // With 5-minute points, a silence of more than 900 s splits the line; up to that, a
            // few lost samples are bridged by a straight segment.
            const bool gap =
                !std::isnan(previous_at) && point.at - previous_at > 3.0 * nominal_interval;
            if (std::isnan(value) || gap) {
                if (!line.empty()) {
                    series.polylines.push_back(std::move(line));
                    // A moved-from string has unspecified content, so it is cleared before the
                    // next piece is built in it.
                    line.clear();
                }
            }
            if (std::isnan(value)) {
                previous_at = kNaN;
                continue;
            }
            if (!line.empty()) {
                line += ' ';
            }
            // Overwritten at each drawn point, so these end up as the end of the last polyline, in
            // exactly the same rounded text.
            series.last_x = position(x_of(point.at));
            series.last_y = position(y_of(value));
            line += series.last_x + "," + series.last_y;
            previous_at = point.at;
            latest = value;
        }
        if (!line.empty()) {
            series.polylines.push_back(std::move(line));
        }
        // The last value that was present, which may be older than the last point when the newest
        // samples have none.
        series.latest = std::isnan(latest)
                            ? series.name + " : —"
                            : series.name + " : " + plain_number(latest, spec.decimals) + spec.unit;
        chart.series.push_back(std::move(series));
    }
    return chart;
}

// An empty field for NaN and infinities keeps the number of columns the same in each row.
std::string csv_number(double value) {
    return std::isnan(value) || std::isinf(value) ? std::string() : plain_number(value, 6);
}

}  // namespace

// An absent or unknown period falls back to "7j", so the result is one of two fixed strings
// whatever the request carried.
std::string history_range_of(const std::optional<std::string>& range) {
    return range == "90j" ? std::string("90j") : std::string("7j");
}

std::vector<HistorySample> history_points(const tunnel_client::HistoryRings& rings,
                                          const std::string& range, double now) {
    std::vector<HistorySample> points;
    if (range == "90j") {
        const double since = now - 90.0 * kDay;
        for (const auto& point : rings.hourly()) {
            if (point.at >= since) {
                points.push_back(point);
            }
        }
        // The hour in progress, from its 5-minute samples so far.
        std::vector<HistorySample> current;
        if (!rings.fine().empty()) {
            // The start of the hour holding the newest fine sample, not of the hour of `now`: a
            // sample at 7500 s gives 7200.
            const double hour = std::floor(rings.fine().back().at / 3600.0) * 3600.0;
            for (const auto& sample : rings.fine()) {
                if (sample.at >= hour) {
                    current.push_back(sample);
                }
            }
            // Skipped when the hourly ring already reaches this hour, which would otherwise appear
            // twice, or when the newest fine sample is itself older than the period.
            if (hour >= since && (points.empty() || points.back().at < hour)) {
                points.push_back(tunnel_client::aggregate_hour(current, hour));
            }
        }
        return points;
    }
    const double since = now - 7.0 * kDay;
    for (const auto& sample : rings.fine()) {
        if (sample.at >= since) {
            points.push_back(sample);
        }
    }
    return points;
}

// Expects `range` as history_range_of returns it and points chosen for that same range, since the
// spacing used for gap detection follows from it.
HistoryView build_history_view(const std::vector<HistorySample>& points, const std::string& range) {
    HistoryView view;
    view.range = range;
    view.empty = points.empty();
    // Must come before the period text, as front() and back() need at least one point.
    if (view.empty) {
        return view;
    }
    const bool hourly = range == "90j";
    const double interval =
        hourly ? tunnel_client::HOURLY_INTERVAL_SECONDS : tunnel_client::FINE_INTERVAL_SECONDS;
    const std::string period_words = hourly ? "90 derniers jours" : "7 derniers jours";
    view.period =
        "du " + short_local_time(points.front().at) + " au " + short_local_time(points.back().at);

    // Space in Go, or in Mo while every value stays under 1 Go.
    double largest_space = 0.0;
    for (const auto& point : points) {
        for (double value : {point.used_gb, point.free_gb}) {
            if (!std::isnan(value)) {
                largest_space = std::max(largest_space, value);
            }
        }
    }
    // One unit is chosen for both series because they share an axis. With a largest value of 0.5
    // Go, the chart is scaled in Mo up from 512.
    const bool in_mo = largest_space < 1.0;
    const double space_factor = in_mo ? 1024.0 : 1.0;

    std::vector<ChartSpec> specs;
    specs.push_back({"Espace de stockage",
                     in_mo ? " Mo" : " Go",
                     0,
                     2,
                     false,
                     {{"Utilisé", "#1d4ed8",
                       [space_factor](const HistorySample& s) { return s.used_gb * space_factor; }},
                      {"Libre", "#047857", [space_factor](const HistorySample& s) {
                           return s.free_gb * space_factor;
                       }}}});
    specs.push_back(
        {"Blobs détenus", "", 0, 0, true, {{"Blobs", "#1d4ed8", [](const HistorySample& s) {
                                                return s.blobs;
                                            }}}});
    specs.push_back(
        {hourly ? "Tâches par heure" : "Tâches par intervalle de 5 min",
         "",
         0,
         0,
         true,
         {{"Réussies", "#047857", [](const HistorySample& s) { return s.tasks_done; }},
          {"Échouées", "#b91c1c", [](const HistorySample& s) { return s.tasks_failed; }}}});
    specs.push_back({"Heartbeats acceptés",
                     " %",
                     100,
                     1,
                     false,
                     {{"Réussite", "#1d4ed8",
                       [](const HistorySample& s) { return s.heartbeat_success_percent(); }}}});
    specs.push_back(
        {"Score santé", "/100", 100, 0, false, {{"Score", "#b45309", [](const HistorySample& s) {
                                                     return s.health_score;
                                                 }}}});
    // Samples hold centimes: 1250 is plotted as 12.5 and labelled "12.5 €".
    specs.push_back({"Gains comptabilisés",
                     " €",
                     0,
                     2,
                     false,
                     {{"Total", "#047857",
                       [](const HistorySample& s) { return s.earnings_centimes / 100.0; }}}});
    for (const auto& spec : specs) {
        view.charts.push_back(draw(spec, points, interval, period_words));
    }
    return view;
}

std::string history_csv(const std::vector<HistorySample>& points) {
    std::string csv =
        "horodatage_utc,espace_utilise_go,espace_libre_go,blobs,taches_reussies,"
        "taches_echouees,heartbeats_reussis,heartbeats_echoues,score_sante,gains_centimes\r\n";
    for (const auto& point : points) {
        csv += support::utc_iso8601(std::floor(point.at));
        // The order must match the header line above. Values go out in their stored units, so
        // space stays in Go and earnings in centimes whatever the charts show.
        for (double value : {point.used_gb, point.free_gb, point.blobs, point.tasks_done,
                             point.tasks_failed, point.heartbeats_ok, point.heartbeats_failed,
                             point.health_score, point.earnings_centimes}) {
            csv += ',';
            csv += csv_number(value);
        }
        csv += "\r\n";
    }
    return csv;
}

// Normalises the period again, so only "7j" or "90j" can enter the name, which
// dashboard_server.cpp puts between quotes in a response header.
std::string history_csv_file_name(const std::string& range) {
    return "quarvix-historique-" + history_range_of(range) + ".csv";
}

}  // namespace server_config_web
