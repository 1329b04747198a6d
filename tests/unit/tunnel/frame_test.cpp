// frp message frames, the incremental reader and the control-stream cryptography.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/frame.h"
#include "tunnel/frp_crypto.h"
#include "util/hex.h"

namespace quillaby::tunnel {
namespace {

// Joins byte vectors in order, giving streams where frames sit back to back with nothing between
// them.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// AES-128-CFB128 over the whole input in one call: what a split run must equal.
Bytes oneShotCfb(const Key& key, const Iv& iv, const Bytes& input, bool encrypt) {
    // CFB128 emits one output byte per input byte with no padding, so the output is sized to the
    // input and a single update call gives the reference result.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt);
    Bytes out(input.size());
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Collects what a reader delivers.
struct Collector {
    // Subscribes in the constructor, so a Collector must exist before the first add; the first
    // callback records each frame and the second counts end notices, which the close test expects
    // exactly once.
    explicit Collector(FrameReader& reader) {
        reader.subscribe([this](const Frame& f) { frames.push_back(f); }, [this] { ++ends; });
    }
    std::vector<Frame> frames;
    int ends = 0;
};

// Pins key derivation and the auth key to fixed outputs, the empty token included, so any change
// in derivation shows as a hex mismatch.
TEST(FrpCrypto, KeyAndAuthKeyMatchKnownValues) {
    const Key key = deriveFrpKey("tok-12345");
    EXPECT_EQ(util::hex(Bytes(key.begin(), key.end())), "5da9fe63b03228f56aa08393d2e61644");
    const Key empty = deriveFrpKey("");
    EXPECT_EQ(util::hex(Bytes(empty.begin(), empty.end())), "cdc9dc4c472c37331281df4c232a8407");
    EXPECT_EQ(buildAuthKey(1700000000, "tok-12345"), "7119d8279bb339f42fc649ebc34c42a6");
}

TEST(FrpCrypto, CfbAcrossCallsEqualsOneShot) {
    const Key key = deriveFrpKey("tok-12345");
    Iv iv;
    // Distinct IV bytes (1, 8, 15, ...) so that any mix-up of IV positions changes the output.
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes plain(25);
    // 25 bytes are one full 16-byte block plus 9, so both splits below fall inside a block.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);

    FrpAesCfb128Cipher enc(key, iv, true);
    // A split at 5 leaves the cipher mid-block; the second call must continue from the saved
    // feedback position, or every byte after the fifth would differ from the one-shot run.
    const Bytes first = enc.process(std::span(plain).first(5));
    const Bytes rest = enc.process(std::span(plain).subspan(5));
    const Bytes cipher = concat({first, rest});
    EXPECT_EQ(cipher, oneShotCfb(key, iv, plain, true));

    FrpAesCfb128Cipher dec(key, iv, false);
    Bytes back;
    // Decrypts in pieces of 7, 7, 7 and a final 4 (25 - 21); the min keeps the last subspan in
    // bounds.
    for (std::size_t at = 0; at < cipher.size(); at += 7) {
        const auto part = dec.process(
            std::span(cipher).subspan(at, std::min<std::size_t>(7, cipher.size() - at)));
        back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, plain);

    // Two fresh encryptors built from one key must not share an IV, so each carries its own IV for
    // the peer to decrypt with.
    const auto a = FrpAesCfb128Cipher::freshEncryptor(key);
    const auto b = FrpAesCfb128Cipher::freshEncryptor(key);
    EXPECT_NE(a->iv(), b->iv());
}

TEST(FrameReader, EncodesThePingFrameExactly) {
    EXPECT_EQ(util::hex(encodeMessage(msg::kPing, Json::object())), "6800000000000000027b7d");
    Json body = Json::object();
    body["b"] = 1;
    body["a"] = "x";
    // The body starts after one type byte and an eight-byte length, hence the offset 9; the
    // expected text keeps "b" before "a", so keys are written in insertion order, not sorted.
    const Bytes frame = encodeMessage('p', body);
    EXPECT_EQ(std::string(frame.begin() + 9, frame.end()), R"({"b":1,"a":"x"})");
}

TEST(FrameReader, DeliversFramesWhateverTheSplit) {
    Json body = Json::object();
    body["run_id"] = "abc";
    const Bytes a = encodeMessage('w', body);
    const Bytes b = encodeMessage('r', Json::object());
    const Bytes empty = {'s', 0, 0, 0, 0, 0, 0, 0, 0};  // length 0: an empty object
    const Bytes all = concat({a, b, empty});
    // Every split point in two chunks, and byte by byte.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        // A fresh reader and collector for each cut, so no buffered state carries over between
        // split points.
        FrameReader reader;
        Collector got(reader);
        // Cut 0 makes the first chunk empty and cut equal to all.size() makes the second empty, so
        // empty adds must be harmless, as must splits inside a header or a body.
        reader.add(std::span(all).first(cut));
        reader.add(std::span(all).subspan(cut));
        ASSERT_EQ(got.frames.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(got.frames[0].type, 'w');
        EXPECT_EQ(got.frames[0].body, body);
        EXPECT_EQ(got.frames[1].type, 'r');
        EXPECT_EQ(got.frames[2].type, 's');
        EXPECT_TRUE(got.frames[2].body.is_object() && got.frames[2].body.empty());
    }
    FrameReader reader;
    Collector got(reader);
    // One byte per add makes the reader see a partial header at every offset.
    for (auto byte : all) reader.add(std::span(&byte, 1));
    EXPECT_EQ(got.frames.size(), 3u);
}

TEST(FrameReader, SlidesPastImplausibleLengthsAndDropsBadBodies) {
    const Bytes good = encodeMessage('r', Json::object());
    // Nine 0xFF bytes make a header whose length is negative as a signed value; the reader must
    // pass over it rather than wait for a body.
    const Bytes negative = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Waiting for a body this large would hide the good frame behind it for good.
    const Bytes huge = {'x', 0, 0, 0, 0, 0x01, 0, 0, 0};  // 16 MiB
    // These three declare lengths that match their bodies exactly, so each body is skipped whole:
    // "abc" is not JSON, "[]" is JSON but not an object, and 0xC3 followed by 0x28 is not valid
    // UTF-8.
    const Bytes notJson = {'p', 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
    const Bytes array = {'p', 0, 0, 0, 0, 0, 0, 0, 2, '[', ']'};
    const Bytes badUtf8 = {'p', 0, 0, 0, 0, 0, 0, 0, 5, '"', 0xC3, 0x28, '"', ' '};
    FrameReader reader;
    Collector got(reader);
    reader.add(concat({negative, good, huge, good, notJson, array, badUtf8, good}));
    // The stray bytes in front of a frame are skipped; the bodies that are no JSON object
    // are dropped without stopping the frames behind them.
    ASSERT_EQ(got.frames.size(), 3u);
    // The survivors are the good frames after negative, after huge and at the very end.
    for (const auto& f : got.frames) EXPECT_EQ(f.type, 'r');
}

TEST(FrameReader, PausesBehindLoginRespAndDecryptsAfterEnableCrypto) {
    const Key key = deriveFrpKey("tok-12345");
    Iv iv;
    iv.fill(0x5A);
    FrpAesCfb128Cipher peer(key, iv, true);
    Json resp = Json::object();
    resp["run_id"] = "r1";
    const Bytes cipher = concat({peer.process(encodeMessage('r', Json::object())),
                                 peer.process(encodeMessage('2', Json{{"remote_addr", ":1"}}))});
    // The login response in the clear, then the 16-byte IV in the clear, then ciphertext from one
    // continuous cipher, which is why both messages went through the same peer object.
    const Bytes stream = concat({encodeMessage('1', resp), Bytes(iv.begin(), iv.end()), cipher});

    // The IV split 10 + 6, with ciphertext riding on the second piece, and the whole stream
    // in one chunk.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{10}}) {
        const std::size_t loginLength = encodeMessage('1', resp).size();
        FrameReader reader;
        Collector got(reader);
        if (cut == 0) {
            reader.add(stream);
        } else {
            reader.add(std::span(stream).first(loginLength + cut));
        }
        // The reader must stop after the login response: the bytes behind it are IV and
        // ciphertext, and parsing them as frames before enableCrypto would turn them into garbage.
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(got.frames[0].type, '1');
        // With cut 0 everything is already buffered, so enableCrypto itself must take the IV from
        // the buffer and deliver both encrypted frames, as the assert after the if checks.
        reader.enableCrypto(key);
        if (cut != 0) {
            // Only 10 of the 16 IV bytes have arrived, so nothing can be decrypted yet.
            EXPECT_EQ(got.frames.size(), 1u);
            // The remaining six IV bytes plus three bytes of ciphertext in one add, so the reader
            // must split the IV off the front of a chunk.
            reader.add(std::span(stream).subspan(loginLength + cut, 6 + 3));
            reader.add(std::span(stream).subspan(loginLength + cut + 9));
        }
        ASSERT_EQ(got.frames.size(), 3u) << "IV cut " << cut;
        EXPECT_EQ(got.frames[1].type, 'r');
        EXPECT_EQ(got.frames[2].body["remote_addr"], ":1");
    }
}

TEST(FrameReader, StopParsingInsideDeliveryLeavesTheRestRaw) {
    const Bytes data = {'G', 'E', 'T', ' ', '/', 0x00, 0xFF};
    const Bytes chunk = concat({encodeMessage('s', Json::object()), data});
    FrameReader reader;
    int delivered = 0;
    // stopParsing called from inside delivery takes effect at once: the raw bytes after the frame
    // in the same chunk stay buffered unparsed.
    reader.subscribe([&](const Frame&) {
        ++delivered;
        reader.stopParsing();
    });
    reader.add(chunk);
    // Bytes added after the stop are kept raw too, even though they form a valid frame, so
    // delivered stays 1.
    reader.add(encodeMessage('r', Json::object()));
    EXPECT_EQ(delivered, 1);
    // drainBuffer hands back everything unparsed in arrival order and empties the buffer, which
    // the second call shows.
    const Bytes rest = reader.drainBuffer();
    EXPECT_EQ(rest, concat({data, encodeMessage('r', Json::object())}));
    EXPECT_TRUE(reader.drainBuffer().empty());
}

TEST(FrameReader, CloseEndsListenersOnceAndDeliversNothingMore) {
    FrameReader reader;
    Collector got(reader);
    reader.close();
    // A second close must not notify the listener again.
    reader.close();
    // After close, input is neither parsed nor delivered.
    reader.add(encodeMessage('r', Json::object()));
    EXPECT_EQ(got.ends, 1);
    EXPECT_TRUE(got.frames.empty());
    int lateEnds = 0;
    // A listener subscribing after close is told of the end at once instead of waiting forever.
    reader.subscribe([](const Frame&) {}, [&] { ++lateEnds; });
    EXPECT_EQ(lateEnds, 1);
}

}  // namespace
}  // namespace quillaby::tunnel
