/*
 * Answers the owner's display number with the meters whose readings come closest to it. One
 * database read job gathers every meter, its recent activity, its first reading within the last
 * kRateDays days, and the water unit. Back on the event loop, each meter with a usable last
 * reading becomes a match input, carrying an hourly rate and the median signal when these are
 * known. meter::rankByDisplay orders the inputs. The signal figures, kept per ERT id, then mark
 * the loudest ranked candidate and fill each candidate's dB fields.
 */
#include "api/find_meter.h"

#include <cmath>
#include <map>

#include "db/owner_store.h"
#include "db/settings.h"
#include "meter/find.h"
#include "meter/usage.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

// The rate of use is taken over this many days before the latest reading.
constexpr std::int64_t kRateDays = 7;
// A rate from readings less than an hour apart says little about the hours since.
constexpr double kMinRateHours = 1.0;
constexpr double kMicrosPerHour = 3600e6;

// Returned by value from the read job. `activity` and `first` are keyed by the meter's row id, not
// its ERT id.
struct Candidates {
    std::vector<db::MeterRecord> meters;
    std::map<std::int64_t, db::MeterActivity> activity;
    std::map<std::int64_t, db::FirstReading> first;
    std::string waterUnit;
};

// Differences and readings to a millionth of the unit: far below any display's last digit,
// and no trace of binary fractions in the answer.
double tidy(double value) {
    // For example, 0.1 + 0.2 (0.30000000000000004) becomes round(300000.00000000004) / 1e6 = 0.3.
    return std::round(value * 1e6) / 1e6;
}

}  // namespace

Json signalJson(const std::optional<float>& db) {
    if (!db) return Json(nullptr);
    // The float is widened first, then rounded to a tenth: -71.26f gives round(-712.6…) = -713, so
    // -71.3.
    return Json(std::round(static_cast<double>(*db) * 10.0) / 10.0);
}

awaitable<Answer> findMeter(db::AsyncDatabase& database, const OwnerHooks& hooks,
                            const Target& target) {
    const auto text = target.param("display");
    const std::optional<meter::DisplayNumber> display =
        text ? meter::parseDisplay(*text) : std::nullopt;
    // A missing parameter is answered 400 the same way as one that does not parse.
    if (!display) {
        throw HttpError(400,
                        "'display' must be the number shown on the meter: digits, with or "
                        "without the decimals (for example 12345.6), at most 12");
    }

    // This runs on a database thread. Both time windows are computed there, at the moment of the
    // read.
    auto read = [](db::ServerDatabase& d) {
        Candidates c;
        c.meters = d.allMeters();
        c.activity = db::meterActivity(d, util::daysAgoText(kRateDays), util::hoursAgoText(24));
        c.first = db::firstReadingsSince(d, util::daysAgoText(kRateDays));
        c.waterUnit = db::Settings(d).waterUnit();
        return c;
    };
    const Candidates c = co_await database.read(std::move(read));

    // `now` is parsed by the same function as the stored timestamps, so the differences below are
    // in microseconds.
    const std::int64_t now = meter::usage::parseTime(util::localTimeText(util::now())).value_or(0);
    std::vector<meter::MatchInput> inputs;
    std::map<std::int64_t, const db::MeterRecord*> byErt;
    std::map<std::int64_t, std::optional<meter::SignalFigures>> signals;
    for (const db::MeterRecord& m : c.meters) {
        const auto activity = c.activity.find(m.id);
        // A meter with no recorded consumption or no last-seen time is never ranked. Ranked
        // results are later looked up with at(), which holds as long as each result's ERT id comes
        // from `inputs`.
        if (activity == c.activity.end() || !activity->second.lastConsumption ||
            !activity->second.lastSeen)
            continue;
        const auto lastAt = meter::usage::parseTime(*activity->second.lastSeen);
        if (!lastAt) continue;
        meter::MatchInput in;
        in.ertId = m.ertId;
        in.kind = meter::kindFromName(m.kind);
        in.lastConsumption = *activity->second.lastConsumption;
        // For example, a meter last seen 3 h ago gives 10,800e6 µs / 3600e6 = 3.0.
        in.hoursSinceLast = static_cast<double>(now - *lastAt) / kMicrosPerHour;
        if (const auto first = c.first.find(m.id); first != c.first.end()) {
            const auto firstAt = meter::usage::parseTime(first->second.timestamp);
            if (firstAt) {
                const double hours = static_cast<double>(*lastAt - *firstAt) / kMicrosPerHour;
                const auto used = in.lastConsumption - first->second.consumption;
                // For example, 1000 at the window's first reading and 1042 42 h later give a rate
                // of 1 per hour. Under an hour apart, or when consumption went down, the rate
                // stays unset.
                if (hours >= kMinRateHours && used >= 0)
                    in.ratePerHour = static_cast<double>(used) / hours;
            }
        }
        const auto figures = hooks.signal ? hooks.signal(m.ertId) : std::nullopt;
        if (figures) in.signalDb = figures->medianDb;
        signals[m.ertId] = figures;
        // If two records share an ERT id, the later one wins in both maps, while both stay in
        // `inputs`.
        byErt[m.ertId] = &m;
        inputs.push_back(in);
    }
    const std::vector<meter::MatchResult> ranked =
        meter::rankByDisplay(*display, inputs, c.waterUnit, kMatchCandidates);

    // The household's own meter is usually the loudest of those close to its display.
    std::optional<std::int64_t> loudest;
    float loudestDb = 0;
    // The loudest candidate is picked among the ranked ones only, by median dB. Because the
    // comparison is strict `>`, a tie keeps the earlier, closer candidate.
    for (const meter::MatchResult& r : ranked) {
        const auto& figures = signals[r.ertId];
        if (figures && (!loudest || figures->medianDb > loudestDb)) {
            loudest = r.ertId;
            loudestDb = figures->medianDb;
        }
    }

    Json candidates = Json::array();
    for (const meter::MatchResult& r : ranked) {
        const db::MeterRecord& m = *byErt.at(r.ertId);
        const db::MeterActivity& a = c.activity.at(m.id);
        const auto& figures = signals[r.ertId];
        const meter::Units units = meter::unitsOf(meter::kindFromName(m.kind), c.waterUnit);
        Json j = Json::object();
        j["ert_id"] = m.ertId;
        j["name"] = m.name;
        j["kind"] = m.kind;
        j["protocol"] = m.protocol;
        j["hidden"] = m.hidden;
        j["reading"] = tidy(r.reading);
        j["expected"] = tidy(r.expected);
        j["unit"] = units.unit ? Json(*units.unit) : Json(nullptr);
        j["difference"] = tidy(r.difference);
        j["last_seen"] = *a.lastSeen;
        j["signal_db"] = signalJson(figures ? std::optional(figures->lastDb) : std::nullopt);
        j["signal_median_db"] =
            signalJson(figures ? std::optional(figures->medianDb) : std::nullopt);
        j["heard_24h"] = a.heardSinceDay;
        // This is false for every candidate when none has signal figures.
        j["loudest"] = loudest == r.ertId;
        candidates.push_back(std::move(j));
    }
    Json out = Json::object();
    out["display"] = display->value;
    out["candidates"] = std::move(candidates);
    co_return json(out);
}

}  // namespace quillaby::api
