#pragma once
// The realistic band the process benchmarks play through the fake dongle.
#include <string>

namespace quillaby::bench {

// 50 meters, one packet every 0.42 to 0.58 s: about two readings a second, at least
// `seconds` of signal written to `path` as cu8.
void writeSteadySignal(const std::string& path, double seconds);

// A denser street: `meters` meters (ERT ids from 50,000,000 on) taking turns at about
// `perSecond` readings a second (each gap within 15 % of the mean), so that each is heard
// every meters / perSecond seconds.
void writeSteadySignal(const std::string& path, double seconds, int meters, double perSecond);

}  // namespace quillaby::bench
