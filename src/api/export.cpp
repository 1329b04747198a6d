// A meter's readings or usage as CSV for a spreadsheet: GET /api/meters/E/export.csv with
// from and to (dates in the server's zone, both days included) and every = reading, hour or
// day. Usage and cost are the dashboard's own figures (the same roll-up, scale and price);
// any span goes out in pieces, each read by a database job of its own, like the long lists.
#include <cmath>
#include <cstdio>
#include <set>

#include "api/export.h"

#include "api/pricing.h"
#include "api/read_route.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "db/rollup.h"
#include "db/server_database.h"
#include "db/settings.h"
#include "db/tariffs.h"
#include "meter/meter.h"
#include "meter/usage.h"
#include "util/integer.h"
#include "util/json/json_real.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

enum class Every { reading, hour, day };

constexpr std::int64_t kDefaultExportDays = 30;
// Pieces of about 100 KB: a reading is written in about 45 bytes, an hour in about 60.
constexpr std::int64_t kReadingsPerCsvPiece = 2000;
constexpr std::int64_t kDaysPerCsvPiece = 31;
constexpr std::string_view kCsvContentType = "text/csv; charset=utf-8";
constexpr std::string_view kLineEnd = "\r\n";

// How the meter's figures read: the dashboard's scale and price, the unit and currency texts.
struct Pricing {
    double scale = 1;
    std::int64_t divisor = 1;  // exact readings: 123456 Wh are 123.456 kWh
    std::string unit;
    meter::tariff::Tariff tariff;
    int billDay = 1;
    std::string currency;  // the currency setting, for periods that name none
};

struct ExportCursor {
    std::int64_t meterId = 0;
    Every every = Every::day;
    std::string from;  // the span's start and end, local time texts of midnights
    std::string to;
    std::int64_t nextDay = 0;  // day numbers (days since 1970-01-01) of hour and day pieces
    std::int64_t endDay = 0;   // the first day after the span
    std::optional<db::ReadingKey> after;
    Pricing pricing;
    bool first = true;
};

// A date text YYYY-MM-DD as its day number; none for anything else, impossible dates too.
std::optional<std::int64_t> dayNumberOf(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto y = util::parseInteger(text.substr(0, 4));
    const auto m = util::parseInteger(text.substr(5, 2));
    const auto d = util::parseInteger(text.substr(8, 2));
    if (!y || !m || !d || *y < 1970 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    for (char c : text)
        if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
    const std::int64_t number =
        util::daysFromCivil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    util::civilFromDays(number, year, month, day);
    if (month != *m || day != *d) return std::nullopt;  // the 31st of a month of 30 days
    return number;
}

std::string dateText(std::int64_t dayNumber) {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    util::civilFromDays(dayNumber, year, month, day);
    char text[16];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    return text;
}

std::string midnightText(std::int64_t dayNumber) {
    return dateText(dayNumber) + "T00:00:00";
}

// A field as RFC 4180 wants it: quoted when it holds a comma, a quote or a line break.
void appendField(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void appendReal(std::string& out, double value) {
    if (!std::isfinite(value)) throw ApiError("cost out of range");
    appendJsonReal(out, value);
}

// consumption / divisor written exactly (the divisor is a power of ten).
void appendExact(std::string& out, std::int64_t value, std::int64_t divisor) {
    if (divisor <= 1) {
        out += std::to_string(value);
        return;
    }
    if (value < 0) out += '-';
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const auto d = static_cast<std::uint64_t>(divisor);
    out += std::to_string(magnitude / d);
    out += '.';
    std::string fraction = std::to_string(magnitude % d);
    const std::size_t digits = std::to_string(d).size() - 1;
    out.append(digits - fraction.size(), '0');
    out += fraction;
}

// An hour's row prices its energy; a day's adds the day's fixed charge.
void appendUsageRow(std::string& out, std::string_view start, double raw, std::int64_t samples,
                    bool estimated, const Pricing& p, const meter::tariff::Pricer& pricer,
                    std::int64_t from, std::int64_t to, bool withFixed) {
    const double usage = raw * p.scale;
    out += start;
    out += ',';
    appendReal(out, usage);
    out += ',';
    appendField(out, p.unit);
    out += ',';
    const auto cost = pricer.cost(usage, from, to, withFixed);
    if (cost) appendReal(out, *cost);
    out += ',';
    const meter::tariff::Period* period =
        meter::tariff::periodOn(p.tariff, from / (24 * meter::usage::kHour));
    appendField(out, period && period->currency ? *period->currency : p.currency);
    out += ',';
    out += std::to_string(samples);
    out += ',';
    out += estimated ? "true" : "false";
    out += kLineEnd;
}

AnswerTail::Piece nextCsvPiece(db::ServerDatabase& db, ExportCursor& cursor) {
    std::string out;
    if (cursor.first) {
        out = cursor.every == Every::reading ? "time,consumption,value,unit"
                                             : "start,usage,unit,cost,currency,samples,estimated";
        out += kLineEnd;
        cursor.first = false;
    }
    if (cursor.every == Every::reading) {
        auto rows = db.readingsBetween(cursor.meterId, cursor.from, cursor.to, cursor.after,
                                       kReadingsPerCsvPiece + 1);
        const bool more = static_cast<std::int64_t>(rows.size()) > kReadingsPerCsvPiece;
        if (more) rows.pop_back();
        out.reserve(out.size() + rows.size() * 48);
        for (const db::ReadingRow& row : rows) {
            appendField(out, row.reading.timestamp);
            out += ',';
            out += std::to_string(row.reading.consumption);
            out += ',';
            appendExact(out, row.reading.consumption, cursor.pricing.divisor);
            out += ',';
            appendField(out, cursor.pricing.unit);
            out += kLineEnd;
        }
        if (!rows.empty()) cursor.after = rows.back().key;
        return {std::move(out), !more};
    }
    // Whole days per piece, so that no day is split between two.
    const std::int64_t pieceStart = cursor.nextDay;
    const std::int64_t pieceEnd = std::min(cursor.endDay, cursor.nextDay + kDaysPerCsvPiece);
    const db::UsageWindow window =
        db.usageWindowBetween(cursor.meterId, midnightText(cursor.nextDay), midnightText(pieceEnd));
    cursor.nextDay = pieceEnd;
    const meter::tariff::Pricer pricer =
        db::pricerFor(db, cursor.meterId, cursor.pricing.tariff, cursor.pricing.billDay,
                      cursor.pricing.scale, midnightText(pieceStart));
    constexpr std::int64_t kHour = meter::usage::kHour;
    // An hour with usage but no reading has its usage from the readings around it.
    const auto estimated = [](const db::UsageHour& h) { return h.samples == 0 && h.usage > 0; };
    if (cursor.every == Every::hour) {
        const auto hourly = db::hourlyOf(window);
        for (std::size_t i = 0; i < hourly.size(); ++i)
            appendUsageRow(out, hourly[i].hour, hourly[i].delta, hourly[i].samples,
                           estimated(window.hours[i]), cursor.pricing, pricer, window.hours[i].hour,
                           window.hours[i].hour + kHour, false);
    } else {
        std::set<std::string> estimatedDays;
        for (const db::UsageHour& h : window.hours)
            if (estimated(h)) estimatedDays.insert(meter::usage::dayKey(h.hour));
        for (const db::DailyUsage& d : db::dailyOf(window)) {
            const std::int64_t dayStart = *meter::usage::parseTime(d.day + "T00:00:00");
            // Today's row, like the dashboard's, has the fixed charge of the day so far.
            appendUsageRow(out, d.day, d.delta, d.samples, estimatedDays.contains(d.day),
                           cursor.pricing, pricer, dayStart,
                           std::min(dayStart + 24 * kHour, std::max(dayStart + 1, clockNow())),
                           true);
        }
    }
    return {std::move(out), cursor.nextDay >= cursor.endDay};
}

class CsvTail : public AnswerTail {
  public:
    CsvTail(db::AsyncDatabase& database, ExportCursor cursor)
        : _db(database), _cursor(std::move(cursor)) {}

    awaitable<Piece> next() override {
        auto job = [cursor = _cursor](db::ServerDatabase& d) mutable {
            Piece piece = nextCsvPiece(d, cursor);
            return std::pair(std::move(piece), std::move(cursor));
        };
        auto [piece, cursor] = co_await _db.read(std::move(job));
        _cursor = std::move(cursor);
        co_return std::move(piece);
    }

  private:
    db::AsyncDatabase& _db;
    ExportCursor _cursor;
};

// The first piece, read in the route's own job, and the way to the rest.
Answer firstPiece(db::ServerDatabase& db, db::AsyncDatabase& async, const Target& target) {
    const auto ertId = util::parseInteger(target.segments[2]);
    if (!ertId) throw HttpError(400, "invalid ert_id");
    const std::string_view everyText = target.param("every").value_or("day");
    ExportCursor cursor;
    if (everyText == "reading")
        cursor.every = Every::reading;
    else if (everyText == "hour")
        cursor.every = Every::hour;
    else if (everyText == "day")
        cursor.every = Every::day;
    else
        throw HttpError(400, "'every' must be reading, hour or day");
    // The span's first and last dates as day numbers; the defaults end today.
    const std::int64_t today = util::dayNumber(util::toLocal(util::now()));
    std::int64_t first = 0;
    std::int64_t last = today;
    const auto fromText = target.param("from");
    const auto toText = target.param("to");
    if (toText) {
        const auto day = dayNumberOf(*toText);
        if (!day) throw HttpError(400, "'to' must be a date, YYYY-MM-DD");
        last = *day;
    }
    if (fromText) {
        const auto day = dayNumberOf(*fromText);
        if (!day) throw HttpError(400, "'from' must be a date, YYYY-MM-DD");
        first = *day;
        if (!toText) last = std::max(first, today);
    } else {
        first = last - (kDefaultExportDays - 1);
    }
    if (first > last) throw HttpError(400, "'from' is after 'to'");

    const auto meterId = db.getMeterIdByErtId(*ertId);
    if (!meterId) throw HttpError(404, "no meter with ert_id " + std::to_string(*ertId));
    const std::string kind = db.meterKind(*meterId).value_or("unknown");
    const meter::MeterKind meterKind = meter::kindFromName(kind);
    // The dashboard's scale; the unit as the units route names it.
    db::Settings settings(db);
    const meter::Units units = meter::unitsOf(meterKind, settings.waterUnit());
    cursor.pricing.scale = meter::unitsOf(meterKind, meter::kDefaultWaterUnit).scale;
    cursor.pricing.divisor = units.divisor;
    cursor.pricing.unit = units.unit.value_or("");
    KindPricing pricing = kindPricing(db, kind, std::nullopt);
    cursor.pricing.tariff = std::move(pricing.tariff);
    cursor.pricing.billDay = pricing.billDay;
    cursor.pricing.currency = settings.currency().value_or("");
    cursor.meterId = *meterId;
    cursor.from = midnightText(first);
    cursor.to = midnightText(last + 1);
    cursor.nextDay = first;
    cursor.endDay = last + 1;

    AnswerTail::Piece piece = nextCsvPiece(db, cursor);
    Answer answer{200, std::move(piece.text), kCsvContentType};
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"quillaby-" +
                                                           std::to_string(*ertId) + "-" +
                                                           dateText(first) + "-" + dateText(last) +
                                                           "-" + std::string(everyText) + ".csv\"");
    if (!piece.last) answer.rest = std::make_unique<CsvTail>(async, std::move(cursor));
    return answer;
}

}  // namespace

awaitable<Answer> exportCsv(db::AsyncDatabase& database, const Target& target) {
    auto route = [target, &async = database](db::ServerDatabase& d) {
        return firstPiece(d, async, target);
    };
    co_return co_await readRoute(database, std::move(route));
}

}  // namespace quillaby::api
