/*
 * Turns a password into a "$"-separated scrypt record and checks passwords against such records.
 * hashPassword() derives a key from a fresh salt and writes the cost, salt and key as text.
 * verifyPassword() first parses a record under strict bounds, then derives and compares, so a
 * record can never demand more work than the default cost. The file also validates a password as
 * UTF-8 of bounded length, makes random tokens and SHA-256 digests, and compares secrets in
 * constant time.
 */
#include "auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "util/hex.h"

namespace quillaby::auth {
namespace {

constexpr std::string_view kScheme = "scrypt";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// What a stored hash may ask for: no more than the server itself writes (kDefaultCost), so
// that a hand-edited row cannot make one sign-in take the machine's memory or minutes.
constexpr unsigned kMaxLog2N = 17;
// r and p are capped at the default cost's values, just as N is capped by kMaxLog2N.
constexpr std::uint32_t kMaxR = kDefaultCost.r;
constexpr std::uint32_t kMaxP = kDefaultCost.p;
constexpr std::size_t kMaxSaltBytes = 64;
// Fails the build if the default N changes without kMaxLog2N following it.
static_assert(kDefaultCost.n == std::uint64_t{1} << kMaxLog2N);

// At the default cost, maxmem is 128·2^17·8 = 128 MiB plus 16 MiB of headroom. It throws on
// failure, which verifyPassword turns into false.
std::vector<std::uint8_t> derive(std::string_view password, std::span<const std::uint8_t> salt,
                                 ScryptCost cost) {
    std::vector<std::uint8_t> key(kHashBytes);
    // scrypt needs 128 * N * r bytes; OpenSSL refuses anything above 32 MiB unless told.
    const std::uint64_t maxmem = 128 * cost.n * cost.r + (16u << 20);
    if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), cost.n, cost.r,
                       cost.p, maxmem, key.data(), key.size()) != 1) {
        throw std::runtime_error("hashing the password failed");
    }
    return key;
}

// Odd lengths are refused, and each pair of characters must parse fully as hexadecimal, in either
// case. For example, "1g" fails the end check.
std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// The whole text must be a number: "" and "17x" are refused, and so is any value out of T's range,
// through ec.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The number of code points of well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF), or nullopt.
std::optional<std::size_t> utf8CodePoints(std::string_view text) {
    // Trace: "é" is C3 A9, giving 0x03<<6 | 0x29 = 0xE9 and a count of 1. Lead bytes C0, C1 and F5
    // to FF are refused outright.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        const unsigned lead = byte(i);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // A sequence cut short by the end of the text is refused before any of its continuation
        // bytes are read.
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
            point = (point << 6) | (byte(i + k) & 0x3F);
        }
        // Two-byte overlong forms were already excluded by requiring lead bytes of at least C2, so
        // only the three- and four-byte lengths need checking here. For example, E0 80 80 decodes
        // to 0, which is below 0x800.
        const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
        if (overlong || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
            return std::nullopt;
        i += length;
    }
    return count;
}

// Always yields at least one part: "a$$b" gives "a", "", "b", and a trailing separator adds an
// empty last part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

struct StoredHash {
    ScryptCost cost;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

// A stored text of ours within the bounds above, or nullopt.
std::optional<StoredHash> parseStored(std::string_view stored) {
    const auto parts = split(stored, '$');
    if (parts.size() != 6 || parts[0] != kScheme) return std::nullopt;
    // The lengths are checked before hex decoding, so at most 128 salt characters are decoded and
    // the hash must be exactly 64.
    if (parts[4].size() > 2 * kMaxSaltBytes || parts[5].size() != 2 * kHashBytes)
        return std::nullopt;
    const auto log2n = number<unsigned>(parts[1]);
    const auto r = number<std::uint32_t>(parts[2]);
    const auto p = number<std::uint32_t>(parts[3]);
    auto salt = fromHex(parts[4]);
    auto hash = fromHex(parts[5]);
    // An empty salt is refused along with any field that failed to parse.
    if (!log2n || !r || !p || !salt || !hash || salt->empty()) return std::nullopt;
    // Keeping log2n between 1 and 17 also keeps the shift below within range.
    if (*log2n < 1 || *log2n > kMaxLog2N || *r < 1 || *r > kMaxR || *p < 1 || *p > kMaxP)
        return std::nullopt;
    // N is rebuilt as a power of two from its exponent rather than read as a number.
    return StoredHash{{std::uint64_t{1} << *log2n, *r, *p}, std::move(*salt), std::move(*hash)};
}

}  // namespace

// Counts code points, not bytes, so a character such as "é" counts once. An empty password gets
// the too-short message.
std::string passwordProblem(std::string_view password) {
    // The sign-in form sends JSON, which carries only Unicode text: anything else could be
    // stored but never typed in again.
    const auto length = utf8CodePoints(password);
    if (!length) return "the password must be UTF-8 text";
    if (*length < kMinPasswordLength)
        return "the password must have at least " + std::to_string(kMinPasswordLength) +
               " characters";
    if (*length > kMaxPasswordLength)
        return "the password must have at most " + std::to_string(kMaxPasswordLength) +
               " characters";
    return {};
}

std::string hashPassword(std::string_view password, ScryptCost cost) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("hashing the password: the random generator failed");
    const auto key = derive(password, salt, cost);
    unsigned log2n = 0;
    while ((std::uint64_t{1} << log2n) < cost.n) ++log2n;
    return std::string(kScheme) + "$" + std::to_string(log2n) + "$" + std::to_string(cost.r) + "$" +
           std::to_string(cost.p) + "$" + util::hex(salt) + "$" + util::hex(key);
}

// A record that fails to parse, or a derivation that fails, returns false exactly like a wrong
// password. parsed->hash is always kHashBytes long because of the length check in parseStored.
bool verifyPassword(std::string_view password, std::string_view stored) {
    const auto parsed = parseStored(stored);
    if (!parsed) return false;
    std::vector<std::uint8_t> key;
    try {
        key = derive(password, parsed->salt, parsed->cost);
    } catch (const std::runtime_error&) {
        return false;
    }
    return CRYPTO_memcmp(key.data(), parsed->hash.data(), kHashBytes) == 0;
}

bool isUsableHash(std::string_view stored) {
    return parseStored(stored).has_value();
}

// The text is twice the byte count, so 32 bytes give 64 characters.
std::string randomToken(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("the random generator failed");
    return util::hex(raw);
}

std::string sha256Hex(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("hashing failed");
    return util::hex(digest);
}

// Texts of different lengths return false at once; only equal-length contents go through the
// constant-time comparison.
bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillaby::auth
