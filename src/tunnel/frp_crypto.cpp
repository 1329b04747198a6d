/*
 * Wraps OpenSSL for the frp tunnel. A cipher object owns one EVP context for AES-128-CFB128, keyed
 * once at construction and then fed successive slices of one stream through process.
 * freshEncryptor draws a random IV for the sending direction. deriveFrpKey and buildAuthKey turn
 * the shared token into the stream key and the login proof.
 */
#include "tunnel/frp_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "util/hex.h"

namespace quillaby::tunnel {

// Owns the EVP context and frees it when the cipher is destroyed. EVP_CIPHER_CTX_new may yield
// null, which the constructor checks.
struct FrpAesCfb128Cipher::Context {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

FrpAesCfb128Cipher::FrpAesCfb128Cipher(const Key& key, const Iv& iv, bool encrypting)
    : _ctx(std::make_unique<Context>()), _iv(iv) {
    // The last argument chooses direction: 1 encrypts, 0 decrypts. Any set-up failure throws, so a
    // constructed object always holds a keyed context.
    if (!_ctx->ctx || EVP_CipherInit_ex(_ctx->ctx, EVP_aes_128_cfb128(), nullptr, key.data(),
                                        iv.data(), encrypting ? 1 : 0) != 1) {
        throw std::runtime_error("AES-128-CFB set-up failed");
    }
}

FrpAesCfb128Cipher::~FrpAesCfb128Cipher() = default;

std::unique_ptr<FrpAesCfb128Cipher> FrpAesCfb128Cipher::freshEncryptor(const Key& key) {
    Iv iv;
    // A failed random draw throws rather than encrypting under an unrandom IV.
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw std::runtime_error("no random bytes for the tunnel IV");
    }
    return std::make_unique<FrpAesCfb128Cipher>(key, iv, true);
}

// CFB is a stream mode, so the output is exactly as long as the input and no final step is needed.
// A short write is treated as a failure.
Bytes FrpAesCfb128Cipher::process(std::span<const std::uint8_t> input) {
    Bytes output(input.size());
    std::size_t done = 0;
    // EVP lengths are int: feed very large inputs in slices.
    while (done < input.size()) {
        // Slices are at most 2^30 bytes, so each length fits in an int.
        const int slice = static_cast<int>(std::min<std::size_t>(input.size() - done, 1 << 30));
        int written = 0;
        if (EVP_CipherUpdate(_ctx->ctx, output.data() + done, &written, input.data() + done,
                             slice) != 1 ||
            written != slice) {
            throw std::runtime_error("AES-128-CFB failed");
        }
        done += static_cast<std::size_t>(slice);
    }
    return output;
}

Key deriveFrpKey(std::string_view token) {
    static constexpr std::string_view kSalt = "frp";
    Key key{};
    if (PKCS5_PBKDF2_HMAC(token.data(), static_cast<int>(token.size()),
                          reinterpret_cast<const unsigned char*>(kSalt.data()),
                          static_cast<int>(kSalt.size()), 64, EVP_sha1(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        throw std::runtime_error("tunnel key derivation failed");
    }
    return key;
}

std::string buildAuthKey(std::int64_t timestamp, std::string_view token) {
    std::string input(token);
    // Example: token "abc" with timestamp 42 hashes the text "abc42". MD5 yields 16 bytes, which
    // util::hex turns into 32 characters.
    input += std::to_string(timestamp);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 failed");
    }
    return util::hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace quillaby::tunnel
