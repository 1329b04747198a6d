/*
 * Serves the household settings. GET reads the stored values in a database read job and shapes one
 * entry per db::kHouseholdSettings item. PUT turns each field of a JSON object body into the text
 * to store, or into a clear. It writes all changes in one write job that also reads the settings
 * back, then calls the householdChanged hook. Validation happens in the helpers, which throw
 * HttpError 400 naming the key, and every field is checked before the write, so a body with one
 * bad field changes nothing. storedText dispatches on the setting name, and valueJson turns the
 * stored form back into JSON for GET.
 */
#include "api/household_routes.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "api/request_body.h"
#include "db/async/async_database.h"
#include "db/settings.h"
#include "meter/meter.h"

namespace quillaby::api {
namespace {

constexpr std::size_t kMaxUrlLength = 2048;
constexpr std::size_t kMaxLoginLength = 256;
// 24 × 366 = 8784 hours, a leap year's worth.
constexpr double kMaxSilentHours = 24 * 366;

// Only spaces and tabs are stripped. For example, " a\t" gives "a", and a blank text gives "".
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

bool hasSpaceOrControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // 0x20 and below covers the space and the control characters, and 0x7F is DEL. Bytes from
        // 0x80 up (UTF-8) pass.
        return u <= 0x20 || u == 0x7F;
    });
}

// "scheme://host[:port][/...]" with one of the schemes; `pathAllowed` for web addresses. The
// host and port are checked for form only: whether they answer shows when they are used.
std::string checkedUrl(const Json& value, std::string_view key,
                       std::initializer_list<std::string_view> schemes, bool pathAllowed) {
    // The length bounds apply before trimming.
    const std::string url = trimmed(textField(value, key, 1, kMaxUrlLength));
    std::string schemesText;
    std::optional<std::string_view> rest;
    // The error text lists every scheme. Within each list no scheme begins another, so at most one
    // of them matches.
    for (std::string_view scheme : schemes) {
        schemesText += (schemesText.empty() ? "" : " or ") + std::string(scheme);
        if (url.starts_with(scheme)) rest = std::string_view(url).substr(scheme.size());
    }
    if (!rest) throw HttpError(400, quotedKey(key) + " must begin with " + schemesText);
    if (hasSpaceOrControl(url))
        throw HttpError(400, quotedKey(key) + " must be an address without spaces");
    std::string_view authority = rest->substr(0, rest->find_first_of("/?#"));
    if (!pathAllowed && authority.size() != rest->size() && rest->substr(authority.size()) != "/")
        throw HttpError(400, quotedKey(key) + " takes only host and port after the scheme");
    if (!pathAllowed && authority.find('@') != std::string_view::npos)
        throw HttpError(
            400, quotedKey(key) + " takes no user or password: they have fields of their own");
    // For web addresses the user part is skipped up to the last '@', so that only the host and
    // port are checked.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host such as "[::1]:8883" gives host "::1" and port "8883". Unbracketed,
    // the last colon splits, so "h:" fails as an empty port.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            throw HttpError(400, quotedKey(key) + ": unclosed '[' in the host");
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':')
            throw HttpError(400, quotedKey(key) + ": text after the host");
        if (!port.empty()) port.remove_prefix(1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port.empty()) throw HttpError(400, quotedKey(key) + ": the port is empty");
    }
    if (host.empty()) throw HttpError(400, quotedKey(key) + ": the host is empty");
    if (!port.empty()) {
        int number = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        // The whole port must be consumed as a number from 1 to 65535. For example, "80x", "-1",
        // "0" and "70000" all fail.
        if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
            throw HttpError(400, quotedKey(key) + ": the port must be a number from 1 to 65535");
    }
    if (!pathAllowed && url.ends_with('/')) return url.substr(0, url.size() - 1);
    return url;
}

// A topic prefix is a plain topic: no wildcards, no slashes around it.
std::string checkedPrefix(const Json& value, std::string_view key) {
    // Slashes are stripped from both ends after trimming, so "/home/meters/" becomes
    // "home/meters"; inner slashes stay.
    std::string prefix = trimmed(textField(value, key, 1, 128));
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    while (!prefix.empty() && prefix.front() == '/') prefix.erase(prefix.begin());
    if (prefix.empty()) throw HttpError(400, quotedKey(key) + " must not be empty");
    if (prefix.find_first_of("+#") != std::string::npos)
        throw HttpError(400, quotedKey(key) + " may not contain '+' or '#'");
    return prefix;
}

// Stored as sorted, deduplicated text: [30, 12, 30] becomes "12,30". An empty list never gets
// here, because put treats it as a clear.
std::string checkedMeters(const Json& value, std::string_view key) {
    if (!value.is_array()) throw HttpError(400, quotedKey(key) + " must be a list of ERT ids");
    std::vector<std::int64_t> ids;
    for (const Json& item : value) {
        if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
            item.get<std::int64_t>() > 0xFFFF'FFFFLL)
            throw HttpError(400, quotedKey(key) + " must be a list of ERT ids");
        ids.push_back(item.get<std::int64_t>());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string text;
    for (std::int64_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

// An address for the User-Agent header of the weather requests: one line, no brackets.
std::string checkedEmail(const Json& value, std::string_view key) {
    const std::string email = trimmed(textField(value, key, 3, 254));
    const auto at = email.find('@');
    if (hasSpaceOrControl(email) || email.find_first_of("()<>,;\"\\") != std::string::npos ||
        at == std::string::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string::npos)
        throw HttpError(400, quotedKey(key) + " must be an e-mail address such as me@example.com");
    return email;
}

// The stored text of a setting from its value in the body.
std::string storedText(std::string_view name, const Json& value) {
    if (name == "water_unit") {
        // The unit must match exactly, untrimmed.
        const std::string unit = textField(value, name, 1, 8);
        for (std::string_view known : kWaterUnits) {
            if (unit == known) return unit;
        }
        throw HttpError(400, "'water_unit' must be one of gal, ft\u00b3, m\u00b3, L");
    }
    if (name == "mqtt_url") return checkedUrl(value, name, {"mqtt://", "mqtts://"}, false);
    if (name == "mqtt_user" || name == "mqtt_password")
        return textField(value, name, 1, kMaxLoginLength);
    if (name == "mqtt_prefix") return checkedPrefix(value, name);
    if (name == "mqtt_meters") return checkedMeters(value, name);
    if (name == "alert_url") return checkedUrl(value, name, {"http://", "https://"}, true);
    if (name == "alert_silent_hours") {
        // Zero passes the bounds check but is refused on the next line, so only hours above 0 and
        // up to 8784 are stored.
        const auto hours = numberField(value, name, 0, kMaxSilentHours);
        if (!hours || *hours <= 0)
            throw HttpError(400, "'alert_silent_hours' must be a number of hours above 0");
        return realText(*hours);
    }
    // Every name not matched above is checked as an e-mail address.
    return checkedEmail(value, name);  // contact_email
}

// For GET, the id text is turned back into a list, and the hours into a number. Hours text that
// does not parse whole is served as stored.
Json valueJson(std::string_view name, const std::optional<std::string>& stored) {
    if (!stored) return nullptr;
    if (name == "mqtt_meters") return Json(meter::parseMeterIdList(*stored));
    if (name == "alert_silent_hours") {
        double hours = 0;
        const auto [end, ec] =
            std::from_chars(stored->data(), stored->data() + stored->size(), hours);
        if (ec == std::errc() && end == stored->data() + stored->size()) return hours;
        return *stored;
    }
    return *stored;
}

// Secret settings report only whether a value is stored. "environment" is null when the setting
// has no variable or the hook is absent.
Json householdJson(const db::HouseholdValues& values, const OwnerHooks& hooks) {
    Json j = Json::object();
    for (const db::HouseholdSetting& s : db::kHouseholdSettings) {
        const auto found = values.find(s.name);
        const std::optional<std::string> stored =
            found == values.end() ? std::nullopt : std::optional(found->second);
        Json entry = Json::object();
        if (s.secret) {
            entry["set"] = stored.has_value();
        } else {
            entry["value"] = valueJson(s.name, stored);
        }
        const bool overridden =
            !s.variable.empty() && hooks.environmentSets && hooks.environmentSets(s.variable);
        entry["environment"] = overridden ? Json(std::string(s.variable)) : Json(nullptr);
        j[std::string(s.name)] = std::move(entry);
    }
    return j;
}

}  // namespace

// Only references are held: the database and the hooks must outlive the routes.
HouseholdRoutes::HouseholdRoutes(db::AsyncDatabase& database, const OwnerHooks& hooks)
    : _db(database), _hooks(hooks) {}

awaitable<Answer> HouseholdRoutes::get(const Request&, const Target&) {
    auto read = [](db::ServerDatabase& d) { return db::Settings(d).household(); };
    co_return json(householdJson(co_await _db.read(std::move(read)), _hooks));
}

awaitable<Answer> HouseholdRoutes::put(const Request& request, const Target&) {
    const Json body = parseJson(request.body);
    if (!body.is_object()) throw HttpError(400, "the body must be a JSON object");
    db::HouseholdChanges changes;
    for (const auto& [name, value] : body.items()) {
        const db::HouseholdSetting* setting = db::householdSetting(name);
        if (!setting) throw HttpError(400, "unknown setting " + quotedKey(name));
        // An empty text clears a setting as null does: a field emptied on the page.
        const bool clears = value.is_null() ||
                            (value.is_string() && trimmed(value.get<std::string>()).empty()) ||
                            (value.is_array() && value.empty());
        changes.emplace_back(std::string(setting->name),
                             clears ? std::nullopt : std::optional(storedText(name, value)));
    }
    // `changes` is captured by copy: the job runs on a database thread, and the local copy is
    // still read afterwards to decide on the hook.
    auto store = [changes](db::ServerDatabase& d) {
        db::Settings settings(d);
        settings.setHousehold(changes);
        return settings.household();
    };
    const db::HouseholdValues values = co_await _db.write(std::move(store));
    // The hook runs after the write has completed, and only when the body named at least one
    // setting. An empty object still reads the settings back and answers them.
    if (!changes.empty() && _hooks.householdChanged) _hooks.householdChanged();
    co_return json(householdJson(values, _hooks));
}

}  // namespace quillaby::api
