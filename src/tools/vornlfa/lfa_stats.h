// lfa_stats: what the PDU-log analyser does with each paired round trip.
//
// Every sample enters its averages as log1p(microseconds), so averages live
// in log space and are turned back with expm1. Per session and direction a
// smoother learns the typical round trip (a level plus adjustments for the
// hour of day and three PDU parameters) and a chain of medians of five
// follows it on ever longer time scales, raising "slow" marks; per split
// value and direction, logarithmic histograms per hour of day collect the
// round trips and an hour whose latency lies above the same hour's history
// counts as slow. All reports go to one buffered stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

// Report texts, verbatim.
namespace lfa_msg {
constexpr const char *UPDATE_PDU =
    "%s: at %4d-%02d-%02d_%02d:%02d:%02d trn %lld x_n %lld medians %.0f %.0f %.0f %.0f %.0f "
    "%.0f\n";
constexpr const char *SLOW = "%s: slow %s at %4d-%02d-%02d_%02d:%02d:%02d with median quota %.2f\n";
constexpr const char *SLOW_NO_MORE =
    "%s: slow no more - ok at %4d-%02d-%02d_%02d:%02d:%02d, stable says %s\n";
constexpr const char *STATS_BEFORE = "%s: stats before %4d-%02d-%02d\n";
constexpr const char *CRITERIA_2 = "%s: Criteria 2, once per %d:";
constexpr const char *CRITERIA_1 = "%s: Criteria 1, once per %d:";
constexpr const char *CRITERIA_REST =
    " hour %02d entries %d with %s traffic for split_value `%s'\n";
constexpr const char *MEDIANS = "%s: medians: %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f\n";
constexpr const char *QUOTA = "%s: quota %.2f\n";
constexpr const char *KEY_VALUE = "%s: key value `%s'\n";
constexpr const char *HOUR_COUNT = "Roundtrip count for hour %02d: %d\n";
constexpr const char *TOTAL_ON_CONNECTOR =
    "%s: Total %s roundtrips on connector %s: %d, slow %.6f really slow %.6f left %.0f mean %.0f "
    "right %.0f\n";
constexpr const char *FOR_ALL_HOURS =
    "%s: For all hours, a total of %d %s roundtrips, slow %.6f really slow %.6f left %.0f mean "
    "%.0f right %.0f\n";
constexpr const char *RATIO_HEAD = "   Limit    Count    Ratio\n";
constexpr const char *RATIO_ROW = "%8u  %7d  %02.6lf\n";
constexpr const char *SESSION_CLOSE = "%s: connector %s instance %d\n";
constexpr const char *CLEARS_INSTANCE = "%s: connector `%s' clears instance %d\n";
constexpr const char *ADJUSTMENTS = "%s: adjustments for %s traffic, with base level %.2f\n";
constexpr const char *ADJ_HOUR = "hour %2d: %.2f\n";
constexpr const char *ADJ_DATA_CODING = "data_coding %3d: %.2f\n";
constexpr const char *ADJ_ESM_CLASS = "esm_class %3d: %.2f\n";
constexpr const char *ADJ_REGISTERED = "registered_delivery %3d: %.2f\n";
constexpr const char *CLOSING_SESSIONS = "%s: closing sessions on %d connectors\n";
constexpr const char *TOTAL_STATS = "%s: Total stats for connector `%s'\n";
constexpr const char *OUTGOING = "outgoing";
constexpr const char *INCOMING = "incoming";
constexpr const char *YES = "yes";
constexpr const char *NO = "no";
}  // namespace lfa_msg

enum pdu_direction_t { DIRECTION_OUTGOING = 0, DIRECTION_INCOMING = 1 };

// The broken-down local time of a log stamp, as written.
struct lfa_time_t {
    int year = 0, mon = 0, mday = 0, hour = 0, min = 0, sec = 0;
    int64_t usecs = 0;  // since the epoch
};

// The parameters of a request that the smoother adjusts for.
struct lfa_pdu_params_t {
    int data_coding = 0;
    int esm_class = 0;
    int registered_delivery = 0;
};

struct average_t {
    int n = 0;
    double mean = 0;
    double s = 0;  // sum of squared deviations
};

void average_add(average_t *a, double v);
// Pooled: the spread between the two means counts too.
void average_combine(average_t *target, const average_t &source);
double average_logmean(const average_t &a);
double average_stddev(const average_t &a);
double average_left(const average_t &a);
double average_right(const average_t &a);

constexpr int LFA_BUCKETS = 64;

struct buckets_t {
    int buckets[LFA_BUCKETS] = {};
    average_t avg;
};

int buckets_index(int64_t v);
unsigned buckets_limit(int index);
void buckets_count(buckets_t *b, int64_t v);
void buckets_add(buckets_t *target, buckets_t *source, bool clear);
// First and last non-empty index (-1 when empty) and the total count.
void buckets_limits(const buckets_t &b, int *first, int *last, int *total);

struct statistics_t {
    int64_t last_hour = -1;
    int current_index = -1;
    int n_slow[24] = {};
    int n_really_slow[24] = {};
    buckets_t current_bucket;
    buckets_t latency_buckets[24];
};

struct keyed_stats_t {
    statistics_t stats[2];  // by pdu_direction_t
};

// By split value ("" when not splitting), in byte order.
using keyed_list_t = std::map<std::string, keyed_stats_t>;

struct median_t {
    int filled = 0;
    int next_ix = 0;
    double current = -1;
    double values[5] = {};
    double values2[5] = {};
};

constexpr int LFA_MEDIAN_LEVELS = 8;

struct smooth_t {
    double alpha = 1.0;
    double alpha_target = 0.01;
    double expected = -1;
    double variance = 1;
    double stddev = 1;
    double factors[4][256] = {};
    bool with_medians = false;
    median_t median[LFA_MEDIAN_LEVELS];
};

// The output of every report and the tolerance of the slow-hour test.
struct lfa_out_t {
    FILE *out = stdout;
    double tolerance = 1.0;
};

void smooth_init(smooth_t *s, double alpha_target, bool with_medians);
void smooth_update(const lfa_out_t &o, smooth_t *s, int64_t v, const lfa_pdu_params_t &request,
                   const lfa_time_t &answer);
// Yes (true) when the median levels above the shortest agree within a factor 2.
bool smooth_stable(const lfa_out_t &o, const smooth_t &s);
void smooth_report(const lfa_out_t &o, const smooth_t &s, const char *label);

// Flushes the open hour into that hour's history (the slow-hour test).
void statistics_flush_bucket(const lfa_out_t &o, statistics_t *st, pdu_direction_t d,
                             const std::string &split_value);
// Counts v into the open hour, flushing it first when the hour changed.
void statistics_record(const lfa_out_t &o, statistics_t *st, pdu_direction_t d,
                       const std::string &split_value, int64_t v, const lfa_time_t &answer);
// connector null: the session-end form with the day total's ratio table.
void statistics_report_latency(const lfa_out_t &o, const statistics_t &st, pdu_direction_t d,
                               const char *connector, bool ratio_tables);
// Histograms, averages and slow counters added into target, cleared at source.
void statistics_move(statistics_t *target, statistics_t *source);

void keyed_list_report_latency(const lfa_out_t &o, const keyed_list_t &list, const char *connector,
                               bool ratio_tables);
void keyed_list_move(keyed_list_t *target, keyed_list_t *source);
