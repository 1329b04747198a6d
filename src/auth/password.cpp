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
// Bounds on what a stored hash may ask for: a hand-edited row must not make one sign-in
// take the machine's memory.
constexpr unsigned kMaxLog2N = 20;
constexpr std::uint32_t kMaxR = 32;
constexpr std::uint32_t kMaxP = 16;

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

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::string passwordProblem(std::string_view password) {
    if (password.size() < kMinPasswordLength)
        return "the password must have at least " + std::to_string(kMinPasswordLength) +
               " characters";
    if (password.size() > kMaxPasswordLength)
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

bool verifyPassword(std::string_view password, std::string_view stored) {
    const auto parts = split(stored, '$');
    if (parts.size() != 6 || parts[0] != kScheme) return false;
    const auto log2n = number<unsigned>(parts[1]);
    const auto r = number<std::uint32_t>(parts[2]);
    const auto p = number<std::uint32_t>(parts[3]);
    const auto salt = fromHex(parts[4]);
    const auto expected = fromHex(parts[5]);
    if (!log2n || !r || !p || !salt || !expected) return false;
    if (*log2n < 1 || *log2n > kMaxLog2N || *r < 1 || *r > kMaxR || *p < 1 || *p > kMaxP ||
        expected->size() != kHashBytes || salt->empty())
        return false;
    std::vector<std::uint8_t> key;
    try {
        key = derive(password, *salt, {std::uint64_t{1} << *log2n, *r, *p});
    } catch (const std::runtime_error&) {
        return false;
    }
    return CRYPTO_memcmp(key.data(), expected->data(), kHashBytes) == 0;
}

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

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillaby::auth
