/*
 * Fetches and stores weather for one place per call. Current conditions come from NOAA in two
 * requests: the point lookup names a forecast address, which is followed only to the configured
 * host, and the first period of that forecast is written as one reading. Daily highs, lows and
 * means come from Open-Meteo. backfillDailyTemps asks the database which days from 365 days ago to
 * yesterday are missing, then takes recent ones from the forecast endpoint and older ones from the
 * archive. fetchYesterdayTemps asks for yesterday alone. Fetch failures are written to the console
 * and kept in _health, except those caused by stopping the client.
 */
#include "weather/weather_service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/hex.h"
#include "weather/json_fields.h"

namespace quillaby::weather {
namespace {

using Json = nlohmann::json;

// Open-Meteo's forecast reaches back at most this many days; older days come from the
// archive.
constexpr std::int64_t kForecastPastDays = 92;
constexpr std::int64_t kBackfillDays = 365;
// The same three daily series are asked of both endpoints, and _fetchOpenMeteo reads exactly these
// names back from the answer.
constexpr std::string_view kDailyFields =
    "temperature_2m_max,temperature_2m_min,temperature_2m_mean";

// Busy or broken services are worth a console line; other refusals (NOAA's 404 for a point
// outside the US, a redirect) are answers about the place and stay quiet.
bool worthReporting(unsigned status) {
    // Status 429 and every 5xx status count; 404 or 301, for example, return false.
    return status == 429 || status >= 500;
}

std::string statusError(const net::HttpResponse& response, std::string_view url) {
    std::string text = "HTTP " + std::to_string(response.status);
    if (!response.reason.empty()) text += " " + response.reason;
    const net::Url parsed = net::Url::parse(url);
    // The query string is cut off, so the logged address ends at the path and leaves out the
    // request parameters.
    const std::size_t query = parsed.target.find('?');
    return text + " from " + (parsed.tls ? "https://" : "http://") + parsed.host + ":" +
           parsed.port + parsed.target.substr(0, query);
}

bool isStop(const std::exception& e) {
    // A stop from the client surfaces as an HttpError of kind stopped. The fetches use this check
    // to stay silent during shutdown.
    const auto* http = dynamic_cast<const net::HttpError*>(&e);
    return http != nullptr && http->kind() == net::HttpError::Kind::stopped;
}

std::string encodeQueryPart(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        // Only the unreserved characters pass. Everything else, including each byte of a
        // multi-byte UTF-8 character, becomes % and two upper-case hex digits, so each comma in
        // kDailyFields is sent as %2C.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            util::appendHex(out, c, util::HexCase::upper);
        }
    }
    return out;
}

std::string query(const std::vector<std::pair<std::string_view, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // The first pair gets ? and later pairs get &, so the result is empty when no pairs are
        // given.
        out += out.empty() ? '?' : '&';
        out += encodeQueryPart(key);
        out += '=';
        out += encodeQueryPart(value);
    }
    return out;
}

// A day text of the database's own form (2024-03-07) as a local date at midnight.
util::LocalTime dateOf(std::string_view day) {
    util::LocalTime t{};
    // from_chars must consume the whole field, so a month text of "0x" is refused rather than read
    // as 0.
    const auto field = [&](std::size_t pos, std::size_t len, int& out) {
        const auto [end, ec] = std::from_chars(day.data() + pos, day.data() + pos + len, out);
        if (ec != std::errc() || end != day.data() + pos + len) {
            throw AnswerError("not a day text: '" + std::string(day) + "'");
        }
    };
    // The length and dash check runs first, so every field read stays inside the text.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
        throw AnswerError("not a day text: '" + std::string(day) + "'");
    }
    field(0, 4, t.year);
    field(5, 2, t.month);
    field(8, 2, t.day);
    return t;
}

util::LocalTime todayDate() {
    util::LocalTime t = util::toLocal(util::now());
    // Clears the time of day and keeps the local date, so the result is today at midnight.
    t.hour = t.minute = t.second = t.micros = 0;
    return t;
}

std::optional<double> element(const Json& list, std::size_t i, std::string_view name) {
    // A list shorter than time, or a null entry, means no value for that day. Any other non-number
    // is an error.
    if (i >= list.size() || list[i].is_null()) return std::nullopt;
    return asNumber(list[i], "an element of \"" + std::string(name) + "\"");
}

const Json& listOrEmpty(const Json& daily, std::string_view name) {
    static const Json kEmpty = Json::array();
    const Json& value = memberOrNull(daily, name);
    // A missing or null series reads as an empty list, so every lookup into it gives no value.
    if (value.is_null()) return kEmpty;
    if (!value.is_array()) throw AnswerError("\"" + std::string(name) + "\" is not a list");
    return value;
}

// Built outside the coroutine: g++ 12 cannot keep an initializer list in a coroutine frame.
net::HttpHeaders noaaHeaders(const std::string& contactEmail) {
    return {{"User-Agent", "(Quillaby server, " + contactEmail + ")"},
            {"Accept", "application/geo+json"}};
}

}  // namespace

std::string fixedFourDecimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return buffer;
}

std::string shortestReal(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // to_chars gives the shortest text that reads back exactly. For example, 40.7128 stays
    // "40.7128", while 40.0 prints as "40" and gets ".0" appended. NaN and infinities are left as
    // printed, and a failed conversion gives an empty text.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

WeatherService::WeatherService(db::AsyncDatabase& database, net::HttpClient& client,
                               WeatherConfig config, Console console)
    : _database(database), _client(client), _config(std::move(config)), _console(console) {}

void WeatherService::_reportError(std::string line) {
    writeLine(_console.err, line);
    _health.lastError = std::move(line);
    _health.lastErrorAt = util::localTimeText(util::now());
}

void WeatherService::_recordSuccess() {
    _health.lastSuccessAt = util::localTimeText(util::now());
}

util::TimePoint WeatherService::_parse(std::string_view day) {
    return util::fromLocal(dateOf(day));
}

util::TimePoint WeatherService::_today() {
    return util::fromLocal(todayDate());
}

double WeatherService::parseWindSpeed(std::string_view text) {
    const auto first =
        std::find_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    double speed = 0;
    // Only the first run of digits is read, so "10 to 15 mph" gives 10 and a text without digits
    // gives 0. Signs and fractions are not read.
    for (auto it = first; it != text.end() && *it >= '0' && *it <= '9'; ++it) {
        speed = speed * 10 + (*it - '0');
    }
    return speed;
}

std::int64_t WeatherService::parseHumidity(const Json& value) {
    // The humidity may be a bare number or an object whose "value" member holds the number. A null
    // in either form gives 0.
    const Json& number = value.is_object() ? memberOrNull(value, "value") : value;
    if (number.is_null()) return 0;
    const double humidity = asNumber(number, "\"relativeHumidity\"");
    // Outside this range the conversion has no meaning (and no defined result).
    if (!(std::fabs(humidity) < 9.2e18)) throw AnswerError("\"relativeHumidity\" is out of range");
    // The conversion truncates toward zero, so 64.9 becomes 64.
    return static_cast<std::int64_t>(humidity);
}

awaitable<std::optional<CurrentConditions>> WeatherService::_fetchNoaa(double lat, double lng) {
    const net::HttpHeaders headers = noaaHeaders(_config.contactEmail);
    const std::string pointUrl =
        _config.noaaUrl + "/points/" + fixedFourDecimals(lat) + "," + fixedFourDecimals(lng);
    const net::HttpResponse point = co_await _client.get(pointUrl, headers, _config.noaaLimit);
    if (point.status != 200) {
        // Only busy or broken answers are raised, and the caller's catch reports them. Any other
        // non-200 status means no conditions for this place.
        if (worthReporting(point.status)) throw AnswerError(statusError(point, pointUrl));
        co_return std::nullopt;
    }
    const Json pointAnswer = parseObject(point.body);
    const Json& forecastUrl = memberOrNull(object(pointAnswer, "properties"), "forecast");
    // A point without a forecast address gives no conditions and no report.
    if (forecastUrl.is_null()) co_return std::nullopt;
    if (!forecastUrl.is_string()) throw AnswerError("\"forecast\" is not a text");
    const std::string url = forecastUrl.get<std::string>();
    // The answer names the next address; it is followed only to the NOAA service configured
    // here, which is also the only host our contact address is meant for.
    const net::Url next = net::Url::parse(url);
    const net::Url base = net::Url::parse(_config.noaaUrl);
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // The scheme, the host (compared without case) and the port must all match the configured
    // base.
    if (next.tls != base.tls || lower(next.host) != lower(base.host) || next.port != base.port) {
        throw AnswerError("\"forecast\" leads to another host (" + next.host + ":" + next.port +
                          "); not followed");
    }

    const net::HttpResponse forecast = co_await _client.get(url, headers, _config.noaaLimit);
    if (forecast.status != 200) {
        if (worthReporting(forecast.status)) throw AnswerError(statusError(forecast, url));
        co_return std::nullopt;
    }
    const Json answer = parseObject(forecast.body);
    const Json& properties = object(answer, "properties");
    const auto periods = properties.find("periods");
    if (periods == properties.end()) throw AnswerError("\"periods\" is missing");
    if (!periods->is_array()) throw AnswerError("\"periods\" is not a list");
    // An empty period list gives no conditions. When periods exist, only the first one is used.
    if (periods->empty()) co_return std::nullopt;
    const Json& period = periods->front();
    if (!period.is_object()) throw AnswerError("a forecast period is not a JSON object");

    const Json& wind = memberOrNull(period, "windSpeed");
    if (!wind.is_null() && !wind.is_string()) throw AnswerError("\"windSpeed\" is not a text");
    // Brace initialization evaluates left to right. The temperature is required and range-checked,
    // the condition may be empty, missing humidity gives 0, and missing wind reads as "0 mph",
    // which is 0.
    co_return CurrentConditions{
        plausibleTemperature(number(period, "temperature"), "temperature"),
        optionalText(period, "shortForecast"),
        parseHumidity(memberOrNull(period, "relativeHumidity")),
        parseWindSpeed(wind.is_null() ? std::string("0 mph") : wind.get<std::string>())};
}

awaitable<bool> WeatherService::fetchCurrentWeather(std::int64_t addressId, double lat,
                                                    double lng) {
    try {
        const std::optional<CurrentConditions> now = co_await _fetchNoaa(lat, lng);
        // Having no conditions is not an error, so nothing is written or reported.
        if (!now) co_return false;
        // Named before the co_await: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto insert = [addressId, c = *now](db::ServerDatabase& d) {
            d.insertWeather(addressId, c.tempF, c.condition, c.humidity, c.windMph);
        };
        co_await _database.write(std::move(insert));
        // Success is recorded only after the write completes, so a failed write is reported
        // instead of counted.
        _recordSuccess();
        co_return true;
    } catch (const std::exception& e) {
        // Network, answer and storage failures all land here, and a stop is dropped silently.
        if (!isStop(e)) _reportError(std::string("[weather] Current fetch error: ") + e.what());
    }
    co_return false;
}

std::string WeatherService::forecastUrl(double lat, double lng, std::int64_t pastDays) const {
    // Temperatures are asked in Fahrenheit so that plausibleTemperature's range applies.
    // forecast_days 1 adds only today to the requested past days.
    return _config.openMeteoUrl + "/v1/forecast" +
           query({{"latitude", shortestReal(lat)},
                  {"longitude", shortestReal(lng)},
                  {"daily", std::string(kDailyFields)},
                  {"temperature_unit", "fahrenheit"},
                  {"timezone", "auto"},
                  {"past_days", std::to_string(pastDays)},
                  {"forecast_days", "1"}});
}

std::string WeatherService::archiveUrl(double lat, double lng, std::string_view startDay,
                                       std::string_view endDay) const {
    // The archive takes an explicit range of days instead of a count of past days.
    return _config.openMeteoArchiveUrl + "/v1/archive" +
           query({{"latitude", shortestReal(lat)},
                  {"longitude", shortestReal(lng)},
                  {"start_date", std::string(startDay)},
                  {"end_date", std::string(endDay)},
                  {"daily", std::string(kDailyFields)},
                  {"temperature_unit", "fahrenheit"},
                  {"timezone", "auto"}});
}

awaitable<int> WeatherService::_fetchOpenMeteo(std::int64_t addressId,
                                               std::vector<std::string> wantedDays,
                                               std::string source, std::string url) {
    try {
        const net::HttpResponse response = co_await _client.get(url, {}, _config.openMeteoLimit);
        if (response.status != 200) {
            if (worthReporting(response.status)) throw AnswerError(statusError(response, url));
            co_return 0;
        }
        const Json answer = parseObject(response.body);
        const Json& daily = memberOrNull(answer, "daily");
        if (daily.is_null()) co_return 0;
        if (!daily.is_object()) throw AnswerError("\"daily\" is not a JSON object");
        const Json& time = listOrEmpty(daily, "time");
        const Json& max = listOrEmpty(daily, "temperature_2m_max");
        const Json& min = listOrEmpty(daily, "temperature_2m_min");
        const Json& mean = listOrEmpty(daily, "temperature_2m_mean");

        // Answered days that are not in this set are skipped, so an answer covering more days than
        // wanted writes only the wanted ones.
        const std::set<std::string, std::less<>> wanted(wantedDays.begin(), wantedDays.end());
        int count = 0;
        // The series are matched to time by index.
        for (std::size_t i = 0; i < time.size(); ++i) {
            if (!time[i].is_string()) throw AnswerError("an element of \"time\" is not a text");
            std::string day = time[i].get<std::string>();
            if (!wanted.contains(day)) continue;
            const auto maxF = element(max, i, "temperature_2m_max");
            const auto minF = element(min, i, "temperature_2m_min");
            const auto meanF = element(mean, i, "temperature_2m_mean");
            for (const auto& value : {maxF, minF, meanF}) {
                // Every present value is checked before anything for that day is written. A single
                // implausible value ends the whole call through the catch below, which then
                // returns 0. Days already written stay written.
                if (value) plausibleTemperature(*value, "temperature for " + day);
            }
            // A day with all three values missing is skipped without a write.
            if (!maxF && !minF && !meanF) continue;
            // day can be moved into the lambda because nothing reads it after this point.
            auto upsert = [addressId, day = std::move(day), meanF, maxF, minF,
                           source](db::ServerDatabase& d) {
                d.upsertDailyWeather(addressId, day, meanF, maxF, minF, source);
            };
            co_await _database.write(std::move(upsert));
            _recordSuccess();
            ++count;
        }
        co_return count;
    } catch (const std::exception& e) {
        if (!isStop(e)) _reportError(std::string("[weather] Open-Meteo error: ") + e.what());
    }
    co_return 0;
}

awaitable<bool> WeatherService::fetchYesterdayTemps(std::int64_t addressId, double lat,
                                                    double lng) {
    // Yesterday comes from date arithmetic on today's local date. With past_days 1 the answer
    // covers yesterday and today, and only yesterday is wanted.
    std::vector<std::string> wanted(1, util::dayText(util::addDays(todayDate(), -1)));
    const int written = co_await _fetchOpenMeteo(
        addressId, std::move(wanted), std::string(kForecastSource), forecastUrl(lat, lng, 1));
    co_return written > 0;
}

awaitable<int> WeatherService::backfillDailyTemps(std::int64_t addressId, double lat, double lng) {
    // Dates, not 24-hour steps: across a daylight-saving change a fixed step from midnight
    // lands on the wrong date.
    const util::LocalTime today = todayDate();
    const util::TimePoint end = util::fromLocal(util::addDays(today, -1));
    const util::TimePoint start = util::fromLocal(util::addDays(today, -kBackfillDays));
    const std::vector<std::string> missing =
        co_await _database.read([addressId, start, end](db::ServerDatabase& d) {
            return d.missingDailyWeatherDays(addressId, start, end);
        });
    // When no days are missing, no request is made.
    if (missing.empty()) co_return 0;

    const std::int64_t todayNumber = util::dayNumber(today);
    // For example, with today as day number 1000, days 908 onward go to the forecast and days 907
    // and older go to the archive.
    const std::int64_t cutoff = todayNumber - kForecastPastDays;
    std::vector<std::string> recent;
    std::vector<std::string> old;
    for (const std::string& day : missing) {
        (util::dayNumber(dateOf(day)) >= cutoff ? recent : old).push_back(day);
    }

    int count = 0;
    if (!recent.empty()) {
        // Day texts in this form sort as dates, so the smallest text is the oldest day.
        const std::string& oldest = *std::min_element(recent.begin(), recent.end());
        const std::int64_t pastDays = std::clamp<std::int64_t>(
            todayNumber - util::dayNumber(dateOf(oldest)), 1, kForecastPastDays);
        const std::string url = forecastUrl(lat, lng, pastDays);
        count += co_await _fetchOpenMeteo(addressId, std::move(recent),
                                          std::string(kForecastSource), url);
    }
    if (old.empty()) co_return count;
    // After sorting, the first and last days bound the archive request. Days in that range that
    // are not missing are answered too, but the wanted set skips them.
    std::sort(old.begin(), old.end());
    const std::string url = archiveUrl(lat, lng, old.front(), old.back());
    // Each fetch reports its own failure and adds 0, so the total counts only days that were
    // written.
    count += co_await _fetchOpenMeteo(addressId, std::move(old), std::string(kArchiveSource), url);
    co_return count;
}

}  // namespace quillaby::weather
