// testdat plot's axes: round steps with room between their labels.
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "../programs/record.h"
#include "text.h"

namespace {

// The sizes the layout is worked out in, in pixels, for a 10-point font.
constexpr double LINE_PX = 15;
constexpr double CHAR_PX = 6.5;

// The smallest step of 1, 2 or 5 times a power of ten that cuts `span`
// into at most `count` steps.
std::int64_t nice_step(std::int64_t span, std::int64_t count)
{
    for (std::int64_t unit = 1;; unit *= 10)
        for (const std::int64_t m : {1, 2, 5})
            if (span <= unit * m * count)
                return unit * m;
}

// A reading in hundredths as the log writes it, with `decimals` of its two.
std::string reading_text(std::int64_t h, int decimals)
{
    char text[32];
    return {text, format_hundredths(text, h) - static_cast<std::size_t>(decimals == 0 ? 3 : 2 - decimals)};
}

bool same_day(const tm& a, const tm& b)
{
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

// v rounded down, and up, to a multiple of step.
std::int64_t round_down(std::int64_t v, std::int64_t step)
{
    return v >= 0 ? v / step * step : -((-v + step - 1) / step * step);
}
std::int64_t round_up(std::int64_t v, std::int64_t step)
{
    return -round_down(-v, step);
}

// The step between the readings labelled on a panel's axis: round, with
// room between the labels, and at least three of them, so that a reading
// can be told from the axis anywhere in the panel. A panel too low for
// three with room in its range gets the range widened to round readings
// at both ends, at the smallest step that leaves room, or the most room
// there is.
std::int64_t reading_step(std::int64_t* from, std::int64_t* to, double panel_px)
{
    constexpr std::int64_t LEAST = 3;
    constexpr std::int64_t MOST = 10;
    const double px_per = panel_px / static_cast<double>(*to - *from);
    const auto labels = [&](std::int64_t step) {
        const std::int64_t first = round_up(*from, step);
        return first > *to ? 0 : (*to - first) / step + 1;
    };
    const auto each_step = [&](const auto& take) {
        for (std::int64_t unit = 1; unit <= 10 * (*to - *from); unit *= 10)
            for (const std::int64_t step : {unit, 2 * unit, unit * 5 / 2, 5 * unit})
                if (take(step))
                    return step;
        return std::int64_t{0};
    };
    for (const double room : {1.2 * LINE_PX, 0.95 * LINE_PX}) {
        const std::int64_t step = each_step([&](std::int64_t s) {
            return static_cast<double>(s) * px_per >= room && labels(s) >= LEAST && labels(s) <= MOST;
        });
        if (step != 0)
            return step;
    }
    // Step 1 always gives three: the range spans at least 0.03.
    std::int64_t best = 1;
    double best_room = 0;
    each_step([&](std::int64_t s) {
        const std::int64_t count = (round_up(*to, s) - round_down(*from, s)) / s + 1;
        if (count < LEAST)
            return false;
        const double room = panel_px / static_cast<double>(count - 1);
        if (room > best_room) {
            best = s;
            best_room = room;
        }
        return room >= 0.95 * LINE_PX;
    });
    *from = round_down(*from, best);
    *to = round_up(*to, best);
    return best;
}

// A record number as a reader takes it in at a glance: 300, 40k, 2.5M,
// on an axis in steps of `step` up to `last`; a number off the steps (the
// first record) in full.
std::string record_label(std::int64_t n, std::int64_t step, std::int64_t last)
{
    if (n % step == 0 && last >= 1000000 && step % 100000 == 0) {
        std::string s = format("%lld", static_cast<long long>(n / 1000000));
        if (n % 1000000 != 0)
            s += format(".%lld", static_cast<long long>(n % 1000000 / 100000));
        return s + "M";
    }
    if (n % step == 0 && last >= 10000 && step % 1000 == 0)
        return format("%lldk", static_cast<long long>(n / 1000));
    return format("%lld", static_cast<long long>(n));
}

// The heights of n panels in a picture `height` pixels high.
panel_layout panel_heights(int n, int height)
{
    panel_layout l{0, 0, 1.8 * LINE_PX, 3.0 * LINE_PX, 1.2 * LINE_PX, 0};  // left and right wait for the labels
    // A low picture: the headings overlap their panels first; far too low
    // a one, everything shrinks alike.
    const double panels = height - l.top - l.bottom;
    if (panels < n * (l.header + 2 * LINE_PX))
        l.header = panels / n > 3 * LINE_PX ? panels / n - 2 * LINE_PX : LINE_PX;
    if (panels < n * 1.5 * LINE_PX) {
        const double shrink = height / (l.top + l.bottom + n * 1.5 * LINE_PX);
        l.top *= shrink;
        l.bottom *= shrink;
        l.header *= shrink;
    }
    l.panel = (height - l.top - l.bottom - n * l.header) / n;
    return l;
}

// The record axis: the first record, then round numbers, `count` at most.
x_axis record_axis(const plot_series& s, std::int64_t count)
{
    const std::int64_t first = s.first[0];
    const std::int64_t last = s.last_record();
    x_axis x{format("%lld", static_cast<long long>(s.records == 1 ? first - 1 : first)),
             format("%lld", static_cast<long long>(s.records == 1 ? first + 1 : last)), "record",
             format("%lld", static_cast<long long>(first)), {}};
    const std::int64_t step = nice_step(s.records > 1 ? s.records - 1 : 1, count);
    x.ticks.push_back({record_label(first, step, last), x.first});
    // Round numbers from half a step after the first record on, so that
    // their labels stay clear of its label.
    std::int64_t t = (first + step / 2 + step - 1) / step * step;
    for (t += t == first ? step : 0; t <= last; t += step)
        x.ticks.push_back({record_label(t, step, last), format("%lld", static_cast<long long>(t))});
    return x;
}

// The time axis: the local time of day at round times, `count` at most,
// the date in its name, and on a tick of a day after the tick before.
x_axis time_axis(const plot_series& s, std::int64_t count)
{
    const std::int64_t origin = s.first_ms[0];
    double from = 0;
    double to = static_cast<double>(s.end_ms() - origin) / 1000.0;
    if (to < 2) {  // a short run: two seconds, for ticks to fall in
        from = to / 2 - 1;
        to = from + 2;
    }
    x_axis x{format("%.3f", from), format("%.3f", to), "", "0", {}};
    constexpr std::int64_t STEPS[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800,
                                      21600, 43200, 86400};
    const auto span = static_cast<std::int64_t>(to - from) + 1;
    const auto* fits =
        std::find_if(std::begin(STEPS), std::end(STEPS), [&](std::int64_t st) { return span <= st * count; });
    const std::int64_t step = fits != std::end(STEPS) ? *fits : 86400 * nice_step(span / 86400 + 1, count);
    tm start{}, end{};
    const std::string start_day = local_text(origin, "%Y-%m-%d", &start);
    const std::string end_day = local_text(s.end_ms(), "%Y-%m-%d", &end);
    const long offset = start.tm_gmtoff;
    const long size = std::labs(offset);
    x.label = "local time, " + start_day + (same_day(start, end) ? "" : " to " + end_day) +
              format(" (UTC%c%02ld:%02ld)", offset < 0 ? '-' : '+', size / 3600, size / 60 % 60);
    // Round in local time, by the offset at the start.
    const std::int64_t step_ms = step * 1000;
    const std::int64_t local_from = origin + static_cast<std::int64_t>(from * 1000) + offset * 1000;
    const std::int64_t local_to = origin + static_cast<std::int64_t>(to * 1000) + offset * 1000;
    tm before = start;
    for (std::int64_t t = round_up(local_from, step_ms); t <= local_to; t += step_ms) {
        const std::int64_t at = t - offset * 1000;
        tm day{};
        std::string label = local_text(at, "%H:%M:%S", &day);
        if (!same_day(day, before))
            label = local_text(at, "%m-%d ") + label;
        before = day;
        x.ticks.push_back({label, format("%.3f", static_cast<double>(at - origin) / 1000.0)});
    }
    return x;
}

}  // namespace

// A panel's range has a margin above and below the trace, so that a mark at
// the bottom edge stands apart from every reading. A channel without any
// reading gets [0, 1], where its panel says so.
panel_layout scale_views(const plot_series& s, int width, int height, channel_view* views)
{
    panel_layout l = panel_heights(s.channels, height);
    std::size_t widest = 1;
    for (int k = 0; k < s.channels; ++k) {
        channel_view& v = views[k];
        for (int b = 0; b < s.buckets; ++b) {
            if (!s.any[b][k])
                continue;
            const std::int64_t lo = std::llround(s.low[b][k] * 100.0);
            const std::int64_t hi = std::llround(s.high[b][k] * 100.0);
            v.low = v.any ? std::min(v.low, lo) : lo;
            v.high = v.any ? std::max(v.high, hi) : hi;
            v.any = true;
        }
        const std::int64_t span = v.high - v.low;
        const std::int64_t pad = span == 0 ? 100 : (span + 9) / 10;
        v.from = v.any ? v.low - pad : 0;
        v.to = v.any ? v.high + pad : 100;
        if (v.any) {  // the range widened where the labels take that
            const std::int64_t step = reading_step(&v.from, &v.to, l.panel);
            const int decimals = step % 100 == 0 ? 0 : step % 10 == 0 ? 1 : 2;  // as many as the step needs
            for (std::int64_t t = round_up(v.from, step); t <= v.to; t += step)
                v.ticks.push_back({reading_text(t, decimals), reading_text(t, 2)});
        }
        for (const axis_tick& t : v.ticks)
            widest = std::max(widest, t.label.size());
    }
    l.left = (static_cast<double>(widest) + 2) * CHAR_PX + 4;
    l.right = width - 3.0 * CHAR_PX;
    if (l.right - l.left < width * 0.2) {
        l.left = width * 0.15;
        l.right = width * 0.97;
    }
    return l;
}

x_axis x_axis_of(const plot_series& s, const panel_layout& l)
{
    const double plot_width = l.right - l.left;
    const std::int64_t count = plot_width > 200 ? static_cast<std::int64_t>(plot_width / 100) : 2;
    return s.timed ? time_axis(s, count) : record_axis(s, count);
}

std::string plot_title(const plot_series& s, const char* file)
{
    if (!s.timed)
        return file;
    tm start{}, end{};
    const std::string title = std::string(file) + ", " + local_text(s.first_ms[0], "%Y-%m-%d %H:%M:%S", &start);
    local_text(s.end_ms(), "%H:%M:%S", &end);
    return title + " to " + local_text(s.end_ms(), same_day(start, end) ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
}
