/*
 * Implements the two ZIP encryption schemes, both working in place on the caller's buffer.
 * ZipCrypto runs three chained keys that are stirred by each plain byte. For AES, derive_aes_keys
 * turns password and salt into keys, AesStream::init loads them, encrypt or decrypt is then called
 * on successive chunks, and auth_code closes the stream. Both ciphers carry state from call to
 * call, so data must be passed in order.
 */
#include "zip/crypto.hpp"

#include <algorithm>
#include <cstring>

#include "codec/crc32.hpp"
#include "zip/format.hpp"

namespace kestravon::zip {

// ---------------------------------------------------------------- traditional PKWARE

using codec::crc32_byte;

ZipCrypto::ZipCrypto(std::span<const std::uint8_t> password) {
    for (std::uint8_t b : password) update(b);
}

void ZipCrypto::update(std::uint8_t plain) {
    // The order matters: k1_ takes the new k0_, and k2_ takes the new k1_. Arithmetic wraps at 32
    // bits.
    k0_ = crc32_byte(k0_, plain);
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
    k2_ = crc32_byte(k2_, static_cast<std::uint8_t>(k1_ >> 24));
}

std::uint8_t ZipCrypto::stream_byte() const {
    // Unsigned arithmetic: the product of two 16-bit values overflows int.
    std::uint32_t t = (k2_ | 2u) & 0xFFFFu;
    return static_cast<std::uint8_t>((t * (t ^ 1u)) >> 8);
}

void ZipCrypto::decrypt(std::span<std::uint8_t> data) {
    for (auto& c : data) {
        c ^= stream_byte();
        update(c);
    }
}

void ZipCrypto::encrypt(std::span<std::uint8_t> data) {
    for (auto& c : data) {
        // The keys advance on plain text in both directions, so it is saved before being
        // overwritten; decrypt has it only after the XOR.
        std::uint8_t p = c;
        c ^= stream_byte();
        update(p);
    }
}

// ---------------------------------------------------------------- WinZip AES

bool derive_aes_keys(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, unsigned strength,
                     AesKeys& out) {
    std::size_t ks = aes_key_size(strength);
    std::uint8_t buf[2 * 32 + 2];
    // One derivation yields encryption key, MAC key and two verifier bytes, in that order. With
    // 16-byte keys n is 34, and the verifier sits at offsets 32 and 33.
    std::size_t n = 2 * ks + 2;
    if (!crypto::pbkdf2_hmac_sha1(password, salt, kAesIterations, std::span(buf, n))) return false;
    out.key_size = ks;
    std::memcpy(out.enc.data(), buf, ks);
    std::memcpy(out.mac.data(), buf + ks, ks);
    out.verifier = {buf[2 * ks], buf[2 * ks + 1]};
    // Wipes the stack copy of the key material.
    crypto::cleanse(buf);
    return true;
}

bool random_fill(std::span<std::uint8_t> out) { return crypto::random_bytes(out); }

bool AesStream::init(const AesKeys& keys) {
    if (!cipher_.init(crypto::Aes::Mode::EcbEncrypt, std::span(keys.enc.data(), keys.key_size))) return false;
    if (!mac_.init(std::span(keys.mac.data(), keys.key_size))) return false;
    counter_ = 0;
    // 16 means no keystream is left over. The counter is raised before use, so the first block is
    // number 1.
    used_ = 16;
    return true;
}

bool AesStream::xor_keystream(std::span<std::uint8_t> data) {
    std::size_t i = 0;
    // Finish the partly used block first.
    while (i < data.size() && used_ < 16) data[i++] ^= block_[used_++];
    // Whole blocks in batches: build the counter blocks, encrypt them in one call.
    constexpr std::size_t kBatch = 256;
    std::uint8_t ctr[kBatch * 16];
    std::uint8_t ks[kBatch * 16 + 16];
    while (data.size() - i >= 16) {
        std::size_t blocks = std::min<std::size_t>(kBatch, (data.size() - i) / 16);
        std::memset(ctr, 0, blocks * 16);
        for (std::size_t b = 0; b < blocks; ++b) put64(ctr + 16 * b, ++counter_);
        std::size_t got = 0;
        // Encrypting counter blocks in ECB mode gives a CTR keystream.
        if (!cipher_.update(std::span(ctr, blocks * 16), ks, got) || got != blocks * 16) return false;
        std::uint8_t* d = data.data() + i;
        for (std::size_t k = 0; k < blocks * 16; ++k) d[k] ^= ks[k];
        i += blocks * 16;
    }
    if (i < data.size()) {
        std::uint8_t c[16] = {};
        put64(c, ++counter_);
        std::size_t got = 0;
        std::uint8_t out[32];
        if (!cipher_.update(c, out, got) || got != 16) return false;
        std::memcpy(block_.data(), out, 16);
        // Keeps the unused tail for the next call: after 20 bytes used_ is 4, so chunk sizes do
        // not affect the result.
        used_ = 0;
        while (i < data.size()) data[i++] ^= block_[used_++];
    }
    return true;
}

bool AesStream::decrypt(std::span<std::uint8_t> data) {
    // The MAC covers ciphertext, so it runs before decryption here and after encryption in
    // encrypt.
    if (!mac_.update(data)) return false;
    return xor_keystream(data);
}

bool AesStream::encrypt(std::span<std::uint8_t> data) {
    if (!xor_keystream(data)) return false;
    return mac_.update(data);
}

bool AesStream::auth_code(std::array<std::uint8_t, 10>& out) {
    std::array<std::uint8_t, 20> full;
    if (!mac_.finish(full)) return false;
    // The format stores only the first 10 of the 20 HMAC-SHA1 bytes.
    std::memcpy(out.data(), full.data(), 10);
    return true;
}

}  // namespace kestravon::zip
