// Entry encryption: the traditional PKWARE cipher and WinZip AES (AES-CTR with
// a little-endian counter, HMAC-SHA1 authentication, PBKDF2-derived keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/crypto.hpp"

namespace kestravon::zip {

class ZipCrypto {
public:
    explicit ZipCrypto(std::span<const std::uint8_t> password);
    void decrypt(std::span<std::uint8_t> data);
    void encrypt(std::span<std::uint8_t> data);

private:
    void update(std::uint8_t plain);
    std::uint8_t stream_byte() const;
    std::uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

// Keys derived from a password and salt for one AES entry.
struct AesKeys {
    std::array<std::uint8_t, 32> enc{};
    std::array<std::uint8_t, 32> mac{};
    std::array<std::uint8_t, 2> verifier{};
    std::size_t key_size = 0;
};

// PBKDF2-HMAC-SHA1, 1000 iterations; false only if the crypto library fails.
bool derive_aes_keys(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, unsigned strength,
                     AesKeys& out);

// Fills `out` with random bytes; false if the source fails.
bool random_fill(std::span<std::uint8_t> out);

// The AES stream of one entry: the CTR transform and the running HMAC over the ciphertext.
class AesStream {
public:
    AesStream() = default;
    AesStream(const AesStream&) = delete;
    AesStream& operator=(const AesStream&) = delete;
    bool init(const AesKeys& keys);
    // Decrypts in place; the MAC covers the ciphertext (input).
    bool decrypt(std::span<std::uint8_t> data);
    // Encrypts in place; the MAC covers the ciphertext (output).
    bool encrypt(std::span<std::uint8_t> data);
    // The first 10 bytes of the HMAC-SHA1 of all ciphertext seen.
    bool auth_code(std::array<std::uint8_t, 10>& out);

private:
    bool xor_keystream(std::span<std::uint8_t> data);
    crypto::Aes cipher_;
    crypto::HmacSha1 mac_;
    std::uint64_t counter_ = 0;
    std::array<std::uint8_t, 16> block_{};
    std::size_t used_ = 16;
};

}  // namespace kestravon::zip
