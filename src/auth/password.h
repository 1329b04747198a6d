#pragma once
// The owner's password and the secrets handed out after it: a salted scrypt hash (memory-hard,
// so a stolen database does not give the password away cheaply), and random tokens.
// Thread safety: stateless; the functions may run on any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillaby::auth {

// scrypt's cost: N (a power of two), r and p. The default is the current OWASP
// recommendation (N=2^17, r=8, p=1: 128 MiB and a few hundred milliseconds per try).
struct ScryptCost {
    std::uint64_t n;
    std::uint32_t r;
    std::uint32_t p;
};
inline constexpr ScryptCost kDefaultCost{1u << 17, 8, 1};

inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr std::size_t kMaxPasswordLength = 1024;

// Why a password cannot be used, or empty when it can: it must be UTF-8 text of 8 to 1024
// characters (code points).
std::string passwordProblem(std::string_view password);

// "scrypt$<log2 N>$<r>$<p>$<salt hex>$<hash hex>" with a fresh 16-byte salt. Throws
// std::runtime_error when the key derivation fails.
std::string hashPassword(std::string_view password, ScryptCost cost = kDefaultCost);

// True when the password matches a stored hash (compared in constant time); false for a
// wrong password and for a stored text that is no hash of ours.
bool verifyPassword(std::string_view password, std::string_view stored);
// Whether a stored text is a hash of ours that asks for no more than hashPassword writes
// (the default cost, a salt of at most 64 bytes); verifyPassword refuses any other.
bool isUsableHash(std::string_view stored);

// `bytes` bytes from the operating system's secure random source, as lowercase hexadecimal.
std::string randomToken(std::size_t bytes);

// SHA-256 of a text, lowercase hexadecimal: session tokens are kept only as this, so that the
// database alone does not sign anyone in.
std::string sha256Hex(std::string_view text);

// Equal texts, in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quillaby::auth
