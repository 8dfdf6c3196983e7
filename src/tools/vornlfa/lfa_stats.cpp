// Averages, histograms, the smoother with its median chain, and the latency
// reports of the PDU-log analyser.
#include "tools/vornlfa/lfa_stats.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns round-trip samples into running averages, histograms with two buckets per doubling and a
// self-adjusting smoother, and prints reports from them. statistics_record collects samples in one
// open hour; when the absolute hour changes, statistics_flush_bucket compares that hour with the
// history of its hour of day and merges it in. Reports and statistics_move read only the
// histories, so an open hour must be flushed before they can see it. The smoother keeps separate
// state: smooth_update learns from each sample and, when medians are enabled, feeds the chain that
// smooth_stable judges.
const char *direction_name(pdu_direction_t d) {
    return d == DIRECTION_OUTGOING ? lfa_msg::OUTGOING : lfa_msg::INCOMING;
}

void ratio_table(const lfa_out_t &o, const buckets_t &b) {
    int first = 0, last = 0, total = 0;
    buckets_limits(b, &first, &last, &total);
    fputs(lfa_msg::RATIO_HEAD, o.out);
    if (total <= 0) return;
    int64_t sum = 0;
    // The ratio is cumulative: each row gives the share of samples up to and including its bucket,
    // so the last row reaches 1. Empty buckets between first and last still get a row.
    for (int i = first; i <= last; i++) {
        sum += b.buckets[i];
        fprintf(o.out, lfa_msg::RATIO_ROW, buckets_limit(i), b.buckets[i],
                static_cast<double>(sum) / total);
    }
}

// Median of five: feeds one value; true when this input completed a run of
// five.
bool median_input(median_t *m, double v) {
    m->values[m->next_ix] = v;
    m->next_ix = (m->next_ix + 1) % 5;
    if (m->filled < 5) m->filled++;
    if (m->filled == 5) {
        // Sorting works on a copy because values is a ring in arrival order; sorting it in place
        // would make next_ix overwrite the wrong sample.
        std::copy(std::begin(m->values), std::end(m->values), std::begin(m->values2));
        std::sort(std::begin(m->values2), std::end(m->values2));
        m->current = m->values2[2];
    }
    // current slides with every input once five are in, but true comes only on each fifth one,
    // when next_ix wraps to 0. The next level thus gets medians of separate runs, not overlapping
    // ones.
    return m->filled == 5 && m->next_ix == 0;
}

void median_chain(const lfa_out_t &o, smooth_t *s, double v) {
    int level = 0;
    double in = v;
    while (true) {
        const bool completed = median_input(&s->median[level], in);
        // Level k receives one value per 5^k samples. The second test keeps the index inside the
        // array when the top level completes a run.
        if (!completed || level + 1 >= LFA_MEDIAN_LEVELS) break;
        in = s->median[level].current;
        level++;
    }
    // Level 3 is reached once every 125 samples, which limits how often the line is printed. A
    // level that has not yet seen five values shows its initial -1.
    if (level >= 3)
        fprintf(o.out, lfa_msg::MEDIANS, "smooth_update", s->median[0].current,
                s->median[1].current, s->median[2].current, s->median[3].current,
                s->median[4].current, s->median[5].current, s->median[6].current);
}

}  // namespace

// ---- averages ----

void average_add(average_t *a, double v) {
    a->n += 1;
    const double old_mean = a->mean;
    a->mean = old_mean + (v - old_mean) / a->n;
    // Uses the deviation from both the new and the old mean, which keeps s exact without storing
    // samples. Adding 1 and then 3 gives mean 2 and s = (3 - 2) * (3 - 1) = 2.
    a->s += (v - a->mean) * (v - old_mean);
}

void average_combine(average_t *target, const average_t &source) {
    if (source.n <= 0) return;
    if (target->n <= 0) {
        *target = source;
        return;
    }
    const double a = target->n, b = source.n;
    const double n = a + b;
    const double delta = source.mean - target->mean;
    target->mean = (a * target->mean + b * source.mean) / n;
    // The last term accounts for the distance between the means. Combining single samples 1 and 3
    // gives 2 * 2 * 1 * 1 / 2 = 2, the same as adding them one by one. delta has to be taken
    // before target->mean changes.
    target->s = target->s + source.s + delta * delta * a * b / n;
    target->n += source.n;
}

double average_logmean(const average_t &a) {
    return std::expm1(a.mean);
}

double average_stddev(const average_t &a) {
    return a.n <= 0 ? 0.0 : std::sqrt(a.s / a.n);
}

double average_left(const average_t &a) {
    return std::expm1(a.mean - average_stddev(a));
}

double average_right(const average_t &a) {
    return std::expm1(a.mean + average_stddev(a));
}

// ---- histograms ----

int buckets_index(int64_t v) {
    if (v < 0) return 0;
    if (v <= 3) return static_cast<int>(v);
    // From 4 upwards a bucket's upper limit is 2^(index/2): 4 gives index 4, 5 gives ceil(4.64) =
    // 5 and 8 gives 6. Larger values share the last bucket. buckets_limit is the inverse, rounded
    // to a whole number.
    const double ix = std::ceil(2.0 * std::log2(static_cast<double>(v)));
    return ix > LFA_BUCKETS - 1 ? LFA_BUCKETS - 1 : static_cast<int>(ix);
}

unsigned buckets_limit(int index) {
    if (index < 0) return 0;
    if (index < 4) return static_cast<unsigned>(index);
    return static_cast<unsigned>(std::lround(std::pow(2.0, index / 2.0)));
}

void buckets_count(buckets_t *b, int64_t v) {
    // A zero round trip enters neither the histogram nor the average, so avg.n stays equal to the
    // sum of the buckets.
    if (v == 0) return;
    b->buckets[buckets_index(v)]++;
    average_add(&b->avg, std::log1p(static_cast<double>(v)));
}

void buckets_add(buckets_t *target, buckets_t *source, bool clear) {
    for (int i = 0; i < LFA_BUCKETS; i++) target->buckets[i] += source->buckets[i];
    average_combine(&target->avg, source->avg);
    // Target and source must be different objects when clearing, or the merged result would be
    // wiped as well.
    if (clear) *source = buckets_t{};
}

void buckets_limits(const buckets_t &b, int *first, int *last, int *total) {
    *first = -1;
    *last = -1;
    *total = 0;
    for (int i = 0; i < LFA_BUCKETS; i++) {
        if (b.buckets[i] == 0) continue;
        if (*first < 0) *first = i;
        *last = i;
        *total += b.buckets[i];
    }
}

// ---- smoother ----

void smooth_init(smooth_t *s, double alpha_target, bool with_medians) {
    *s = smooth_t{};
    s->alpha_target = alpha_target;
    s->with_medians = with_medians;
}

void smooth_update(const lfa_out_t &o, smooth_t *s, int64_t v, const lfa_pdu_params_t &request,
                   const lfa_time_t &answer) {
    const double x = std::log1p(static_cast<double>(v));
    // A negative level means no sample has been seen yet. The first one only seeds the level;
    // factors, variance and medians stay untouched.
    if (s->expected < 0) {
        s->expected = x;
        return;
    }
    // One factor per row applies to a sample. The masks keep each index within the 256 columns.
    double *f[4] = {&s->factors[0][answer.hour & 0xff], &s->factors[1][request.data_coding & 0xff],
                    &s->factors[2][request.esm_class & 0xff],
                    &s->factors[3][request.registered_delivery & 0xff]};
    const double sum = *f[0] + *f[1] + *f[2] + *f[3];
    const double diff = x - sum;
    // alpha starts at 1 and shrinks by a tenth per update, so early samples move the level
    // strongly. With a target of 0.01 it takes 44 updates to get there.
    if (s->alpha > s->alpha_target) s->alpha = std::max(s->alpha * 0.9, s->alpha_target);
    const double alpha = s->alpha;
    const double e = alpha * diff + (1 - alpha) * s->expected;
    // Each factor moves a tenth of the way to what the new level and the other three factors leave
    // unexplained. sum holds the old values, so the order of the four does not matter. With x =
    // 10, e = 9 and all factors 0, each becomes 0.1.
    for (double *a : f) *a = 0.1 * (x - (sum - *a + e)) + 0.9 * *a;
    // Needs the level from before this sample, which is why s->expected is assigned only at the
    // end.
    s->variance = alpha * (diff - e) * (diff - s->expected) + (1 - alpha) * s->variance;
    s->stddev = std::sqrt(s->variance);

    int significant = 0;
    double total = 0;
    for (auto &row : s->factors)
        for (double a : row)
            if (std::fabs(a) > alpha / 10) {
                significant++;
                total += a;
            }
    double amount = 0;
    // Moves a common offset out of the factors into the level. A prediction adds four factors, one
    // per row, so the level gains four times the mean: five factors of 0.2 drop to 0 and the level
    // rises by 0.8.
    if (significant >= 5) {
        const double mean = total / significant;
        for (auto &row : s->factors)
            for (double &a : row)
                if (std::fabs(a) > alpha / 10) a -= mean;
        amount = 4 * mean;
    }
    // The medians follow the sample with its adjustments removed, converted back from log space.
    if (s->with_medians) median_chain(o, s, std::expm1(diff));
    s->expected = e + amount;
}

bool smooth_stable(const lfa_out_t &o, const smooth_t &s) {
    bool walked = false;
    double lowest = 0, highest = 0;
    for (int level = 2; level < LFA_MEDIAN_LEVELS; level++) {
        const median_t &m = s.median[level];
        // A level is fed only by completed runs of the one below, so no higher level can be full
        // either. Level 2 fills after 125 samples; until then the answer is true.
        if (m.filled < 5) break;
        const double lo = *std::min_element(std::begin(m.values), std::end(m.values));
        const double hi = *std::max_element(std::begin(m.values), std::end(m.values));
        if (hi > 2 * lo) return false;
        if (!walked || lo < lowest) lowest = lo;
        if (!walked || hi > highest) highest = hi;
        walked = true;
    }
    if (!walked) return true;
    // Levels that are steady in themselves may still disagree: 100 to 180 on one and 70 to 120 on
    // the next each pass the test above, but 180 / 70 = 2.57 is not stable.
    const double quota = highest / lowest;
    fprintf(o.out, lfa_msg::QUOTA, "smooth_stable", quota);
    return quota <= 2;
}

void smooth_report(const lfa_out_t &o, const smooth_t &s, const char *label) {
    if (s.expected < 0) return;
    fprintf(o.out, lfa_msg::ADJUSTMENTS, "smooth_report", label, s.expected);
    for (int h = 0; h < 24; h++) fprintf(o.out, lfa_msg::ADJ_HOUR, h, s.factors[0][h]);
    const char *const forms[3] = {lfa_msg::ADJ_DATA_CODING, lfa_msg::ADJ_ESM_CLASS,
                                  lfa_msg::ADJ_REGISTERED};
    // forms[k] belongs to factor row k + 1, because row 0 holds the hours.
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 256; i++)
            if (std::fabs(s.factors[k + 1][i]) > 0.001)
                fprintf(o.out, forms[k], i, s.factors[k + 1][i]);
}

// ---- statistics ----

void statistics_flush_bucket(const lfa_out_t &o, statistics_t *st, pdu_direction_t d,
                             const std::string &split_value) {
    if (st->current_index < 0) return;
    const int hour = st->current_index;
    buckets_t &history = st->latency_buckets[hour];
    const average_t &e = history.avg;
    const average_t &n = st->current_bucket.avg;
    // Both sides need at least 100 samples. The hour is marked when its mean exceeds the history's
    // mean plus one deviation, times the tolerance: with a right edge of 150000 and tolerance 1.2,
    // above 180000. If its left edge is also above the history's, it counts as really slow instead
    // of slow.
    if (e.n > 99 && n.n > 99 && average_logmean(n) > average_right(e) * o.tolerance) {
        if (average_left(n) > average_left(e)) {
            st->n_really_slow[hour]++;
            fprintf(o.out, lfa_msg::CRITERIA_2, "statistics_flush_bucket",
                    e.n / st->n_really_slow[hour]);
        } else {
            st->n_slow[hour]++;
            fprintf(o.out, lfa_msg::CRITERIA_1, "statistics_flush_bucket", e.n / st->n_slow[hour]);
        }
        fprintf(o.out, lfa_msg::CRITERIA_REST, hour, e.n, direction_name(d), split_value.c_str());
    }
    // Merging comes after the test, so an hour is never compared with itself. It also empties the
    // open hour, so a repeated flush adds nothing.
    buckets_add(&history, &st->current_bucket, true);
}

void statistics_record(const lfa_out_t &o, statistics_t *st, pdu_direction_t d,
                       const std::string &split_value, int64_t v, const lfa_time_t &answer) {
    // Both divisions round down, also for times before the epoch: -1 microsecond gives second -1
    // and hour -1, where plain division would give hour 0.
    const int64_t secs =
        answer.usecs >= 0 ? answer.usecs / 1000000 : -((-answer.usecs + 999999) / 1000000);
    const int64_t h = secs >= 0 ? secs / 3600 : -((-secs + 3599) / 3600);
    if (h != st->last_hour) {
        // Has to run before current_index changes, since the flush files the samples under the old
        // hour of day. h counts hours since the epoch, so the same hour on another day also
        // triggers it.
        statistics_flush_bucket(o, st, d, split_value);
        st->current_index = answer.hour;
        st->last_hour = h;
    }
    buckets_count(&st->current_bucket, v);
}

void statistics_report_latency(const lfa_out_t &o, const statistics_t &st, pdu_direction_t d,
                               const char *connector, bool ratio_tables) {
    buckets_t day;
    int64_t slow = 0, really_slow = 0;
    for (int h = 0; h < 24; h++) {
        int first = 0, last = 0, total = 0;
        buckets_limits(st.latency_buckets[h], &first, &last, &total);
        if (total <= 0) continue;
        if (ratio_tables) {
            fprintf(o.out, lfa_msg::HOUR_COUNT, h, total);
            ratio_table(o, st.latency_buckets[h]);
        }
        buckets_t copy = st.latency_buckets[h];
        buckets_add(&day, &copy, false);
        slow += st.n_slow[h];
        really_slow += st.n_really_slow[h];
    }
    int first = 0, last = 0, total = 0;
    buckets_limits(day, &first, &last, &total);
    if (total < 1) return;
    // The counters hold marked hours while total counts round trips, so this is marks per round
    // trip, not a share of slow ones: 3 marks in 60000 give 0.000050.
    const double slow_ratio = static_cast<double>(slow) / total;
    const double really_ratio = static_cast<double>(really_slow) / total;
    if (connector != nullptr) {
        fprintf(o.out, lfa_msg::TOTAL_ON_CONNECTOR, "statistics_report_latency", direction_name(d),
                connector, total, slow_ratio, really_ratio, average_left(day.avg),
                average_logmean(day.avg), average_right(day.avg));
    } else {
        fprintf(o.out, lfa_msg::FOR_ALL_HOURS, "statistics_report_latency", total,
                direction_name(d), slow_ratio, really_ratio, average_left(day.avg),
                average_logmean(day.avg), average_right(day.avg));
        ratio_table(o, day);
    }
}

void statistics_move(statistics_t *target, statistics_t *source) {
    for (int h = 0; h < 24; h++) {
        // Only the histories and slow counters move; the source's open hour and its position stay
        // where they are.
        buckets_add(&target->latency_buckets[h], &source->latency_buckets[h], true);
        target->n_slow[h] += source->n_slow[h];
        target->n_really_slow[h] += source->n_really_slow[h];
        source->n_slow[h] = 0;
        source->n_really_slow[h] = 0;
    }
}

void keyed_list_report_latency(const lfa_out_t &o, const keyed_list_t &list, const char *connector,
                               bool ratio_tables) {
    for (const auto &[value, ks] : list) {
        if (!value.empty())
            fprintf(o.out, lfa_msg::KEY_VALUE, "keyed_list_report_latency", value.c_str());
        statistics_report_latency(o, ks.stats[DIRECTION_OUTGOING], DIRECTION_OUTGOING, connector,
                                  ratio_tables);
        statistics_report_latency(o, ks.stats[DIRECTION_INCOMING], DIRECTION_INCOMING, connector,
                                  ratio_tables);
    }
}

void keyed_list_move(keyed_list_t *target, keyed_list_t *source) {
    for (auto &[value, ks] : *source) {
        // Creates the entry when target lacks this split value. The source keeps its keys, with
        // emptied histories.
        keyed_stats_t &t = (*target)[value];
        statistics_move(&t.stats[0], &ks.stats[0]);
        statistics_move(&t.stats[1], &ks.stats[1]);
    }
}
