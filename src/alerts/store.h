#pragma once
// The alerts' place in the database: episodes in `alert_episodes` (meter, kind, raised,
// cleared; the radio's have no meter) and what the rules read of the household's meters.
// Thread safety: as the ServerDatabase given (one database thread).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alerts/evaluator.h"
#include "db/server_database.h"

namespace quillaby::alerts {

// The episodes not cleared, oldest first.
std::vector<Alert> standingAlerts(db::ServerDatabase& database);

// The household's meters with their figures for the rules at `now` (local clock).
std::vector<MeterSnapshot> householdMeters(db::ServerDatabase& database,
                                           const std::set<std::int64_t>& listed, std::int64_t now);

// Starts an episode per raised alert and ends one per cleared alert, at `nowText`, in one
// transaction; returns the alerts standing afterwards.
std::vector<Alert> storeChanges(db::ServerDatabase& database, const Changes& changes,
                                const std::string& nowText);

// An episode to store: a new one (episode 0) from `alert.since`, cleared at `cleared` when
// set (it ended before it could be stored); or a stored one that ended at `cleared`.
struct EpisodeWrite {
    Alert alert;
    std::optional<std::string> cleared;
};
// Stores them in one transaction; returns the alerts standing afterwards.
std::vector<Alert> storeEpisodes(db::ServerDatabase& database,
                                 const std::vector<EpisodeWrite>& writes);

}  // namespace quillaby::alerts
