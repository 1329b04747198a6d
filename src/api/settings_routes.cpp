/*
 * Serves the owner's settings: unit costs with currency, the unit and scale of each meter kind,
 * and the NetIDM list of ERT ids. Reads run through readRoute or _db.read. Writes run through
 * _db.write, and the unit-cost write's job builds its answer after storing, so the reply shows
 * what the database now holds. The NetIDM write calls the owner hook with the new set only after
 * the database write has finished.
 */
#include "api/settings_routes.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/read_route.h"
#include "api/request_body.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "db/server_database.h"
#include "db/settings.h"
#include "meter/meter.h"

namespace quillaby::api {
namespace {

// Upper length passed to textField for the currency text, whose lower bound is 1.
constexpr std::size_t kMaxCurrencyLength = 8;

// The kinds that carry a unit cost. Unknown is left out here, while the units route lists it.
constexpr meter::MeterKind kPricedKinds[] = {meter::MeterKind::electric, meter::MeterKind::gas,
                                             meter::MeterKind::water};

// Shared by GET and PUT: one key per priced kind holding its cost, plus "currency", all read back
// through db::Settings.
Answer unitCostsAnswer(db::ServerDatabase& db) {
    db::Settings settings(db);
    JsonWriter out;
    out.beginObject();
    for (const meter::MeterKind kind : kPricedKinds)
        out.key(meter::kindName(kind)).value(settings.unitCost(kind));
    out.key("currency").value(settings.currency());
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
    db::PriceChanges changes;
    for (const auto& [key, value] : body.items()) {
        if (key == "currency") {
            // A JSON null for currency gives an empty optional in the changes, not an empty text.
            changes.currency = value.is_null()
                                   ? std::nullopt
                                   : std::optional(textField(value, key, 1, kMaxCurrencyLength));
            continue;
        }
        // Each remaining key names a kind, and its cost must pass numberField with bounds 0 and
        // 1e9.
        changes.unitCosts.emplace_back(meter::kindFromName(key), numberField(value, key, 0, 1e9));
    }
    // The changes are captured by value, so the job holds its own copy and does not depend on this
    // coroutine's frame.
    auto store = [changes](db::ServerDatabase& d) {
        db::Settings(d).setPrices(changes);
        return unitCostsAnswer(d);
    };
    co_return co_await _db.write(std::move(store));
}

// The unit of each kind and the factor that turns its raw counter into that unit, from the
// one table the dashboard and MQTT use, so the page never retypes them.
awaitable<Answer> SettingsRoutes::units(const Request&, const Target&) {
    auto route = [](db::ServerDatabase& d) {
        const std::string waterUnit = db::Settings(d).waterUnit();
        JsonWriter out;
        out.beginObject();
        // Unknown is included, so the page gets a unit and scale even for meters of no known kind.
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
    auto read = [](db::ServerDatabase& d) { return db::Settings(d).netIdmMeters(); };
    co_return json(Json(co_await _db.read(std::move(read))));
}

awaitable<Answer> SettingsRoutes::putNetIdm(const Request& request, const Target&) {
    const Json body = parseJson(request.body);
    const std::string message =
        "the body must be a list of ERT ids (integers from 0 to 4294967295)";
    if (!body.is_array()) throw HttpError(400, message);
    // A set drops duplicates and orders the ids: a body of [5, 3, 5] stores and answers 3 and 5.
    std::set<std::int64_t> ids;
    for (const auto& item : body) {
        // Only integers from 0 to 0xFFFFFFFF pass. Values such as -1, 1.5 or "7" answer 400 with
        // the same message.
        if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
            item.get<std::int64_t>() > 0xFFFFFFFFll)
            throw HttpError(400, message);
        ids.insert(item.get<std::int64_t>());
    }
    auto store = [ids](db::ServerDatabase& d) { db::Settings(d).setNetIdmMeters(ids); };
    co_await _db.write(std::move(store));
    // An empty hook is skipped. When set, it sees only a list that has already been stored.
    if (_hooks.netIdmChanged) _hooks.netIdmChanged(ids);
    co_return json(Json(ids));
}

}  // namespace quillaby::api
