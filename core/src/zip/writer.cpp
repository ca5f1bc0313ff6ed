#include "zip/writer.hpp"

#include <array>
#include <cstring>
#include <ctime>

#include "codec/crc32.hpp"
#include "text/text.hpp"

namespace kestravon::zip {

namespace {

std::uint32_t pack_dos(std::int64_t unix_seconds, bool local) {
    constexpr std::uint32_t kEpoch = ((0u << 9) | (1u << 5) | 1u) << 16;  // 1980-01-01 00:00:00
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) return kEpoch;
    int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return kEpoch;
    std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) | (static_cast<std::uint32_t>(tm.tm_mon + 1) << 5) |
                         static_cast<std::uint32_t>(tm.tm_mday);
    std::uint32_t time = (static_cast<std::uint32_t>(tm.tm_hour) << 11) | (static_cast<std::uint32_t>(tm.tm_min) << 5) |
                         static_cast<std::uint32_t>(tm.tm_sec / 2);
    return (date << 16) | time;
}

// The extended-timestamp field holds the time as 32 unsigned bits.
bool timestamp_fits(const EntrySettings& s) { return s.unix_time && *s.unix_time >= 0 && *s.unix_time <= 0xFFFFFFFFll; }
constexpr std::uint16_t kTimestampLen = 4 + 5;  // header, flags and the modification time

void put_timestamp(ByteSink& b, std::int64_t t) {
    b.u16(kExtraTimestamp);
    b.u16(5);
    b.out.push_back(1);  // the modification time follows
    b.u32(static_cast<std::uint32_t>(t));
}

}  // namespace

std::uint32_t dos_time(std::int64_t unix_seconds) { return pack_dos(unix_seconds, false); }
std::uint32_t dos_local_time(std::int64_t unix_seconds) { return pack_dos(unix_seconds, true); }

namespace {

constexpr std::uint16_t kMadeBy = (kHostUnix << 8) | 63;
constexpr std::uint16_t kNeedDefault = 20;
constexpr std::uint16_t kNeedZip64 = 45;
constexpr std::uint16_t kNeedAes = 51;
constexpr std::uint8_t kAes256 = 3;
constexpr std::size_t kAesSalt = 16;
// Entries whose compressed data fits here are written once, header first, with their
// final values; larger ones get their header patched in place afterwards.
constexpr std::size_t kStageLimit = 256 * 1024;
constexpr std::uint64_t kLargeLimit = 0xFFFFFFFEu;  // the largest size without ZIP64

ZipError large_file_error() { return ZipError::io_error(IoError::msg("Large file option has not been set")); }

}  // namespace

// The entry's compressed bytes on their way to the archive: encrypted when AES is on.
class Writer::EntrySink final : public io::Writer {
public:
    explicit EntrySink(zip::Writer& w) : w_(w) {}
    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (!w_.aes_) return w_.emit(data);
        while (!data.empty()) {
            std::size_t n = std::min(data.size(), buf_.size());
            std::memcpy(buf_.data(), data.data(), n);
            auto chunk = std::span(buf_).first(n);
            if (!w_.aes_->encrypt(chunk)) return io::io_fail(IoError::msg("AES encryption failed"));
            if (auto ok = w_.emit(chunk); !ok) return ok;
            data = data.subspan(n);
        }
        return {};
    }

private:
    zip::Writer& w_;
    std::array<std::uint8_t, 16384> buf_;
};

Writer::Writer(io::Writer& out) : out_(out) {}
Writer::~Writer() = default;

io::IoResult<PackedData> pack(std::span<const std::uint8_t> data, int level, bool whole) {
    PackedData p;
    p.size = data.size();
    p.crc = codec::crc32_update(0, data);
    if (data.empty()) return p;
    if (whole && codec::WholeDeflate::available()) {
        thread_local std::unique_ptr<codec::WholeDeflate> one_shot;
        if (!one_shot) one_shot = std::make_unique<codec::WholeDeflate>();
        auto packed = one_shot->compress(data, level);
        if (packed.empty()) return io::io_fail(IoError::msg("Deflate compressor failed"));
        p.deflate.assign(packed.begin(), packed.end());
        return p;
    }
    // The streaming encoder's bytes, which do not depend on how the data is handed to it.
    io::VectorWriter out;
    auto enc = codec::deflate_encoder(out, level);
    if (!enc) return io::io_fail(IoError::msg("Deflate encoder is not available"));
    if (auto ok = enc->write(data); !ok) return tl::unexpected(ok.error());
    if (auto ok = enc->finish(); !ok) return tl::unexpected(ok.error());
    p.deflate = std::move(out.data);
    return p;
}

ZipResult<void> Writer::write_packed(const PackedData& data) {
    if (!cur_.open || cur_.is_dir) return invalid("no file entry is open");
    if (cur_.settings.method != kDeflate || cur_.size != 0 || encoder_ || cur_.whole)
        return invalid("the entry's data is already begun");
    if (data.size == 0) return {};
    if (!cur_.settings.large_file && data.size > kLargeLimit) return zip_fail(large_file_error());
    cur_.whole = true;
    cur_.size = data.size;
    cur_.crc = data.crc;
    if (auto ok = sink_->write(data.deflate); !ok) {
        if (sink_error_) return zip_fail(ZipError::io_error(std::move(*sink_error_)));
        return zip_fail(ZipError::io_error(std::move(ok.error())));
    }
    return {};
}

ZipResult<void> Writer::start_encoder() {
    encoder_ = cur_.settings.threads > 1
                   ? codec::threaded_deflate_encoder(*sink_, cur_.settings.level, cur_.settings.threads)
                   : codec::deflate_encoder(*sink_, cur_.settings.level);
    if (!encoder_) return zip_fail(ZipError::io_error(IoError::msg("Deflate encoder is not available")));
    return {};
}

ZipResult<void> Writer::add_directory(std::string_view name, const EntrySettings& settings) {
    EntrySettings s;
    s.method = kStored;
    s.dos_time = settings.dos_time;
    s.unix_time = settings.unix_time;
    s.unix_mode = (settings.unix_mode & 0170000) == 040000 ? settings.unix_mode : 040755;
    return begin_entry(name, s, true);
}

ZipResult<void> Writer::start_file(std::string_view name, const EntrySettings& settings) {
    return begin_entry(name, settings, false);
}

ZipResult<void> Writer::begin_entry(std::string_view name, const EntrySettings& s, bool is_dir) {
    if (cur_.open)
        if (auto ok = end_entry(); !ok) return ok;
    if (name.size() > kMax16) return invalid("file name is too long: " + std::string(name));
    if (!names_.emplace(name).second) return invalid("Duplicate filename: " + std::string(name));

    cur_ = Current{};
    cur_.open = true;
    cur_.is_dir = is_dir;
    cur_.name.assign(name);
    cur_.settings = s;
    cur_.offset = pos_;
    bool aes = !is_dir && s.password.has_value();
    bool large = !is_dir && s.large_file;

    std::uint16_t flags = text::is_ascii(name) ? 0 : kFlagUtf8;
    if (aes) flags |= kFlagEncrypted;
    std::uint16_t need = aes ? kNeedAes : large ? kNeedZip64 : kNeedDefault;
    const bool stamp = timestamp_fits(s);
    std::uint16_t extra_len =
        static_cast<std::uint16_t>((large ? 4 + 16 : 0) + (aes ? 4 + 7 : 0) + (stamp ? kTimestampLen : 0));
    header_.clear();
    ByteSink h{header_};
    h.u32(kLocalSig);
    h.u16(need);
    h.u16(flags);
    h.u16(aes ? kAesMethod : s.method);
    h.u32(s.dos_time);  // time, then date
    h.u32(0);           // CRC-32, settled at the end
    h.u32(large ? kMax32 : 0);
    h.u32(large ? kMax32 : 0);
    h.u16(static_cast<std::uint16_t>(name.size()));
    h.u16(extra_len);
    h.bytes(name);
    if (large) {
        h.u16(kExtraZip64);
        h.u16(16);
        h.u64(0);
        h.u64(0);
    }
    if (aes) {
        cur_.aes_field_at = header_.size();
        h.u16(kExtraAes);
        h.u16(7);
        h.u16(2);  // vendor version, settled at the end
        h.bytes("AE");
        header_.push_back(kAes256);
        h.u16(s.method);
    }
    if (stamp) put_timestamp(h, *s.unix_time);
    cur_.header_len = header_.size();
    staged_.clear();

    if (is_dir) return end_entry();

    sink_ = std::make_unique<EntrySink>(*this);
    aes_.reset();
    if (aes) {
        std::array<std::uint8_t, kAesSalt + kAesVerifierSize> head;
        if (!random_fill(std::span(head).first(kAesSalt)))
            return zip_fail(ZipError::io_error(IoError::msg("random source failed")));
        AesKeys keys;
        const auto& pw = *s.password;
        if (!derive_aes_keys({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()},
                             std::span(head).first(kAesSalt), kAes256, keys))
            return zip_fail(ZipError::io_error(IoError::msg("AES key derivation failed")));
        head[kAesSalt] = keys.verifier[0];
        head[kAesSalt + 1] = keys.verifier[1];
        aes_ = std::make_unique<AesStream>();
        if (!aes_->init(keys)) return zip_fail(ZipError::io_error(IoError::msg("AES is not available")));
        if (auto ok = emit(head); !ok) return zip_fail(ZipError::io_error(std::move(ok.error())));
    }
    encoder_.reset();
    return {};
}

ZipResult<void> Writer::write_whole(std::span<const std::uint8_t> data) {
    if (!codec::WholeDeflate::available()) return write(data);
    if (!cur_.open || cur_.is_dir) return invalid("no file entry is open");
    if (cur_.settings.method != kDeflate || cur_.size != 0 || encoder_ || cur_.whole || data.empty()) return write(data);
    if (!cur_.settings.large_file && data.size() > kLargeLimit) return zip_fail(large_file_error());
    if (!one_shot_) one_shot_ = std::make_unique<codec::WholeDeflate>();
    auto packed = one_shot_->compress(data, cur_.settings.level);
    if (packed.empty()) return zip_fail(ZipError::io_error(IoError::msg("Deflate compressor failed")));
    cur_.whole = true;
    cur_.size = data.size();
    cur_.crc = codec::crc32_update(0, data);
    if (auto ok = sink_->write(packed); !ok) {
        if (sink_error_) return zip_fail(ZipError::io_error(std::move(*sink_error_)));
        return zip_fail(ZipError::io_error(std::move(ok.error())));
    }
    return {};
}

ZipResult<void> Writer::write(std::span<const std::uint8_t> data) {
    if (!cur_.open || cur_.is_dir) return invalid("no file entry is open");
    if (cur_.whole) return invalid("the entry's data is already complete");
    if (data.empty()) return {};
    if (!encoder_ && cur_.settings.method == kDeflate)
        if (auto ok = start_encoder(); !ok) return ok;
    if (!cur_.settings.large_file && data.size() > kLargeLimit - cur_.size) return zip_fail(large_file_error());
    cur_.size += data.size();
    cur_.crc = codec::crc32_update(cur_.crc, data);
    auto ok = encoder_ ? encoder_->write(data) : sink_->write(data);
    if (!ok) {
        if (sink_error_) return zip_fail(ZipError::io_error(std::move(*sink_error_)));
        return zip_fail(ZipError::io_error(std::move(ok.error())));
    }
    return {};
}

io::IoResult<void> Writer::emit(std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    if (!cur_.settings.large_file && data.size() > kLargeLimit - cur_.compressed) {
        sink_error_ = IoError::msg("Large file option has not been set");
        return io::io_fail(*sink_error_);
    }
    cur_.compressed += data.size();
    if (!cur_.header_written) {
        if (staged_.size() + data.size() <= kStageLimit) {
            staged_.insert(staged_.end(), data.begin(), data.end());
            return {};
        }
        // Too big to hold back: the header goes out now and is completed later.
        if (auto ok = out_.write(header_); !ok) return ok;
        pos_ += header_.size();
        cur_.header_written = true;
        if (!staged_.empty()) {
            if (auto ok = out_.write(staged_); !ok) return ok;
            pos_ += staged_.size();
            staged_.clear();
        }
    }
    if (auto ok = out_.write(data); !ok) return ok;
    pos_ += data.size();
    return {};
}

ZipResult<void> Writer::end_entry() {
    cur_.open = false;
    auto io_err = [](IoError e) { return zip_fail(ZipError::io_error(std::move(e))); };
    const EntrySettings& s = cur_.settings;
    bool aes = !cur_.is_dir && s.password.has_value();
    bool large = !cur_.is_dir && s.large_file;
    std::uint16_t version = 0;

    if (!cur_.is_dir) {
        sink_error_.reset();
        // An entry without data still holds a (minimal) Deflate stream.
        if (!encoder_ && !cur_.whole && s.method == kDeflate)
            if (auto ok = start_encoder(); !ok) return ok;
        if (encoder_) {
            auto ok = encoder_->finish();
            if (!ok) return io_err(sink_error_ ? std::move(*sink_error_) : std::move(ok.error()));
            encoder_.reset();
        }
        if (aes) {
            std::array<std::uint8_t, kAesAuthSize> code;
            if (!aes_->auth_code(code)) return io_err(IoError::msg("AES authentication failed"));
            aes_.reset();
            if (auto ok = emit(code); !ok) return io_err(std::move(ok.error()));
            // Short files reveal less with AE-2, which stores no CRC.
            version = cur_.size < 20 ? 2 : 1;
        }
        sink_.reset();
    }
    std::uint32_t stored_crc = version == 2 ? 0 : cur_.crc;

    // Complete the local header.
    put32(&header_[14], stored_crc);
    if (large) {
        std::size_t z = kLocalSize + cur_.name.size() + 4;
        put64(&header_[z], cur_.size);
        put64(&header_[z + 8], cur_.compressed);
    } else {
        put32(&header_[18], static_cast<std::uint32_t>(cur_.compressed));
        put32(&header_[22], static_cast<std::uint32_t>(cur_.size));
    }
    if (aes) put16(&header_[cur_.aes_field_at + 4], version);

    if (!cur_.header_written) {
        if (auto ok = out_.write(header_); !ok) return io_err(std::move(ok.error()));
        pos_ += header_.size();
        if (!staged_.empty()) {
            if (auto ok = out_.write(staged_); !ok) return io_err(std::move(ok.error()));
            pos_ += staged_.size();
        }
    } else {
        if (auto ok = out_.seek(static_cast<std::int64_t>(cur_.offset), io::Whence::Set); !ok)
            return io_err(std::move(ok.error()));
        if (auto ok = out_.write(header_); !ok) return io_err(std::move(ok.error()));
        auto end = out_.seek(0, io::Whence::End);
        if (!end) return io_err(std::move(end.error()));
        if (*end != pos_) return io_err(IoError::msg("archive position lost"));
    }
    staged_.clear();
    if (staged_.capacity() > kStageLimit) staged_.shrink_to_fit();

    // The central record.
    bool off64 = cur_.offset >= kMax32;
    bool sizes64 = large;
    std::uint16_t z64_len = static_cast<std::uint16_t>((sizes64 ? 16 : 0) + (off64 ? 8 : 0));
    const bool stamp = timestamp_fits(s);
    std::uint16_t extra_len = static_cast<std::uint16_t>((z64_len ? 4 + z64_len : 0) + (aes ? 4 + 7 : 0) +
                                                         (stamp ? kTimestampLen : 0));
    std::uint16_t flags = get16(&header_[6]);
    std::uint16_t need = aes ? kNeedAes : (large || off64) ? kNeedZip64 : kNeedDefault;
    ByteSink c{central_};
    c.u32(kCentralSig);
    c.u16(kMadeBy);
    c.u16(need);
    c.u16(flags);
    c.u16(get16(&header_[8]));
    c.u32(s.dos_time);
    c.u32(stored_crc);
    c.u32(sizes64 ? kMax32 : static_cast<std::uint32_t>(cur_.compressed));
    c.u32(sizes64 ? kMax32 : static_cast<std::uint32_t>(cur_.size));
    c.u16(static_cast<std::uint16_t>(cur_.name.size()));
    c.u16(extra_len);
    c.u16(0);  // comment
    c.u16(0);  // disk
    c.u16(0);  // internal attributes
    // The DOS attributes beside the mode: directory, and read-only where the owner may not write.
    c.u32((s.unix_mode << 16) | (cur_.is_dir ? 0x10u : 0u) | ((s.unix_mode & 0200) ? 0u : 0x01u));
    c.u32(off64 ? kMax32 : static_cast<std::uint32_t>(cur_.offset));
    c.bytes(cur_.name);
    if (z64_len) {
        c.u16(kExtraZip64);
        c.u16(z64_len);
        if (sizes64) {
            c.u64(cur_.size);
            c.u64(cur_.compressed);
        }
        if (off64) c.u64(cur_.offset);
    }
    if (aes) {
        c.u16(kExtraAes);
        c.u16(7);
        c.u16(version);
        c.bytes("AE");
        central_.push_back(kAes256);
        c.u16(s.method);
    }
    if (stamp) put_timestamp(c, *s.unix_time);
    ++count_;
    return {};
}

ZipResult<void> Writer::finish() {
    if (cur_.open)
        if (auto ok = end_entry(); !ok) return ok;
    auto io_err = [](IoError e) { return zip_fail(ZipError::io_error(std::move(e))); };
    std::uint64_t cd_offset = pos_;
    std::uint64_t cd_size = central_.size();
    std::vector<std::uint8_t> tail;
    ByteSink t{tail};
    bool zip64 = count_ >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
    if (zip64) {
        std::uint64_t rec_pos = cd_offset + cd_size;
        t.u32(kZip64EndSig);
        t.u64(kZip64EndSize - 12);
        t.u16(kMadeBy);
        t.u16(kNeedZip64);
        t.u32(0);
        t.u32(0);
        t.u64(count_);
        t.u64(count_);
        t.u64(cd_size);
        t.u64(cd_offset);
        t.u32(kZip64LocatorSig);
        t.u32(0);
        t.u64(rec_pos);
        t.u32(1);
    }
    t.u32(kEndSig);
    t.u16(0);
    t.u16(0);
    std::uint16_t n16 = count_ >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count_);
    t.u16(n16);
    t.u16(n16);
    t.u32(cd_size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_size));
    t.u32(cd_offset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_offset));
    t.u16(0);
    if (auto ok = out_.write(central_); !ok) return io_err(std::move(ok.error()));
    if (auto ok = out_.write(tail); !ok) return io_err(std::move(ok.error()));
    pos_ += central_.size() + tail.size();
    return {};
}

}  // namespace kestravon::zip
