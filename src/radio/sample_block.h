#pragma once
// A sample block: interleaved unsigned 8-bit I/Q bytes, I first, as the dongle sends them.
// It is made once by the bulk reader and then only handed on, never copied: the pointer
// travels from the USB side through the main thread to the decoder worker.
#include <cstdint>
#include <memory>
#include <vector>

namespace quillaby::radio {

using SampleBlock = std::vector<std::uint8_t>;
using SampleBlockPtr = std::shared_ptr<const SampleBlock>;

}  // namespace quillaby::radio
