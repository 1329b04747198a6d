/*
 * Seals secrets with AES-256-GCM under a 32-byte key read from a file, and opens them again.
 * SealKey::fromFile reads the key file and makes it first when there is none; seal and open each
 * build a fresh OpenSSL cipher context through newContext. A sealed text is the prefix followed by
 * the hex of nonce, ciphertext and tag, which open takes apart in that same order.
 */
#include "db/sealed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "util/hex.h"

namespace quillaby::db {
namespace {

// Ten characters. isSealed tests for them, and open strips them before it decodes the hex.
constexpr std::string_view kPrefix = "sealed:v1:";
// Twelve bytes is the default IV length of EVP_aes_256_gcm, so no length call is needed before the
// init.
constexpr std::size_t kNonceBytes = 12;
// For example, a 5-byte secret seals to 12 + 5 + 16 = 33 bytes, which is 66 hex characters after
// the prefix.
constexpr std::size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The unique_ptr frees the context on every path out, including the throws after a failed OpenSSL
// call.
CipherContext newContext() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) throw std::runtime_error("sealing a secret: out of memory");
    return context;
}

std::array<std::uint8_t, SealKey::kBytes> randomKeyBytes() {
    std::array<std::uint8_t, SealKey::kBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("making the key for secrets: the random generator failed");
    return bytes;
}

// Reads errno as it is at the call, so it must be built before any other call can change errno.
std::runtime_error fileError(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Exactly the key's bytes, or none when the file is not there.
std::optional<std::array<std::uint8_t, SealKey::kBytes>> readKeyFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw fileError("cannot read the key for secrets", path);
    }
    std::array<std::uint8_t, SealKey::kBytes> bytes{};
    // One byte larger than the key, so a file that is too long fills the buffer (got = 33) and
    // fails the size check below instead of being cut short.
    std::array<std::uint8_t, SealKey::kBytes + 1> buffer{};
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file, or a read error other than EINTR, ends the loop; the size check then
        // rejects a short read.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == buffer.size()) break;
    }
    ::close(fd);
    if (got != bytes.size())
        throw std::runtime_error("the key for secrets " + path + " is not " +
                                 std::to_string(SealKey::kBytes) + " bytes long");
    std::memcpy(bytes.data(), buffer.data(), bytes.size());
    return bytes;
}

// Writes a new key under a temporary name and links it into place, so that two connections
// making it at once end up with the same one.
void makeKeyFile(const std::string& path) {
    const auto bytes = randomKeyBytes();
    std::string temp = path + ".XXXXXX";
    // The temporary file sits beside the key, so link() below stays on the same file system.
    const int fd = ::mkstemp(temp.data());  // mode 0600
    if (fd < 0) throw fileError("cannot make the key for secrets", path);
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    // EEXIST means another process linked its key first; that counts as success, and fromFile then
    // reads whichever key won.
    const bool linked = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    // unlink can overwrite errno, so the errno from write or link is kept for fileError.
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    if (!linked) throw fileError("cannot make the key for secrets", path);
}

}  // namespace

SealKey SealKey::fromFile(const std::string& path) {
    if (auto bytes = readKeyFile(path)) return SealKey(*bytes);
    makeKeyFile(path);
    // Reads the file again instead of keeping the bytes just made, because a concurrent maker's
    // key may be the one now in place.
    return SealKey(*readKeyFile(path));
}

SealKey SealKey::random() {
    return SealKey(randomKeyBytes());
}

std::string SealKey::seal(std::string_view plain) const {
    // GCM ciphertext is exactly as long as the plain text, so the tag goes right after it at
    // kNonceBytes + plain.size().
    std::vector<std::uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
    if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1)
        throw std::runtime_error("sealing a secret: the random generator failed");
    CipherContext context = newContext();
    int length = 0;
    int tail = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, _bytes.data(), out.data()) !=
            1 ||
        EVP_EncryptUpdate(context.get(), out.data() + kNonceBytes, &length,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + kNonceBytes + length, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            out.data() + kNonceBytes + plain.size()) != 1)
        throw std::runtime_error("sealing a secret failed");
    return std::string(kPrefix) + util::hex(out);
}

std::optional<std::string> SealKey::open(std::string_view sealed) const {
    if (!isSealed(sealed)) return std::nullopt;
    sealed.remove_prefix(kPrefix.size());
    // An odd number of hex digits, or fewer than 28 bytes (nonce plus tag), cannot be a sealed
    // value.
    if (sealed.size() % 2 != 0 || sealed.size() / 2 < kNonceBytes + kTagBytes) return std::nullopt;
    std::vector<std::uint8_t> bytes(sealed.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int hi = util::hexValue(sealed[2 * i]);
        const int lo = util::hexValue(sealed[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    const std::size_t textBytes = bytes.size() - kNonceBytes - kTagBytes;
    std::string plain(textBytes, '\0');
    CipherContext context = newContext();
    int length = 0;
    int tail = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, _bytes.data(),
                           bytes.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          bytes.data() + kNonceBytes, static_cast<int>(textBytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            bytes.data() + kNonceBytes + textBytes) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                            &tail) != 1)
        return std::nullopt;
    return plain;
}

bool isSealed(std::string_view stored) {
    // Checks only the prefix; open still rejects bad hex, short texts and wrong tags.
    return stored.starts_with(kPrefix);
}

}  // namespace quillaby::db
