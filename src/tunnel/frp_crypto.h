#pragma once
// The frp control connection's cryptography: the key derived from the token, the login
// proof, and the AES-128-CFB128 stream cipher that runs over the control stream after login.
// Thread safety: none; one cipher object belongs to one direction of one stream.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillaby::tunnel {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;
using Iv = std::array<std::uint8_t, 16>;

// One direction of a CFB stream. The keystream position is kept between calls, so that any
// split of the data into calls gives the same bytes as one call over all of it.
class FrpAesCfb128Cipher {
  public:
    FrpAesCfb128Cipher(const Key& key, const Iv& iv, bool encrypting);
    ~FrpAesCfb128Cipher();
    FrpAesCfb128Cipher(const FrpAesCfb128Cipher&) = delete;
    FrpAesCfb128Cipher& operator=(const FrpAesCfb128Cipher&) = delete;

    // An encryptor with an IV drawn from the cryptographically secure random source.
    static std::unique_ptr<FrpAesCfb128Cipher> freshEncryptor(const Key& key);

    Bytes process(std::span<const std::uint8_t> input);
    const Iv& iv() const { return _iv; }

  private:
    struct Context;
    std::unique_ptr<Context> _ctx;
    Iv _iv;
};

// PBKDF2-HMAC-SHA1 of the token with the salt "frp", 64 iterations, 16 bytes.
Key deriveFrpKey(std::string_view token);

// The login proof: lowercase hex MD5 of the token followed by the timestamp in decimal.
std::string buildAuthKey(std::int64_t timestamp, std::string_view token);

}  // namespace quillaby::tunnel
