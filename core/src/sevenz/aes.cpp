#include "sevenz/aes.hpp"

#include <algorithm>
#include <cstring>

#include "text/text.hpp"

namespace kestravon::sevenz {

SzResult<AesParams> parse_aes_props(std::span<const std::uint8_t> props) {
    if (props.empty()) return sz_malformed("AES coder properties are missing");
    AesParams p;
    std::uint8_t b0 = props[0];
    p.cycles_power = b0 & 0x3F;
    if (p.cycles_power > kMaxCyclesPower && p.cycles_power != 0x3F)
        return sz_unsupported("unsupported method: AES key derivation with 2^" + std::to_string(p.cycles_power) + " rounds");
    if ((b0 & 0xC0) == 0) {
        if (props.size() != 1) return sz_malformed("AES coder properties are malformed");
        return p;
    }
    if (props.size() < 2) return sz_malformed("AES coder properties are malformed");
    std::uint8_t b1 = props[1];
    std::size_t salt_size = ((b0 >> 7) & 1) + (b1 >> 4);
    std::size_t iv_size = ((b0 >> 6) & 1) + (b1 & 0x0F);
    if (props.size() != 2 + salt_size + iv_size) return sz_malformed("AES coder properties are malformed");
    p.salt.assign(props.begin() + 2, props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size));
    std::copy_n(props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size), iv_size, p.iv.begin());
    return p;
}

std::vector<std::uint8_t> aes_props(unsigned cycles_power, std::span<const std::uint8_t, 16> salt,
                                    std::span<const std::uint8_t, 16> iv) {
    std::vector<std::uint8_t> out;
    out.reserve(34);
    out.push_back(static_cast<std::uint8_t>(0xC0 | (cycles_power & 0x3F)));
    out.push_back(0xFF);
    out.insert(out.end(), salt.begin(), salt.end());
    out.insert(out.end(), iv.begin(), iv.end());
    return out;
}

AesKey derive_key(std::string_view password_utf8, unsigned cycles_power, std::span<const std::uint8_t> salt) {
    std::string pw = text::utf8_to_utf16le(password_utf8);
    AesKey key{};
    if (cycles_power == 0x3F) {
        // No hashing: salt and password laid out in the key.
        std::size_t pos = 0;
        for (std::size_t i = 0; i < salt.size() && pos < key.size(); ++i) key[pos++] = salt[i];
        for (std::size_t i = 0; i < pw.size() && pos < key.size(); ++i) key[pos++] = static_cast<std::uint8_t>(pw[i]);
        return key;
    }
    // One round is salt + password + counter; rounds are gathered into batches so that the
    // digest is fed large buffers.
    const std::size_t round = salt.size() + pw.size() + 8;
    const std::uint64_t rounds = std::uint64_t(1) << cycles_power;
    const std::size_t batch_rounds = static_cast<std::size_t>(std::min<std::uint64_t>(rounds, 1024));
    std::vector<std::uint8_t> batch(round * batch_rounds);
    crypto::Sha256 md;
    std::uint64_t counter = 0;
    for (std::uint64_t done = 0; done < rounds; done += batch_rounds) {
        std::uint8_t* p = batch.data();
        for (std::size_t r = 0; r < batch_rounds; ++r, ++counter) {
            if (!salt.empty()) std::memcpy(p, salt.data(), salt.size());
            p += salt.size();
            std::memcpy(p, pw.data(), pw.size());
            p += pw.size();
            for (int b = 0; b < 8; ++b) *p++ = static_cast<std::uint8_t>(counter >> (8 * b));
        }
        md.update(batch);
    }
    md.finish(key);
    return key;
}

AesKey KeyCache::get(std::string_view password, unsigned cycles_power, std::span<const std::uint8_t> salt) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_ || cycles_ != cycles_power || !std::equal(salt.begin(), salt.end(), salt_.begin(), salt_.end())) {
        key_ = derive_key(password, cycles_power, salt);
        cycles_ = cycles_power;
        salt_.assign(salt.begin(), salt.end());
        valid_ = true;
    }
    return key_;
}

namespace {

class AesDecoder final : public io::Reader {
public:
    AesDecoder(std::unique_ptr<io::Reader> in, const AesKey& key, const std::array<std::uint8_t, 16>& iv)
        : in_(std::move(in)), inbuf_(64 * 1024), outbuf_(64 * 1024 + 32) {
        cipher_.init(crypto::Aes::Mode::CbcDecrypt, key, iv);
    }

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        while (pos_ == end_) {
            if (eof_) return 0;
            // Keep a whole number of blocks; a trailing partial block is ignored, as the
            // packed size of this coder is always a multiple of 16 when it is sound.
            auto n = io::read_full(*in_, std::span(inbuf_.data() + have_, inbuf_.size() - have_));
            if (!n) return tl::unexpected(n.error());
            have_ += *n;
            if (*n == 0) eof_ = true;
            std::size_t whole = have_ & ~std::size_t(15);
            if (whole == 0) {
                if (eof_) return 0;
                continue;
            }
            std::size_t outl = 0;
            if (!cipher_.update(std::span(inbuf_.data(), whole), outbuf_.data(), outl))
                return io::io_fail(IoError::msg("AES decryption failed"));
            std::memmove(inbuf_.data(), inbuf_.data() + whole, have_ - whole);
            have_ -= whole;
            pos_ = 0;
            end_ = outl;
        }
        std::size_t k = std::min(out.size(), end_ - pos_);
        std::memcpy(out.data(), outbuf_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::unique_ptr<io::Reader> in_;
    crypto::Aes cipher_;
    std::vector<std::uint8_t> inbuf_, outbuf_;
    std::size_t have_ = 0, pos_ = 0, end_ = 0;
    bool eof_ = false;
};

}  // namespace

std::unique_ptr<io::Reader> aes_decoder(std::unique_ptr<io::Reader> in, const AesKey& key,
                                        const std::array<std::uint8_t, 16>& iv) {
    return std::make_unique<AesDecoder>(std::move(in), key, iv);
}

AesEncoder::AesEncoder(io::Writer& out, const AesKey& key, const std::array<std::uint8_t, 16>& iv) : out_(out) {
    cipher_.init(crypto::Aes::Mode::CbcEncrypt, key, iv);
}

io::IoResult<void> AesEncoder::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        std::size_t k = std::min<std::size_t>(data.size(), 64 * 1024);
        buf_.resize(k + 32);
        std::size_t outl = 0;
        if (!cipher_.update(data.first(k), buf_.data(), outl)) return io::io_fail(IoError::msg("AES encryption failed"));
        if (outl > 0) {
            if (auto ok = out_.write(std::span(buf_.data(), outl)); !ok) return ok;
            written_ += outl;
        }
        in_total_ += k;
        data = data.subspan(k);
    }
    return {};
}

io::IoResult<void> AesEncoder::finish() {
    // Zero-pad to the block size; the next coder's size says where the data ends.
    std::size_t rem = static_cast<std::size_t>(in_total_ % 16);
    if (rem != 0) {
        std::uint8_t zeros[16] = {};
        if (auto ok = write(std::span<const std::uint8_t>(zeros, 16 - rem)); !ok) return ok;
    }
    return {};
}

}  // namespace kestravon::sevenz
