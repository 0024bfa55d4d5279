// The "Historique" tab's content and the history's CSV download, both built from the node's
// history (owner_insight/history_store.hpp).
//
// Charts are drawn on the server as inline SVG, with no script: this unit computes their
// geometry (polyline points, axis ticks and labels, in a 640 x 240 view box) and French texts,
// and the page template places them, escaped like every value. Two views: the last 7 days from
// the 5-minute samples, and the last 90 days from the hourly points (plus the hour in
// progress, made from its 5-minute samples). Six charts: storage space (Go, or Mo while
// everything stays under 1 Go), blobs held, tasks done and failed per interval, share of
// heartbeats accepted (%), health score (/100) and credited earnings (€). Times on the axes are
// local, "dd/mm HH:MM". A series is broken where samples are missing (more than three
// intervals apart) and where a value is unknown.
//
// The CSV has a header row, then one line per point, oldest first: the time in ISO 8601 UTC,
// then numbers with '.' as decimal separator (at most 6 decimals, no exponent), an unknown
// value as an empty field. Every field is a time or a number, so no field needs quoting and
// none can be taken for a spreadsheet formula.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "owner_insight/history_rings.hpp"

namespace server_config_web {

// The dashboard's route of the CSV download; its query's `range` names the period.
inline constexpr const char* HISTORY_CSV_PATH = "/historique.csv";

// "7j" (default) or "90j".
std::string history_range_of(const std::optional<std::string>& range);

struct ChartTick {
    std::string x;  // position in the view box, as text
    std::string y;
    std::string label;
    bool operator==(const ChartTick&) const = default;
};

struct ChartSeries {
    std::string name;
    std::string color;
    std::vector<std::string> polylines;  // each the `points` attribute of one <polyline>
    std::string last_x;                  // the newest known point, marked by a dot
    std::string last_y;
    std::string latest;  // "Utilisé : 12.5 Go", or the name alone when nothing is known
    bool operator==(const ChartSeries&) const = default;
};

struct HistoryChart {
    std::string title;
    std::string description;  // the chart's accessible name
    bool has_data = false;
    std::vector<ChartSeries> series;
    std::vector<ChartTick> y_ticks;  // with their grid lines
    std::vector<ChartTick> x_ticks;
    bool operator==(const HistoryChart&) const = default;
};

struct HistoryView {
    std::string range;   // "7j" or "90j"
    bool empty = true;   // no point in the period: the page shows its empty state
    std::string period;  // "du 10/12 08:00 au 17/12 08:00"
    std::vector<HistoryChart> charts;
    bool operator==(const HistoryView&) const = default;
};

// The points a view shows: the 5-minute samples of the last 7 days, or the hourly points of the
// last 90 days followed by the hour in progress; `now` in seconds since the epoch.
std::vector<tunnel_client::HistorySample> history_points(const tunnel_client::HistoryRings& rings,
                                                         const std::string& range, double now);

HistoryView build_history_view(const std::vector<tunnel_client::HistorySample>& points,
                               const std::string& range);

// The CSV document of `points`, and the file name it is offered under.
std::string history_csv(const std::vector<tunnel_client::HistorySample>& points);
std::string history_csv_file_name(const std::string& range);

}  // namespace server_config_web
