#pragma once
// "Which of the meters heard is mine?" answered from the number on the meter's display: the
// display always shows the reading, while the label carries the ERT id only on some models.
// Each meter's latest reading is scaled to its kind's unit, moved on by its recent rate of
// use to now, and compared with the display. Pure functions, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meter/meter.h"

namespace quillaby::meter {

// The digits as the display shows them: "012345.6", "12345", "12345,6".
struct DisplayNumber {
    double value = 0;
    int decimals = 0;       // digits after the point as typed
    int integerDigits = 0;  // digits before it, leading zeros counted
};
// None for anything but digits with at most one decimal point (or comma), 1 to 12 digits in
// all, blanks around them allowed.
std::optional<DisplayNumber> parseDisplay(std::string_view text);

// What is known of one meter for the comparison.
struct MatchInput {
    std::int64_t ertId = 0;
    MeterKind kind = MeterKind::unknown;
    std::int64_t lastConsumption = 0;  // raw counter of the latest reading
    double hoursSinceLast = 0;         // from the latest reading to now
    // Raw counter units per hour over the recent days; none when it cannot be told.
    std::optional<double> ratePerHour;
    // How strongly it is heard (median, dB): of two meters as close, the louder is more
    // likely the household's own.
    std::optional<float> signalDb;
};

struct MatchResult {
    std::int64_t ertId = 0;
    double reading = 0;   // the latest reading in the kind's unit
    double expected = 0;  // moved on to now by the recent rate
    // How far the display lies from the span between the latest reading and the expected
    // value now, in the kind's unit; 0 when it lies within (or within the display's last
    // digit of it).
    double difference = 0;
};

// The meters ranked by difference, closest first (ties: the louder, then the lower ERT id);
// at most `limit`.
// A display shows fewer digits than many counters hold, so readings are compared on the
// display's own digits: modulo 10^integerDigits.
std::vector<MatchResult> rankByDisplay(const DisplayNumber& display,
                                       const std::vector<MatchInput>& meters,
                                       std::string_view waterUnit, std::size_t limit);

// About how many packets a meter of the protocol sends per hour, all channels together; none
// when it is not known. A receiver that listens on one channel catches a fraction.
std::optional<double> sendsPerHour(Protocol protocol);

}  // namespace quillaby::meter
