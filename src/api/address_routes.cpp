/*
 * Serves the owner's address records and this server's own place. Each handler reads the id from
 * the path where one is needed, hands a read or write job to the database, whose jobs run on the
 * database's threads, and awaits it. It turns an empty result into 404 and the stored record into
 * JSON through addressJson. Creating and patching go through applyAddress, which checks every
 * field. After a write, addressChanged is called only when the stored record has coordinates.
 * location asks the locate hook and answers 503 when no place comes back.
 */
#include "api/address_routes.h"

#include <optional>
#include <string>

#include "api/request_body.h"
#include "db/async/async_database.h"
#include "db/owner_store.h"
#include "util/integer.h"

namespace quillaby::api {
namespace {

// Bound for street, city, state and zip, each of which may also be empty; the label has its own
// bound, kMaxNameLength.
constexpr std::size_t kMaxFieldLength = 128;

const std::initializer_list<std::string_view> kAddressKeys = {"label", "street", "city", "state",
                                                              "zip",   "lat",    "lng"};

// An absent coordinate is written as JSON null, so the "lat" and "lng" keys are always present in
// an answer.
Json optionalReal(const std::optional<double>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Json is ordered_json, so the keys come out in the order they are set here.
Json addressJson(const db::AddressRecord& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["label"] = a.label;
    j["street"] = a.street;
    j["city"] = a.city;
    j["state"] = a.state;
    j["zip"] = a.zip;
    j["lat"] = optionalReal(a.lat);
    j["lng"] = optionalReal(a.lng);
    j["added_at"] = a.addedAt;
    return j;
}

// Applies the keys of an address body to a record; `creating` requires the label.
void applyAddress(const Json& body, db::AddressRecord& a, bool creating) {
    if (creating && !body.contains("label")) throw HttpError(400, "'label' is required");
    // Keys are applied in the body's order, and a key that matches none of the branches is passed
    // over. A bad value throws from textField or numberField before any later key is applied.
    for (const auto& [key, value] : body.items()) {
        if (key == "label") a.label = textField(value, key, 1, kMaxNameLength);
        if (key == "street") a.street = textField(value, key, 0, kMaxFieldLength);
        if (key == "city") a.city = textField(value, key, 0, kMaxFieldLength);
        if (key == "state") a.state = textField(value, key, 0, kMaxFieldLength);
        if (key == "zip") a.zip = textField(value, key, 0, kMaxFieldLength);
        if (key == "lat") a.lat = numberField(value, key, -90, 90);
        if (key == "lng") a.lng = numberField(value, key, -180, 180);
    }
    // Checked on the record after the keys are applied, not on the body alone. A patch of {"lat":
    // 41} to a record that already holds a longitude passes, but the same body on a record with
    // neither coordinate is refused.
    if (a.lat.has_value() != a.lng.has_value())
        throw HttpError(400, "'lat' and 'lng' must be given together (or both null)");
}

// segments[2] is the {} of /api/addresses/{}. Text that parseInteger rejects gives 400, not 404.
std::int64_t addressIdOf(const Target& target) {
    const auto id = util::parseInteger(target.segments[2]);
    if (!id) throw HttpError(400, "invalid address id");
    return *id;
}

// Returns the error rather than throwing it, so callers read `throw notFound(id)`.
HttpError notFound(std::int64_t id) {
    return HttpError(404, "no address with id " + std::to_string(id));
}

}  // namespace

AddressRoutes::AddressRoutes(db::AsyncDatabase& database, const OwnerHooks& hooks)
    : _db(database), _hooks(hooks) {}

awaitable<Answer> AddressRoutes::list(const Request&, const Target&) {
    auto list = [](db::ServerDatabase& d) { return db::allAddresses(d); };
    const auto rows = co_await _db.read(std::move(list));
    Json out = Json::array();
    for (const auto& a : rows) out.push_back(addressJson(a));
    co_return json(out);
}

awaitable<Answer> AddressRoutes::create(const Request& request, const Target&) {
    const Json body = parseObject(request.body, kAddressKeys);
    db::AddressRecord address;
    applyAddress(body, address, true);
    // The record is inserted and read back in the same job, so the answer carries the id and
    // added_at as the database stored them. The dereference relies on the row that was just
    // inserted being found.
    auto insert = [address](db::ServerDatabase& d) {
        const auto id = db::insertAddressRecord(d, address);
        return *db::addressById(d, id);
    };
    const db::AddressRecord stored = co_await _db.write(std::move(insert));
    // The hook is called only for an address that has coordinates; an address without them, or a
    // missing hook, triggers nothing.
    if (stored.lat && _hooks.addressChanged) _hooks.addressChanged(stored.id);
    Answer answer = json(addressJson(stored));
    answer.status = 201;
    co_return answer;
}

awaitable<Answer> AddressRoutes::get(const Request&, const Target& target) {
    const std::int64_t id = addressIdOf(target);
    auto read = [id](db::ServerDatabase& d) { return db::addressById(d, id); };
    const auto address = co_await _db.read(std::move(read));
    if (!address) throw notFound(id);
    co_return json(addressJson(*address));
}

awaitable<Answer> AddressRoutes::patch(const Request& request, const Target& target) {
    const std::int64_t id = addressIdOf(target);
    const Json body = parseObject(request.body, kAddressKeys);
    // Checked against the stored record, in the transaction that writes it.
    auto change = [body, id](db::ServerDatabase& d) {
        return db::changeAddress(
            d, id, [&body](db::AddressRecord& address) { applyAddress(body, address, false); });
    };
    // The callback in changeAddress applies the body to the stored record. That is why the lat/lng
    // pairing rule sees the merged values, not just the keys in the body.
    const auto address = co_await _db.write(std::move(change));
    if (!address) throw notFound(id);
    if (address->lat && _hooks.addressChanged) _hooks.addressChanged(address->id);
    co_return json(addressJson(*address));
}

awaitable<Answer> AddressRoutes::remove(const Request&, const Target& target) {
    const std::int64_t id = addressIdOf(target);
    auto remove = [id](db::ServerDatabase& d) { return db::deleteAddress(d, id); };
    // A false result from deleteAddress means no row had that id.
    if (!co_await _db.write(std::move(remove))) throw notFound(id);
    co_return noContent();
}

awaitable<Answer> AddressRoutes::location(const Request&, const Target&) {
    std::optional<Place> place;
    // With no locate hook, place stays empty and the request is answered 503.
    if (_hooks.locate) place = co_await _hooks.locate();
    if (!place)
        throw HttpError(
            503, "this server's location is not known (IP geolocation failed or weather is off)");
    Json j = Json::object();
    j["city"] = place->city;
    j["state"] = place->state;
    j["lat"] = place->lat;
    j["lng"] = place->lng;
    co_return json(j);
}

}  // namespace quillaby::api
