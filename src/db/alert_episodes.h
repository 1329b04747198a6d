#pragma once
// The alerts' episodes as stored in `alert_episodes`: a meter (none for the radio's and the
// storage's), the kind's name, when raised and cleared, and the message.
// Thread safety: as ServerDatabase (the database thread that owns it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/server_database.h"

namespace quillaby::db {

struct AlertEpisode {
    std::int64_t id = 0;
    std::optional<std::int64_t> meterId;
    std::optional<std::int64_t> ertId;  // of the meter, when it has one
    std::string kind;
    std::string raised;  // local time text
    std::string message;
};
// The episodes not cleared, oldest first.
std::vector<AlertEpisode> openAlertEpisodes(ServerDatabase& db);

struct EpisodeStart {
    std::optional<std::int64_t> meterId;
    std::string kind;
    std::string raised;
    std::optional<std::string> cleared;  // it ended before it could be stored
    std::string message;
};
struct EpisodeEnd {
    std::int64_t id = 0;
    std::string cleared;
};
// Ends and then starts the episodes, in one transaction.
void writeAlertEpisodes(ServerDatabase& db, const std::vector<EpisodeEnd>& ends,
                        const std::vector<EpisodeStart>& starts);

}  // namespace quillaby::db
