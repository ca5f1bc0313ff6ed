// The 7z AES-256 + SHA-256 coder: key derivation, decryption as a reader, encryption as a writer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "io/io.hpp"
#include "sevenz/archive.hpp"

namespace kestravon::sevenz {

using AesKey = std::array<std::uint8_t, 32>;

// The coder's properties: cycles power, salt and initialisation vector.
struct AesParams {
    unsigned cycles_power = 0;
    std::vector<std::uint8_t> salt;    // up to 16 bytes
    std::array<std::uint8_t, 16> iv{}; // zero-padded
};

// Parses the coder properties; refuses a cycles power above kMaxCyclesPower (0x3F, the
// no-hashing form, is accepted).
SzResult<AesParams> parse_aes_props(std::span<const std::uint8_t> props);
// 0xC0 | cycles, 0xFF, salt (16), IV (16).
std::vector<std::uint8_t> aes_props(unsigned cycles_power, std::span<const std::uint8_t, 16> salt,
                                    std::span<const std::uint8_t, 16> iv);

// SHA-256 iterated 2^cycles times over salt, the password in UTF-16LE and an 8-byte counter.
AesKey derive_key(std::string_view password_utf8, unsigned cycles_power, std::span<const std::uint8_t> salt);

// Remembers the last derived key, so that the header and every block of one archive cost one
// derivation; blocks decoded on several threads at once share it.
class KeyCache {
public:
    AesKey get(std::string_view password, unsigned cycles_power, std::span<const std::uint8_t> salt);

private:
    std::mutex mutex_;
    bool valid_ = false;
    unsigned cycles_ = 0;
    std::vector<std::uint8_t> salt_;
    AesKey key_{};
};

// Decrypts AES-256-CBC without padding; the input must be whole blocks.
std::unique_ptr<io::Reader> aes_decoder(std::unique_ptr<io::Reader> in, const AesKey& key,
                                        const std::array<std::uint8_t, 16>& iv);

// Encrypts into a borrowed writer; finish() pads the last block with zeros.
class AesEncoder final : public io::Writer {
public:
    AesEncoder(io::Writer& out, const AesKey& key, const std::array<std::uint8_t, 16>& iv);
    AesEncoder(const AesEncoder&) = delete;
    AesEncoder& operator=(const AesEncoder&) = delete;
    io::IoResult<void> write(std::span<const std::uint8_t> data) override;
    io::IoResult<void> finish();
    std::uint64_t written() const { return written_; }

private:
    io::Writer& out_;
    crypto::Aes cipher_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t written_ = 0, in_total_ = 0;
};

}  // namespace kestravon::sevenz
