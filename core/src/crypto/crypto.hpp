// The cryptographic primitives the engines build their ciphers from: AES, SHA-1 and SHA-256,
// HMAC, PBKDF2 and random bytes. Each returns false when the crypto library fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestravon::crypto {

// Fills `out` from the crypto library's random generator.
bool random_bytes(std::span<std::uint8_t> out);
// Clears key material so that the compiler cannot drop the stores.
void cleanse(std::span<std::uint8_t> data);

// PBKDF2 with HMAC-SHA1 over `iterations` rounds, filling `out`.
bool pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      unsigned iterations, std::span<std::uint8_t> out);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    // False when the digest could not be set up.
    bool ok() const { return ctx_ != nullptr; }
    bool update(std::span<const std::uint8_t> data);
    bool finish(std::array<std::uint8_t, 32>& digest);

private:
    void* ctx_ = nullptr;
};

class HmacSha1 {
public:
    HmacSha1() = default;
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;
    bool init(std::span<const std::uint8_t> key);
    bool update(std::span<const std::uint8_t> data);
    bool finish(std::array<std::uint8_t, 20>& mac);

private:
    void* ctx_ = nullptr;
};

// AES on whole 16-byte blocks without padding: ECB encryption (the block function a counter
// mode is built from) or CBC in either direction.
class Aes {
public:
    enum class Mode { EcbEncrypt, CbcEncrypt, CbcDecrypt };
    Aes() = default;
    ~Aes();
    Aes(const Aes&) = delete;
    Aes& operator=(const Aes&) = delete;
    // `key` of 16, 24 or 32 bytes (CBC: 32); `iv` for CBC only.
    bool init(Mode mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv = {});
    // Transforms `in` into `out`, which has room for 16 bytes more than `in`; `produced`
    // receives how many bytes went out (whole blocks: the rest waits for the next call).
    bool update(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t& produced);

private:
    void* ctx_ = nullptr;
    bool decrypt_ = false;
};

}  // namespace kestravon::crypto
