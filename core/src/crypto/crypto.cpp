// The primitives through OpenSSL's libcrypto (EVP).
#include "crypto/crypto.hpp"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace kestravon::crypto {

// RAND_bytes returns 1 for success and 0 or a negative number for failure, so the result is
// compared with 1 rather than used as a truth value.
bool random_bytes(std::span<std::uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

void cleanse(std::span<std::uint8_t> data) { OPENSSL_cleanse(data.data(), data.size()); }

bool pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      unsigned iterations, std::span<std::uint8_t> out) {
    // The size of out decides how many bytes are derived: a span of 66 bytes gets a 66-byte key.
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                             salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha1(),
                             static_cast<int>(out.size()), out.data()) == 1;
}

// ---------------------------------------------------------------- SHA-256

Sha256::Sha256() {
    // A constructor cannot return a failure, so ctx_ stays null unless both the allocation and the
    // setup succeed. ok() reports that, and update and finish test it before using the context.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(c);
        c = nullptr;
    }
    ctx_ = c;
}

// Freeing a null context does nothing, so a failed setup needs no special case.
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

bool Sha256::update(std::span<const std::uint8_t> data) {
    return ctx_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1;
}

// Ends the computation, and as the class has no way to start again, each object serves for one
// digest. The digest argument is left untouched on failure.
bool Sha256::finish(std::array<std::uint8_t, 32>& digest) {
    // OpenSSL may write as many bytes as its largest digest has, so the result lands here first
    // and is copied once its length proves to be 32.
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), full, &length) != 1 || length != 32) return false;
    std::copy(full, full + 32, digest.begin());
    return true;
}

// ---------------------------------------------------------------- HMAC-SHA1

HmacSha1::~HmacSha1() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

bool HmacSha1::init(std::span<const std::uint8_t> key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return false;
    // init may be called again with another key: the earlier context is released and a new one
    // takes its place.
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
    auto* c = EVP_MAC_CTX_new(mac);
    // The new context holds its own reference to the algorithm, so this one can be dropped at
    // once.
    EVP_MAC_free(mac);
    ctx_ = c;
    if (!c) return false;
    // The parameter list keeps a pointer to this array, which must therefore live until
    // EVP_MAC_init. The size 0 tells OpenSSL to measure the string itself.
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    return EVP_MAC_init(c, key.data(), key.size(), params) == 1;
}

bool HmacSha1::update(std::span<const std::uint8_t> data) {
    return ctx_ && EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), data.data(), data.size()) == 1;
}

bool HmacSha1::finish(std::array<std::uint8_t, 20>& mac) {
    std::uint8_t full[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (!ctx_ || EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), full, &len, sizeof full) != 1 || len != 20)
        return false;
    std::copy(full, full + 20, mac.begin());
    return true;
}

// ---------------------------------------------------------------- AES

Aes::~Aes() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool Aes::init(Mode mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
    // In ECB mode the key length picks the cipher: 16 bytes give AES-128, 24 give AES-192 and
    // other lengths AES-256. CBC uses AES-256 regardless, and OpenSSL reads as many key bytes as
    // the cipher needs.
    const EVP_CIPHER* c = nullptr;
    if (mode == Mode::EcbEncrypt)
        c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    else
        c = EVP_aes_256_cbc();
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    auto* ctx = EVP_CIPHER_CTX_new();
    ctx_ = ctx;
    if (!ctx) return false;
    const unsigned char* v = iv.empty() ? nullptr : iv.data();
    const int ok = mode == Mode::CbcDecrypt ? EVP_DecryptInit_ex(ctx, c, nullptr, key.data(), v)
                                            : EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), v);
    if (ok != 1) return false;
    // With padding on, decryption would hold back the last block until a final call, which this
    // class does not make.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Remembered because update has to use the OpenSSL call that matches the direction set here.
    decrypt_ = mode == Mode::CbcDecrypt;
    return true;
}

// The context carries chaining and leftover bytes from call to call. Given 20 bytes, it puts out
// 16 and keeps 4; 12 more then complete a second block, and produced is 16 again.
bool Aes::update(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t& produced) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    produced = 0;
    if (!ctx) return false;
    int outl = 0;
    const int n = static_cast<int>(in.size());
    const int ok = decrypt_ ? EVP_DecryptUpdate(ctx, out, &outl, in.data(), n)
                            : EVP_EncryptUpdate(ctx, out, &outl, in.data(), n);
    if (ok != 1 || outl < 0) return false;
    produced = static_cast<std::size_t>(outl);
    return true;
}

}  // namespace kestravon::crypto
