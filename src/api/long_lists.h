#pragma once
// The long lists (a meter's readings, the meters), answered in pieces: the first piece read in
// the route's own database job, each later one by a job of its own from where the last one
// ended (AnswerTail). A list that fits in one piece is answered whole.
// Thread safety: the answer functions run on a database thread (the route's job); the tail
// they leave is used on the event loop.
#include <cstdint>

#include "api/answer.h"

namespace quillaby::db {
class AsyncDatabase;
class ServerDatabase;
}  // namespace quillaby::db

namespace quillaby::api {

// Records per piece of a long list, for pieces of about 48 KiB: a reading is written in
// about 80 bytes, a meter in about 190.
inline constexpr std::int64_t kReadingsPerPiece = 600;
inline constexpr std::int64_t kMetersPerPiece = 256;

// The newest `limit` readings of the meter, newest first. `async` reads the later pieces.
Answer readingsAnswer(db::ServerDatabase& db, db::AsyncDatabase& async, std::int64_t meterId,
                      std::int64_t limit);
// The meters the owner has not hidden, oldest registration first.
Answer metersAnswer(db::ServerDatabase& db, db::AsyncDatabase& async);

}  // namespace quillaby::api
