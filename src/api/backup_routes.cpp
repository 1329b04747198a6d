/*
 * Serves the backup settings, an on-demand backup and the download of a gzipped copy of the
 * database. Without a backups object, settings still answers with default values, and the other
 * routes answer 404. Errors from the backup layer become error answers here: a refused choice
 * gives 409 when the environment set it and 400 otherwise. A failed backup gives 409, and a
 * download that cannot start gives 503. The download goes out in pieces: the first piece is the
 * answer's body and the rest is pulled through DownloadTail.
 */
#include "api/backup_routes.h"

#include "db/async/async_database.h"
#include "db/async/backups.h"
#include "db/server_database.h"
#include "util/time.h"

namespace quillaby::api {
namespace {

constexpr std::string_view kGzipContentType = "application/gzip";
// A copy of years of readings goes to a phone through the tunnel at a few hundred kB/s.
constexpr auto kDownloadTimeLimit = std::chrono::hours(2);

Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Owns the download, so the copy stays alive for as long as the answer still has pieces to send.
class DownloadTail : public AnswerTail {
  public:
    explicit DownloadTail(std::unique_ptr<db::BackupDownload> download)
        : _download(std::move(download)) {}

    awaitable<Piece> next() override {
        auto [text, last] = co_await _download->next();
        co_return Piece{std::move(text), last};
    }

  private:
    std::unique_ptr<db::BackupDownload> _download;
};

Answer notOffered() {
    return error(404, "this server keeps no backups");
}

}  // namespace

awaitable<Answer> BackupRoutes::_settingsAnswer() {
    // Without backups (an API on its own, in tests) the page shows them off.
    db::BackupPlan plan;
    db::BackupStatus status;
    if (_backups) {
        plan = co_await _backups->plan();
        status = _backups->status();
    }
    Json j = Json::object();
    j["dir"] = textOrNull(plan.dir);
    j["keep"] = plan.keep;
    j["dir_from_env"] = plan.dirFromEnvironment;
    j["keep_from_env"] = plan.keepFromEnvironment;
    j["same_filesystem"] = plan.sameFileSystem;
    // A next time is given only when a folder is chosen.
    j["next"] =
        plan.dir && _backups ? Json(util::localTimeText(_backups->nextDue())) : Json(nullptr);
    j["last"] = textOrNull(status.last);
    j["last_bytes"] = status.lastBytes ? Json(*status.lastBytes) : Json(nullptr);
    j["last_error"] = textOrNull(status.lastError);
    co_return json(j);
}

awaitable<Answer> BackupRoutes::settings(const Request&, const Target&) {
    co_return co_await _settingsAnswer();
}

awaitable<Answer> BackupRoutes::putSettings(const Request& request, const Target&) {
    if (!_backups) co_return notOffered();
    // Parsed without exceptions: text that is not JSON comes back as a discarded value and is
    // answered 400 here.
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        co_return error(400, "the body must be a JSON object");
    std::optional<std::string> dir;
    std::optional<std::int64_t> keep;
    for (const auto& [key, value] : body.items()) {
        if (key == "dir") {
            if (value.is_null()) {
                // A null dir reaches choose() as an empty string, while an absent key reaches it
                // as no value.
                dir = "";
            } else if (value.is_string()) {
                dir = value.get<std::string>();
            } else {
                co_return error(400, "'dir' must be a folder's full path, or null");
            }
        } else if (key == "keep") {
            // A number with a fraction, such as 3.5, is refused here; any range check is left to
            // choose().
            if (!value.is_number_integer()) co_return error(400, "'keep' must be a whole number");
            keep = value.get<std::int64_t>();
        } else {
            co_return error(400, "unknown key '" + key + "'");
        }
    }
    std::optional<Answer> refused;
    try {
        co_await _backups->choose(std::move(dir), keep);
    } catch (const db::BackupChoiceError& e) {
        refused = error(e.byEnvironment() ? 409 : 400, e.what());
    }
    // On success the answer is the fresh settings, not an empty 204.
    if (refused) co_return std::move(*refused);
    co_return co_await _settingsAnswer();
}

awaitable<Answer> BackupRoutes::backupNow(const Request&, const Target&) {
    if (!_backups) co_return notOffered();
    std::optional<std::string> failure;
    try {
        co_await _backups->backupNow();
    } catch (const db::BackupError& e) {
        failure = e.what();
    }
    // The failure is the owner's to read on the page; the console has it too.
    if (failure) co_return error(409, *failure);
    co_return co_await _settingsAnswer();
}

awaitable<Answer> BackupRoutes::download(const Request& request, const Target&) {
    if (!_backups) co_return notOffered();
    auto read = [](db::ServerDatabase& d) { return d.ensureHostId(); };
    // The host id names the file, for example quillaby-<host id>-<day>.db.gz.
    const std::string hostId = co_await _db.read(std::move(read));
    Answer answer{200, {}, kGzipContentType};
    answer.compressed = true;
    answer.timeLimit = kDownloadTimeLimit;
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"quillaby-" + hostId +
                                                           "-" + util::dayText(util::now()) +
                                                           ".db.gz\"");
    answer.headers.emplace_back("Cache-Control", "no-store");
    // A HEAD request learns the name without a copy being made.
    if (request.method == "HEAD") co_return answer;
    std::unique_ptr<db::BackupDownload> download;
    std::optional<std::string> failure;
    try {
        download = co_await _backups->download();
    } catch (const db::BackupError& e) {
        failure = e.what();
    }
    if (failure) co_return error(503, *failure);
    // The first piece is read now and becomes the body. An exception from it reaches answer() as a
    // 500. A tail is attached only when more pieces follow.
    auto [first, last] = co_await download->next();
    answer.body = std::move(first);
    if (!last) answer.rest = std::make_unique<DownloadTail>(std::move(download));
    co_return answer;
}

}  // namespace quillaby::api
