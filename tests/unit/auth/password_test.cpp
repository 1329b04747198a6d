// The owner's password hash: salted, never the password, verified in constant time, and
// robust against stored texts that are not ours.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/password.h"

namespace quillaby::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Small enough for a quick test; the stored text carries its own cost.
constexpr ScryptCost kCheap{1u << 10, 8, 1};

TEST(PasswordHash, IsSaltedAndHoldsNeitherThePasswordNorItsHex) {
    const std::string password = "correct horse battery";
    const std::string a = hashPassword(password, kCheap);
    const std::string b = hashPassword(password, kCheap);
    EXPECT_NE(a, b);  // a fresh salt each time
    // The first three fields are kCheap written as 10 (the power of two of 1u << 10), 8 and 1. The
    // 32 hex digits are a 16-byte salt, and the 64 are a 32-byte derived key.
    EXPECT_THAT(a, MatchesRegex("scrypt\\$10\\$8\\$1\\$[0-9a-f]{32}\\$[0-9a-f]{64}"));
    EXPECT_THAT(a, Not(HasSubstr(password)));
    EXPECT_THAT(a, Not(HasSubstr("636f7272656374")));  // "correct" in hex
    // Both hashes verify, despite their different salts, because each stored text carries its own
    // salt and cost.
    EXPECT_TRUE(verifyPassword(password, a));
    EXPECT_TRUE(verifyPassword(password, b));
}

TEST(PasswordHash, RejectsOtherPasswords) {
    const std::string stored = hashPassword("s3cret-enough", kCheap);
    // A changed case, a trailing space, an empty text and one character fewer must each fail.
    for (const char* wrong : {"s3cret-enougH", "s3cret-enough ", "", "s3cret-enoug"}) {
        EXPECT_FALSE(verifyPassword(wrong, stored)) << wrong;
    }
}

TEST(PasswordHash, TheDefaultCostIsTheRecommendedOne) {
    // With no cost given, hashPassword uses its default, which the prefix below shows as 2^17, 8
    // and 1.
    const std::string stored = hashPassword("a long password");
    // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match at position 0.
    EXPECT_EQ(stored.rfind("scrypt$17$8$1$", 0), 0u) << stored;
    EXPECT_TRUE(verifyPassword("a long password", stored));
    EXPECT_FALSE(verifyPassword("a long passworD", stored));
}

// Each text below differs from a good hash in one way, and each is a stored form that neither
// signs anybody in nor counts as usable.
TEST(PasswordHash, AStoredTextThatIsNoHashOfOursSignsNobodyIn) {
    const std::string good = hashPassword("password1", kCheap);
    const std::string salt = good.substr(12, 32);
    const std::string key = good.substr(45);
    for (const std::string& stored : {
             std::string(""),
             std::string("password1"),
             std::string("scrypt$10$8$1$") + salt,              // no hash
             std::string("bcrypt$10$8$1$") + salt + "$" + key,  // other scheme
             std::string("scrypt$30$8$1$") + salt + "$" + key,  // too costly
             // More than the server writes: 256 MiB, 256 MiB, twice the time.
             std::string("scrypt$18$8$1$") + salt + "$" + key,
             std::string("scrypt$10$16$1$") + salt + "$" + key,
             std::string("scrypt$10$8$2$") + salt + "$" + key,
             std::string("scrypt$10$8$1$") + std::string(130, 'a') + "$" + key,  // long salt
             std::string("scrypt$0$8$1$") + salt + "$" + key,                    // no cost
             std::string("scrypt$10$8$1$") + salt + "$" + key.substr(2),         // short hash
             std::string("scrypt$10$8$1$zz") + salt.substr(2) + "$" + key,
         }) {
        // verifyPassword and isUsableHash must agree: a text that cannot sign the owner in is also
        // not usable as the stored hash.
        EXPECT_FALSE(verifyPassword("password1", stored)) << stored;
        EXPECT_FALSE(isUsableHash(stored)) << stored;
    }
    // The untouched hash still passes both checks, so the refusals above come from the changes and
    // not from the password.
    EXPECT_TRUE(verifyPassword("password1", good));
    EXPECT_TRUE(isUsableHash(good));
}

// Length is counted in code points, not bytes. Three euros are 9 bytes yet only 3 characters, so
// they are too short, while 1024 euros are 3072 bytes and are accepted.
TEST(PasswordRules, UtfEightTextOfEightTo1024CodePoints) {
    const std::string euro = "\xE2\x82\xAC";  // one character, three bytes
    std::string euros1024;
    for (int i = 0; i < 1024; ++i) euros1024 += euro;
    const struct {
        std::string password;
        std::string problem;  // empty: accepted
    } cases[] = {
        {"short", "at least 8"},
        {"12345678", ""},
        {std::string(1024, 'x'), ""},
        {std::string(1025, 'x'), "at most 1024"},
        {euro + euro + euro, "at least 8"},  // 9 bytes, 3 characters
        {euros1024, ""},                     // 3072 bytes
        {euros1024 + euro, "at most 1024"},
        {"gr\xC3\xBC\xC3\x9F dich, Welt", ""},
        {"latin1 gr\xFC\xDF", "UTF-8"},
        {"truncated \xE2\x82", "UTF-8"},
        {"overlong \xC0\xAF slash", "UTF-8"},
        {"overlong \xE0\x80\xAF slash", "UTF-8"},
        {"surrogate \xED\xA0\x80", "UTF-8"},
        {"beyond \xF4\x90\x80\x80", "UTF-8"},
        {"emoji \xF0\x9F\x94\x91 key", ""},
    };
    for (const auto& c : cases) {
        // An empty expected problem means passwordProblem must return exactly "". Otherwise the
        // message only has to contain the key phrase.
        if (c.problem.empty()) {
            EXPECT_EQ(passwordProblem(c.password), "") << c.password;
        } else {
            EXPECT_THAT(passwordProblem(c.password), HasSubstr(c.problem)) << c.password;
        }
    }
}

TEST(Tokens, AreRandomHexOfTheAskedLength) {
    // The argument is a count of bytes: 16 random bytes come out as 32 lowercase hex digits, two
    // per byte.
    const std::string a = randomToken(16);
    EXPECT_THAT(a, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(a, randomToken(16));
    // This is the standard SHA-256 test vector for "abc", in lowercase hex.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(constantTimeEqual("abc", "abc"));
    EXPECT_FALSE(constantTimeEqual("abc", "abd"));
    // Texts of different lengths compare unequal even when one is a prefix of the other.
    EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace quillaby::auth
