#pragma once
// Secrets the server must send on (the MQTT broker's password, a webhook address with its
// token) sealed before they go into the database: AES-256-GCM under a key kept in a file
// beside the database, never inside it. A copy of the database (a backup, a download) then
// carries no secret in the clear; restored beside another key, a sealed value cannot be opened
// and counts as not set, to be typed again.
// Thread safety: a SealKey is immutable once made; share it freely.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillaby::db {

class SealKey {
  public:
    static constexpr std::size_t kBytes = 32;

    // The key of the file at `path`, made (random, mode 0600) when there is none. Throws
    // std::runtime_error when it can be neither read nor made.
    static SealKey fromFile(const std::string& path);
    // A key of this process only (a database in memory).
    static SealKey random();

    // "sealed:v1:" and hex(nonce, ciphertext, tag); a fresh nonce each time.
    std::string seal(std::string_view plain) const;
    // None when the text was sealed under another key or was changed.
    std::optional<std::string> open(std::string_view sealed) const;

  private:
    explicit SealKey(const std::array<std::uint8_t, kBytes>& bytes) : _bytes(bytes) {}
    std::array<std::uint8_t, kBytes> _bytes;
};

// Whether a stored text is a sealed one (else it was typed in by hand, in the clear).
bool isSealed(std::string_view stored);

}  // namespace quillaby::db
