#include "api/settings_routes.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/read_route.h"
#include "api/real_number.h"
#include "api/request_body.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "db/server_database.h"
#include "db/tariffs.h"
#include "meter/meter.h"

namespace quillaby::api {
namespace {

constexpr std::size_t kMaxCurrencyLength = 8;

Answer unitCostsAnswer(db::ServerDatabase& db) {
    JsonWriter out;
    out.beginObject();
    for (const char* kind : {"electric", "gas", "water"}) {
        const std::string key = std::string("unit_cost_") + kind;
        out.key(kind).value(storedUnitCost(key, db.getSetting(key)));
    }
    out.key("currency").value(db.getSetting(db::kCurrencyKey));
    out.endObject();
    return json(out);
}

}  // namespace

SettingsRoutes::SettingsRoutes(db::AsyncDatabase& database, const OwnerHooks& hooks)
    : _db(database), _hooks(hooks) {}

awaitable<Answer> SettingsRoutes::unitCosts(const Request&, const Target&) {
    auto route = [](db::ServerDatabase& d) { return unitCostsAnswer(d); };
    co_return co_await readRoute(_db, std::move(route));
}

awaitable<Answer> SettingsRoutes::putUnitCosts(const Request& request, const Target&) {
    const Json body = parseObject(request.body, {"electric", "gas", "water", "currency"});
    db::SettingChanges changes;
    std::map<std::string, std::optional<double>> costs;
    for (const auto& [key, value] : body.items()) {
        if (key == "currency") {
            if (value.is_null()) {
                changes.emplace_back(std::string(db::kCurrencyKey), std::nullopt);
            } else {
                changes.emplace_back(std::string(db::kCurrencyKey),
                                     textField(value, key, 1, kMaxCurrencyLength));
            }
            continue;
        }
        const auto cost = numberField(value, key, 0, 1e9);
        costs[key] = cost;
        changes.emplace_back("unit_cost_" + key,
                             cost ? std::optional(realText(*cost)) : std::nullopt);
    }
    // A kind with a tariff has its unit cost as the tariff's first period.
    auto store = [changes, costs](db::ServerDatabase& d) {
        db::storeUnitCosts(d, changes, costs);
        return unitCostsAnswer(d);
    };
    co_return co_await _db.write(std::move(store));
}

// The unit of each kind and the factor that turns its raw counter into that unit, from the
// one table the dashboard and MQTT use, so the page never retypes them.
awaitable<Answer> SettingsRoutes::units(const Request&, const Target&) {
    auto route = [](db::ServerDatabase& d) {
        const auto waterSetting = d.getSetting("mqtt_unit_water");
        const std::string waterUnit = waterSetting && !waterSetting->empty()
                                          ? *waterSetting
                                          : std::string(meter::kDefaultWaterUnit);
        JsonWriter out;
        out.beginObject();
        for (meter::MeterKind kind : {meter::MeterKind::electric, meter::MeterKind::gas,
                                      meter::MeterKind::water, meter::MeterKind::unknown}) {
            const meter::Units units = meter::unitsOf(kind, waterUnit);
            out.key(meter::kindName(kind))
                .beginObject()
                .field("unit", units.unit)
                .field("scale", units.scale)
                .endObject();
        }
        out.endObject();
        return json(out);
    };
    co_return co_await readRoute(_db, std::move(route));
}

awaitable<Answer> SettingsRoutes::netIdm(const Request&, const Target&) {
    auto read = [](db::ServerDatabase& d) { return d.getSetting(db::kNetIdmKey); };
    const auto setting = co_await _db.read(std::move(read));
    co_return json(Json(meter::parseMeterIdList(setting.value_or(""))));
}

awaitable<Answer> SettingsRoutes::putNetIdm(const Request& request, const Target&) {
    const Json body = parseJson(request.body);
    const std::string message =
        "the body must be a list of ERT ids (integers from 0 to 4294967295)";
    if (!body.is_array()) throw HttpError(400, message);
    std::set<std::int64_t> ids;
    for (const auto& item : body) {
        if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
            item.get<std::int64_t>() > 0xFFFFFFFFll)
            throw HttpError(400, message);
        ids.insert(item.get<std::int64_t>());
    }
    std::string stored;
    for (auto id : ids) stored += (stored.empty() ? "" : ",") + std::to_string(id);
    auto store = [stored](db::ServerDatabase& d) { d.setSetting(db::kNetIdmKey, stored); };
    co_await _db.write(std::move(store));
    if (_hooks.netIdmChanged) _hooks.netIdmChanged(ids);
    co_return json(Json(ids));
}

}  // namespace quillaby::api
