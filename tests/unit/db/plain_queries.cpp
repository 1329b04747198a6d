/*
 * For one meter, reads every reading, orders them by time, judges them and spreads usage over
 * hours from a bound onward, then reshapes those hourly figures into what each query returns.
 * `_figures` is the shared core. It takes the counter width from the meter's protocol, builds the
 * points, and collects per-hour usage, sample counts and the minimum and maximum consumption. Each
 * public method calls it with a bound text counted back from now, then sums by day, groups by
 * weekday and hour of day, or ranks hours.
 */
#include "plain_queries.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "meter/meter.h"
#include "meter/usage.h"
#include "util/time.h"

namespace quillaby::db::testing {

namespace u = quillaby::meter::usage;

PlainQueries::Figures PlainQueries::_figures(std::int64_t meterId, const std::string& bound) {
    // The 32-bit width stays when the meter has no row or its protocol name is not recognised.
    int bits = 32;
    {
        Statement st(_db, "SELECT protocol FROM meters WHERE id=?");
        st.bindAll(meterId);
        if (st.step()) {
            if (const auto p = meter::protocolFromName(st.column(0).getText()))
                bits = meter::counterBits(*p);
        }
    }
    struct Row {
        std::int64_t at;
        std::int64_t id;
        std::int64_t value;
    };
    std::vector<Row> rows;
    {
        Statement st(_db, "SELECT id, timestamp, consumption FROM readings WHERE meter_id=?");
        st.bindAll(meterId);
        while (st.step()) {
            // Readings whose timestamp does not parse are left out.
            if (const auto t = u::parseTime(st.column(1).getText()))
                rows.push_back({*t, st.column(0).getInt64(), st.column(2).getInt64()});
        }
    }
    // Equal timestamps are ordered by row id, so every call builds the same sequence of points.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.at != b.at ? a.at < b.at : a.id < b.id; });
    std::vector<u::Point> points;
    for (const Row& r : rows) points.push_back({r.at, r.value});
    // The whole history is judged, not just the window, so the step into the window is judged with
    // the readings before it.
    const auto judgements = u::judge(points, bits, true, true);

    Figures figures;
    // The bound must be a time text that parses, since it is dereferenced without a check.
    figures.from = *u::parseTime(bound);
    std::map<std::int64_t, Hour> hours;
    // The largest `int64` leaves the window open at the end; each hour's share of usage is added
    // to that hour.
    u::spread(points, judgements, bits, figures.from, std::numeric_limits<std::int64_t>::max(),
              [&](std::int64_t hour, double part) { hours[hour].usage += part; });
    for (const u::Point& p : points) {
        // Only readings at or after the bound count towards samples, minimum and maximum.
        if (p.at < figures.from) continue;
        Hour& h = hours[u::hourStart(p.at)];
        // The first sample of an hour seeds both the maximum and the minimum; otherwise the zero
        // defaults could win.
        h.maxConsumption = h.samples == 0 ? p.value : std::max(h.maxConsumption, p.value);
        h.minConsumption = h.samples == 0 ? p.value : std::min(h.minConsumption, p.value);
        h.samples += 1;
    }
    for (auto& [start, h] : hours) {
        // Hours that were given only a zero share and have no readings are dropped.
        if (h.usage == 0 && h.samples == 0) continue;
        h.start = start;
        figures.hours.push_back(h);
    }
    if (!points.empty()) {
        figures.firstHour = u::hourStart(points.front().at);
        figures.lastHour = u::hourStart(points.back().at);
        // `any` is true only when the newest reading falls inside the window; the heat map walks
        // no hours without it.
        figures.any = points.back().at >= figures.from;
    }
    return figures;
}

UsageTotals PlainQueries::usageTotals(std::int64_t meterId) {
    UsageTotals totals{0, 0};
    for (const Hour& h : _figures(meterId, util::hoursAgoText(24)).hours) {
        totals.current += h.usage;
        totals.currentSamples += h.samples;
    }
    return totals;
}

std::vector<HourlyUsage> PlainQueries::hourlyUsage(std::int64_t meterId, std::int64_t hours) {
    std::vector<HourlyUsage> rows;
    for (const Hour& h : _figures(meterId, util::hoursAgoText(hours)).hours)
        rows.push_back({u::hourKey(h.start), h.usage, h.samples});
    return rows;
}

std::vector<DailyUsage> PlainQueries::dailyUsage(std::int64_t meterId, std::int64_t days) {
    std::vector<DailyUsage> rows;
    for (const Hour& h : _figures(meterId, util::daysAgoText(days)).hours) {
        const std::string day = u::dayKey(h.start);
        // Hours come oldest first, so each day's hours are adjacent, and a new row starts when the
        // day key changes.
        if (rows.empty() || rows.back().day != day) rows.push_back({day, 0, 0});
        rows.back().delta += h.usage;
        rows.back().samples += h.samples;
    }
    return rows;
}

std::vector<HeatmapCell> PlainQueries::usageHeatmap(std::int64_t meterId, std::int64_t days) {
    const Figures figures = _figures(meterId, util::daysAgoText(days));
    std::map<std::int64_t, const Hour*> byStart;
    for (const Hour& h : figures.hours) byStart[h.start] = &h;
    struct Cell {
        double sum = 0;
        std::int64_t hours = 0;
        std::int64_t samples = 0;
    };
    std::map<std::pair<int, int>, Cell> cells;
    // Whole hours only: not the one the window starts inside, nor the one under way.
    const std::int64_t fromHour = u::hourStart(figures.from);
    // A window from 10:20 starts whole hours at 11:00; a window from exactly 10:00 starts them at
    // 10:00.
    const std::int64_t wholeFrom = fromHour == figures.from ? fromHour : fromHour + u::kHour;
    const std::int64_t nowHour = u::hourStart(*u::parseTime(util::localTimeText(util::now())));
    // Every hour from the first whole one to the last reading is counted in `cell.hours`, even
    // hours with no usage, so quiet hours lower the average.
    for (std::int64_t h = std::max(wholeFrom, figures.firstHour);
         figures.any && h <= figures.lastHour && h < nowHour; h += u::kHour) {
        Cell& cell = cells[{u::weekday(h), u::hourOfDay(h)}];
        cell.hours += 1;
        if (const auto found = byStart.find(h); found != byStart.end()) {
            cell.sum += found->second->usage;
            cell.samples += found->second->samples;
        }
    }
    std::vector<HeatmapCell> rows;
    for (const auto& [key, cell] : cells) {
        // Pads the hour of day to two digits, so 7 becomes "07".
        const std::string hr = (key.second < 10 ? "0" : "") + std::to_string(key.second);
        rows.push_back({std::to_string(key.first), hr, cell.sum / static_cast<double>(cell.hours),
                        cell.samples});
    }
    return rows;
}

std::vector<PeakHour> PlainQueries::peakReadings(std::int64_t meterId, std::int64_t hours) {
    std::vector<PeakHour> rows;
    const Figures figures = _figures(meterId, util::hoursAgoText(hours));
    const std::int64_t fromHour = u::hourStart(figures.from);
    const std::int64_t wholeFrom = fromHour == figures.from ? fromHour : fromHour + u::kHour;
    const std::int64_t nowHour = u::hourStart(*u::parseTime(util::localTimeText(util::now())));
    for (const Hour& h : figures.hours)
        if (h.start >= wholeFrom && h.start < nowHour)
            rows.push_back({u::hourKey(h.start), h.usage});
    // `stable_sort` keeps equal usages in hour order, because the rows arrive oldest first.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const PeakHour& a, const PeakHour& b) { return a.delta > b.delta; });
    if (rows.size() > 5) rows.resize(5);
    return rows;
}

std::vector<DailyRange> PlainQueries::dailyReadings(std::int64_t meterId, std::int64_t days) {
    std::vector<DailyRange> rows;
    for (const Hour& h : _figures(meterId, util::daysAgoText(days)).hours) {
        // Hours with spread usage but no readings have no real minimum or maximum, so they are
        // skipped.
        if (h.samples == 0) continue;
        const std::string day = u::dayKey(h.start);
        if (rows.empty() || rows.back().day != day) {
            rows.push_back({day, h.maxConsumption, h.minConsumption});
        } else {
            rows.back().maxConsumption = std::max(rows.back().maxConsumption, h.maxConsumption);
            rows.back().minConsumption = std::min(rows.back().minConsumption, h.minConsumption);
        }
    }
    return rows;
}

}  // namespace quillaby::db::testing
