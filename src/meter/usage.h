#pragma once
// How a meter's readings become usage, independent of storage.
//
// Readings are taken in time order. The step from one reading to the next is the counter's
// increase; a fall of more than half the counter's range is a wrap (the counter's range is
// added back), any other fall is a reset (it counts nothing; the new value is the new
// baseline). A reading that does not fit between two neighbours that agree with each other
// is a glitch and is left out. Each step is spread evenly over the time between its two
// readings, so that the usage of any span of time is the sum of the parts falling inside it.
//
// Times are the stored local time texts read as a plain calendar clock, in microseconds;
// hours are the hours of that clock, as the hour keys of the dashboard are.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillaby::meter::usage {

inline constexpr std::int64_t kHour = 3'600'000'000;

struct Point {
    std::int64_t at;     // microseconds of the local clock, see parseTime()
    std::int64_t value;  // the counter
};

// "YYYY-MM-DDTHH:MM:SS.ffffff" (or with a shorter fraction, none, or no seconds): the clock
// reading in microseconds since 1970-01-01T00:00. None for any other text: such texts (typed
// by hand, with a space for the T) do not sort in time order among the stored ones, so the
// readings that carry them stay out of the usage figures.
std::optional<std::int64_t> parseTime(std::string_view text);
std::int64_t hourStart(std::int64_t at);
// "YYYY-MM-DDTHH:00:00", the hour key.
std::string hourKey(std::int64_t at);
// "YYYY-MM-DD"
std::string dayKey(std::int64_t at);
// "YYYY-MM-DDTHH:MM:SS" without a fraction; sorts before every stored text of that instant.
std::string timeText(std::int64_t at);
// 0 for Sunday.
int weekday(std::int64_t at);
int hourOfDay(std::int64_t at);

// The step from one counter value to the next; none for a reset.
std::optional<std::int64_t> step(std::int64_t from, std::int64_t to, int bits);

enum class Judgement : std::uint8_t { counted, ignored, unknown };

// Judges each point by its neighbours. The first point has no previous neighbour: it is
// counted when it is the meter's first reading (`startsHistory`), else unknown. The last is
// counted when it is the newest reading (`endsHistory`: it is provisionally taken as it is
// until the next one arrives), else unknown.
std::vector<Judgement> judge(const std::vector<Point>& points, int bits, bool startsHistory,
                             bool endsHistory);

// Hands the parts inside [from, to) of the steps between counted points to add(hour start,
// part). Returns false, adding nothing, when the points do not reach far enough on either
// side to know every step that touches the span (a counted point at or before `from`, unless
// the points start the history; one at or after `to`, unless they end it).
bool spread(const std::vector<Point>& points, const std::vector<Judgement>& judgements, int bits,
            std::int64_t from, std::int64_t to,
            const std::function<void(std::int64_t, double)>& add);

}  // namespace quillaby::meter::usage
