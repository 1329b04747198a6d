#pragma once
// The owner's backups: the folder and the number of copies kept (GET and PUT
// /api/settings/backup), "Back up now" (POST /api/backup/now) and the download of a fresh copy
// (GET /api/backup). Who may call them is checked before they are reached: the owner, signed
// in, and for the writes the owner's write rule.
// Thread safety: the event loop's.
#include "api/answer.h"
#include "api/url.h"

namespace quillaby::db {
class AsyncDatabase;
class Backups;
}  // namespace quillaby::db

namespace quillaby::api {

class BackupRoutes {
  public:
    // `backups` none: the server keeps no backups (tests of other routes); the routes say so.
    BackupRoutes(db::AsyncDatabase& database, db::Backups* backups)
        : _db(database), _backups(backups) {}

    awaitable<Answer> settings(const Request& request, const Target& target);
    awaitable<Answer> putSettings(const Request& request, const Target& target);
    awaitable<Answer> backupNow(const Request& request, const Target& target);
    awaitable<Answer> download(const Request& request, const Target& target);

  private:
    awaitable<Answer> _settingsAnswer();

    db::AsyncDatabase& _db;
    db::Backups* _backups;
};

}  // namespace quillaby::api
