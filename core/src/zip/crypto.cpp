#include "zip/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

#include "zip/format.hpp"

namespace kestravon::zip {

// ---------------------------------------------------------------- traditional PKWARE

static inline std::uint32_t crc_byte(std::uint32_t crc, std::uint8_t b) {
    static_assert(sizeof(z_crc_t) >= 4);
    const z_crc_t* table = get_crc_table();
    return static_cast<std::uint32_t>(table[(crc ^ b) & 0xFF]) ^ (crc >> 8);
}

ZipCrypto::ZipCrypto(std::span<const std::uint8_t> password) {
    for (std::uint8_t b : password) update(b);
}

void ZipCrypto::update(std::uint8_t plain) {
    k0_ = crc_byte(k0_, plain);
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
    k2_ = crc_byte(k2_, static_cast<std::uint8_t>(k1_ >> 24));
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
    std::size_t n = 2 * ks + 2;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), kAesIterations, EVP_sha1(),
                          static_cast<int>(n), buf) != 1)
        return false;
    out.key_size = ks;
    std::memcpy(out.enc.data(), buf, ks);
    std::memcpy(out.mac.data(), buf + ks, ks);
    out.verifier = {buf[2 * ks], buf[2 * ks + 1]};
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

bool random_fill(std::span<std::uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

AesStream::~AesStream() {
    if (cipher_) EVP_CIPHER_CTX_free(cipher_);
    if (mac_) EVP_MAC_CTX_free(mac_);
}

bool AesStream::init(const AesKeys& keys) {
    const EVP_CIPHER* c = keys.key_size == 16 ? EVP_aes_128_ecb() : keys.key_size == 24 ? EVP_aes_192_ecb()
                                                                                        : EVP_aes_256_ecb();
    cipher_ = EVP_CIPHER_CTX_new();
    if (!cipher_ || EVP_EncryptInit_ex(cipher_, c, nullptr, keys.enc.data(), nullptr) != 1) return false;
    EVP_CIPHER_CTX_set_padding(cipher_, 0);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return false;
    mac_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!mac_) return false;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(mac_, keys.mac.data(), keys.key_size, params) != 1) return false;
    counter_ = 0;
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
        int outl = 0;
        if (EVP_EncryptUpdate(cipher_, ks, &outl, ctr, static_cast<int>(blocks * 16)) != 1) return false;
        std::uint8_t* d = data.data() + i;
        for (std::size_t k = 0; k < blocks * 16; ++k) d[k] ^= ks[k];
        i += blocks * 16;
    }
    if (i < data.size()) {
        std::uint8_t c[16] = {};
        put64(c, ++counter_);
        int outl = 0;
        std::uint8_t out[32];
        if (EVP_EncryptUpdate(cipher_, out, &outl, c, 16) != 1) return false;
        std::memcpy(block_.data(), out, 16);
        used_ = 0;
        while (i < data.size()) data[i++] ^= block_[used_++];
    }
    return true;
}

bool AesStream::decrypt(std::span<std::uint8_t> data) {
    if (EVP_MAC_update(mac_, data.data(), data.size()) != 1) return false;
    return xor_keystream(data);
}

bool AesStream::encrypt(std::span<std::uint8_t> data) {
    if (!xor_keystream(data)) return false;
    return EVP_MAC_update(mac_, data.data(), data.size()) == 1;
}

bool AesStream::auth_code(std::array<std::uint8_t, 10>& out) {
    std::uint8_t full[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (EVP_MAC_final(mac_, full, &len, sizeof full) != 1 || len < 10) return false;
    std::memcpy(out.data(), full, 10);
    return true;
}

}  // namespace kestravon::zip
