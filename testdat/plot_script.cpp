// testdat plot's gnuplot script, and the data it reads.
#include "plot.h"

#include <algorithm>

#include "text.h"

namespace {

// Eight colours that stay apart for colour-blind readers (Okabe and Ito's,
// with a wine for their yellow, which is faint on white).
constexpr const char* COLOURS[CHANNEL_SLOTS] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                                "#E69F00", "#56B4E9", "#000000", "#882255"};
// The mark of a reading at negative full scale, in none of them.
constexpr const char* NEGATIVE_FULL_COLOUR = "#E8000B";

// A text as a single-quoted gnuplot string: quotes doubled, and no control
// character that could end the command. gnuplot substitutes neither
// backquotes nor macros inside single quotes, so nothing in a name can
// change what it does. Bytes that are not UTF-8 become '?' too.
std::string quoted(const std::string& text)
{
    std::string q = "'";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (p[i] == '\'')
            q += "''";
        else if (p[i] < 0x20 || p[i] == 0x7F)
            q += '?';
        else if (p[i] < 0x80)
            q += static_cast<char>(p[i]);
        else if (const std::size_t len = utf8_length(p + i, text.size() - i); len > 0) {
            q.append(text, i, len);
            i += len - 1;
        } else
            q += '?';
    }
    return q + "'";
}

// Ticks as gnuplot's xtics or ytics take them; bare: their marks alone.
std::string tic_list(const std::vector<axis_tick>& ticks, bool bare = false)
{
    std::string list;
    for (const axis_tick& t : ticks)
        list += (list.empty() ? "" : ", ") + (bare ? "''" : quoted(t.label)) + " " + t.at;
    return list;
}

// What a channel's blocks hold to draw.
struct blocks {
    bool lines = false, points = false, marks = false;
};

// Three blocks per channel (gnuplot's index 3k, 3k+1, 3k+2): the runs of
// stretches with a real reading as "x low high mean" lines, at the first
// and the last record of each stretch, one blank line between runs so that
// a marker or a hold-up is a gap; a stretch with a hold-up in it is drawn
// on either side of it. Then the runs of a single record, drawn as points
// because a line needs two; then the first record at negative full scale
// of each stretch that has one, as "x bottom", the bottom of the panel
// where its mark goes. A block with nothing to draw holds one undefined
// row, so that the index still counts it. x is a record's number, or
// against time the seconds from the first record drawn.
std::string plot_data(const plot_series& series, const channel_view* views, blocks* drawn)
{
    const auto x_at = [&](std::int64_t record, std::int64_t ms) {
        return series.timed ? format("%.3f", static_cast<double>(ms - series.first_ms[0]) / 1000.0)
                            : format("%lld", static_cast<long long>(record));
    };
    std::string d;
    for (int k = 0; k < series.channels; ++k) {
        std::string lines, points, marks, run;
        const auto end_run = [&] {
            const auto rows = std::count(run.begin(), run.end(), '\n');
            if (rows == 1)
                points += run;
            else if (rows > 1)
                lines += (lines.empty() ? "" : "\n") + run;
            run.clear();
        };
        int g = 0;  // the next hold-up; there are none but against time
        for (int b = 0; b < series.buckets; ++b) {
            bool held_up = false;
            for (; g < series.gaps && series.gap[g].to_ms <= series.first_ms[b]; ++g)
                held_up = true;
            if (series.negative[b][k])
                marks += x_at(series.negative_at[b][k], series.negative_ms[b][k]) +
                         format(" %.2f\n", static_cast<double>(views[k].from) / 100.0);
            if (!series.any[b][k] || held_up)
                end_run();
            if (!series.any[b][k])
                continue;
            const double mean =
                static_cast<double>(series.sum[b][k]) / static_cast<double>(series.count[b][k]) / 100.0;
            const std::string values = format(" %.2f %.2f %.4f\n", series.low[b][k], series.high[b][k], mean);
            // From x to x: one row, or two.
            const auto piece = [&](const std::string& from, const std::string& to) {
                run += from + values + (to != from ? to + values : "");
            };
            std::string from = x_at(series.first[b], series.first_ms[b]);
            for (; g < series.gaps && series.gap[g].to_ms <= series.last_ms[b]; ++g) {
                piece(from, x_at(0, series.gap[g].from_ms));
                end_run();
                from = x_at(0, series.gap[g].to_ms);
            }
            piece(from, x_at(series.last_of(b), series.last_ms[b]));
        }
        end_run();
        drawn[k] = {!lines.empty(), !points.empty(), !marks.empty()};
        d += (drawn[k].lines ? lines : "1 NaN NaN NaN\n") + "\n\n";
        d += (drawn[k].points ? points : "1 NaN NaN NaN\n") + "\n\n";
        d += (drawn[k].marks ? marks : "1 NaN\n") + "\n\n";
    }
    return d;
}

}  // namespace

std::string plot_script(const plot_series& series, const char* file, const char* logger, int width, int height,
                        bool svg, std::string* data, const run_description& d)
{
    channel_view views[CHANNEL_SLOTS];
    const panel_layout l = scale_views(series, width, height, views);
    blocks drawn[CHANNEL_SLOTS];
    *data = plot_data(series, views, drawn);
    const std::int64_t records = series.records;
    const x_axis x = x_axis_of(series, l);
    const std::string data_file = quoted(GNUPLOT_DATA);
    const std::string name_font = quoted(svg ? "Sans,11" : "Sans Bold,11");
    const auto sx = [&](double px) { return px / width; };
    const auto sy = [&](double px_from_top) { return 1.0 - px_from_top / height; };
    const auto at_screen = [&](double px, double px_from_top) {
        return format("at screen %.5f, screen %.5f", sx(px), sy(px_from_top));
    };

    std::string s;
    s += format("set terminal %s size %d,%d noenhanced font 'Sans,10' background rgb 'white'\n",
                svg ? "svg" : "pngcairo", width, height);
    s += "set output " + quoted(GNUPLOT_PICTURE) + "\n";
    s += "set encoding utf8\nunset key\n";
    s += "set border lc rgb '#606060'\nset tics textcolor rgb '#303030'\n";
    s += "set grid xtics ytics lt 1 lw 1 lc rgb '#e4e4e4'\n";
    s += "set xrange [" + x.from + ":" + x.to + "]\n";
    s += "set xtics nomirror scale 0.6\nset ytics nomirror scale 0.6\n";
    s += format("set lmargin at screen %.5f\nset rmargin at screen %.5f\n", sx(l.left), sx(l.right));
    s += "set multiplot\n";
    const std::string title = plot_title(series, file);
    s += "set label 101 " + quoted(d.rig.empty() ? title : d.rig + ": " + title) + " " + at_screen(l.left, l.top * 0.45) +
         " left font " + name_font + "\n";
    std::string about = format("%lld record%s", static_cast<long long>(records), records == 1 ? "" : "s");
    if (logger != nullptr)
        about = format("%s, ", logger) + about;
    if (series.bucket_size > 1)
        about += format("; the band: lowest to highest reading of each %lld records; the line: their mean",
                        static_cast<long long>(series.bucket_size));
    s += "set label 102 '" + about + "' " + at_screen(l.right, l.top * 0.45) + " right tc rgb '#505050'\n";
    for (int k = 0; k < series.channels; ++k) {
        const channel_view& v = views[k];
        const double top = l.top + k * (l.header + l.panel) + l.header;
        const bool bottom_panel = k == series.channels - 1;
        s += format("set tmargin at screen %.5f\nset bmargin at screen %.5f\n", sy(top), sy(top + l.panel));
        s += "set xtics (" + tic_list(x.ticks, !bottom_panel) + ")\n";
        s += bottom_panel ? "set xlabel " + quoted(x.label) + "\n" : "unset xlabel\n";
        const bool told = !d.name[k].empty() || !d.unit[k].empty();
        const std::string name = format("ch%d", k) + (told ? ": " + described_channel(d, k) : "");
        s += "set label 1 " + quoted(name) + " " + at_screen(l.left, top - l.header * 0.5) + " left font " + name_font +
             format(" tc rgb '%s'\n", COLOURS[k]);
        // "12 without a reading, 3 at negative full scale", or nothing.
        std::string counts;
        if (series.no_reading[k] > 0)
            counts = format("%lld without a reading", static_cast<long long>(series.no_reading[k]));
        if (series.negative_full[k] > 0)
            counts += format("%s%lld at negative full scale", counts.empty() ? "" : ", ",
                             static_cast<long long>(series.negative_full[k]));
        if (!counts.empty())
            s += "set label 2 '" + counts + "' " + at_screen(l.right, top - l.header * 0.5) +
                 " right tc rgb '#303030'\n";
        // Block b of the channel's three, drawn `how`.
        const auto block = [&](int b, const std::string& how) {
            return format("%s index %d using ", data_file.c_str(), 3 * k + b) + how;
        };
        // A triangle on the bottom edge, in a colour of no trace, where a
        // reading was at negative full scale: drawn apart from a gap.
        const std::string marks = block(2, format("1:2 with points pt 9 ps 0.9 lc rgb '%s'", NEGATIVE_FULL_COLOUR));
        if (!v.any) {
            // Nothing to scale to: an empty panel that says why.
            s += "set yrange [0:1]\nunset ytics\n";
            s += "set label 3 'no reading at all' at graph 0.5, graph 0.5 center tc rgb '#505050'\n";
            s += "plot " + (drawn[k].marks ? marks : "2 notitle") + "\n";
        } else {
            s += format("set yrange [%.2f:%.2f]\n", static_cast<double>(v.from) / 100.0,
                        static_cast<double>(v.to) / 100.0);
            s += "set ytics (" + tic_list(v.ticks) + ")\n";
            const std::string colour = format("lc rgb '%s'", COLOURS[k]);
            std::string plots;
            const auto add = [&](const std::string& plot) { plots += (plots.empty() ? "" : ", ") + plot; };
            if (drawn[k].lines && series.bucket_size > 1) {
                // The band faint, its edges thin and its mean bold, so that
                // the shape of the signal is seen through the spread.
                add(block(0, format("1:2:3 with filledcurves fc rgb '%s' fs transparent solid 0.25 noborder",
                                    COLOURS[k])));
                for (const int column : {2, 3})
                    add(block(0, format("1:%d with lines lw 0.6 ", column) + colour));
                add(block(0, "1:4 with lines lw 1.5 " + colour));
            } else if (drawn[k].lines)
                add(block(0, "1:2 with lines lw 1.5 " + colour));
            if (drawn[k].points)
                add(block(1, "1:2 with points pt 7 ps 0.8 " + colour));
            if (drawn[k].marks)
                add(marks);
            const double low = static_cast<double>(v.low) / 100.0;
            if (records == 1)  // one point: its reading written beside it
                s += format("set label 3 '%.2f' at %s, %.2f offset 1, 0 left tc rgb '%s'\n", low, x.first.c_str(), low,
                            COLOURS[k]);
            s += "plot " + plots + "\n";
        }
        s += "unset label 1\nunset label 2\nunset label 3\nunset label 101\nunset label 102\n";
    }
    s += "unset multiplot\nunset output\n";
    return s;
}
