#include "api/long_lists.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "db/async/async_database.h"
#include "db/server_database.h"

namespace quillaby::api {
namespace {

// Where a long list goes on: the piece that ends there and the key of its last record.
// `first` until the piece that opens the list has been written.
struct ReadingCursor {
    std::int64_t meterId = 0;
    std::optional<db::ReadingKey> after;
    std::int64_t remaining = 0;  // readings the request may still get
    bool first = true;
};

struct MeterCursor {
    std::optional<db::MeterKey> after;
    bool first = true;
};

// Opens the list in its first piece, goes on after the previous piece's records otherwise,
// and closes it in the piece that has no records after it. One record more than the piece
// takes is read to tell whether the list goes on, so that a list of exactly one piece is
// answered whole.
AnswerTail::Piece nextPiece(db::ServerDatabase& db, ReadingCursor& cursor) {
    const std::int64_t wanted = std::min(cursor.remaining, kReadingsPerPiece);
    auto rows = db.readingsAfter(cursor.meterId, cursor.after,
                                 cursor.remaining > wanted ? wanted + 1 : wanted);
    const bool more = static_cast<std::int64_t>(rows.size()) > wanted;
    if (more) rows.pop_back();
    JsonWriter out;
    out.reserve(rows.size() * 80 + 2);
    if (cursor.first)
        out.beginArray();
    else
        out.continueList();
    for (const db::ReadingRow& row : rows) {
        const db::ReadingRecord& r = row.reading;
        out.beginObject()
            .field("consumption", r.consumption)
            .field("timestamp", r.timestamp)
            .field("protocol", r.protocol)
            .endObject();
    }
    if (!more) out.endArray();
    cursor.first = false;
    cursor.remaining -= static_cast<std::int64_t>(rows.size());
    if (!rows.empty()) cursor.after = std::move(rows.back().key);
    return {out.take(), !more};
}

AnswerTail::Piece nextPiece(db::ServerDatabase& db, MeterCursor& cursor) {
    auto meters = db.visibleMetersAfter(cursor.after, kMetersPerPiece + 1);
    const bool more = static_cast<std::int64_t>(meters.size()) > kMetersPerPiece;
    if (more) meters.pop_back();
    JsonWriter out;
    out.reserve(meters.size() * 192 + 2);
    if (cursor.first)
        out.beginArray();
    else
        out.continueList();
    for (const auto& m : meters) {
        out.beginObject()
            .field("id", m.id)
            .field("ert_id", m.ertId)
            .field("name", m.name)
            .field("kind", m.kind)
            .field("protocol", m.protocol)
            .field("address_id", m.addressId)
            .field("address", nullptr)
            .field("added_at", m.addedAt)
            .field("unit_cost", nullptr)
            .endObject();
    }
    if (!more) out.endArray();
    cursor.first = false;
    if (!meters.empty()) cursor.after = db::MeterKey{meters.back().addedAt, meters.back().id};
    return {out.take(), !more};
}

// The pieces after the first, each read by a job of its own from where the last one ended.
template <typename Cursor>
class ListTail : public AnswerTail {
  public:
    ListTail(db::AsyncDatabase& database, Cursor cursor)
        : _db(database), _cursor(std::move(cursor)) {}

    awaitable<Piece> next() override {
        auto job = [cursor = _cursor](db::ServerDatabase& d) mutable {
            Piece piece = nextPiece(d, cursor);
            return std::pair(std::move(piece), std::move(cursor));
        };
        auto [piece, cursor] = co_await _db.read(std::move(job));
        _cursor = std::move(cursor);
        co_return std::move(piece);
    }

  private:
    db::AsyncDatabase& _db;
    Cursor _cursor;
};

// The first piece, read in the route's own job, and the way to the rest.
template <typename Cursor>
Answer listAnswer(db::ServerDatabase& db, db::AsyncDatabase& async, Cursor cursor) {
    AnswerTail::Piece first = nextPiece(db, cursor);
    Answer answer{200, std::move(first.text)};
    if (!first.last) answer.rest = std::make_unique<ListTail<Cursor>>(async, std::move(cursor));
    return answer;
}

}  // namespace

Answer readingsAnswer(db::ServerDatabase& db, db::AsyncDatabase& async, std::int64_t meterId,
                      std::int64_t limit) {
    return listAnswer(db, async, ReadingCursor{meterId, std::nullopt, limit, true});
}

Answer metersAnswer(db::ServerDatabase& db, db::AsyncDatabase& async) {
    return listAnswer(db, async, MeterCursor{});
}

}  // namespace quillaby::api
