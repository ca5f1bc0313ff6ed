#include "zip/reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "codec/codec.hpp"
#include "codec/crc32.hpp"
#include "fs/filetime.hpp"
#include "text/text.hpp"
#include "zip/crypto.hpp"
#include "zip/methods.hpp"

namespace kestravon::zip {

namespace {

// Reads exactly out.size() bytes at pos; a short read means the file ended early.
ZipResult<void> pread_exact(io::File& f, std::span<std::uint8_t> out, std::uint64_t pos, const char* what) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = f.pread(out.subspan(done), pos + done);
        if (!n) return zip_fail(ZipError::io_error(std::move(n.error())));
        if (*n == 0) return invalid(std::string(what) + " is truncated");
        done += *n;
    }
    return {};
}

std::string quote_name(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

ZipResult<std::size_t> parse_central(const std::uint8_t* r, std::size_t avail, std::uint64_t base, CentralEntry& ce,
                                     DiskStarts disks) {
    if (avail < kCentralSize) return invalid("central directory is truncated");
    if (get32(r) != kCentralSig) return invalid("invalid central directory header signature");
    ce.version_made_by = get16(r + 4);
    ce.flags = get16(r + 8);
    ce.stored_method = ce.method = get16(r + 10);
    ce.dos_time = static_cast<std::uint32_t>(get16(r + 12)) | (static_cast<std::uint32_t>(get16(r + 14)) << 16);
    ce.crc = get32(r + 16);
    ce.compressed = get32(r + 20);
    ce.size = get32(r + 24);
    ce.name_len = get16(r + 28);
    ce.extra_len = get16(r + 30);
    std::uint16_t comment_len = get16(r + 32);
    ce.external_attr = get32(r + 38);
    ce.local_offset = get32(r + 42);
    std::uint32_t disk = get16(r + 34);
    std::size_t rec_len = kCentralSize + ce.name_len + ce.extra_len + comment_len;
    if (rec_len > avail) return invalid("central directory is truncated");

    auto extra = std::span<const std::uint8_t>(r + kCentralSize + ce.name_len, ce.extra_len);
    bool need_size = ce.size == kMax32, need_comp = ce.compressed == kMax32, need_off = ce.local_offset == kMax32;
    bool need_disk = disk == 0xFFFF;
    bool short_zip64 = false;
    for_each_extra(extra, [&](std::uint16_t id, std::span<const std::uint8_t> d) {
        if (id == kExtraZip64) {
            std::size_t at = 0;
            auto take = [&](std::uint64_t& v) {
                if (at + 8 > d.size()) {
                    short_zip64 = true;
                    return;
                }
                v = get64(&d[at]);
                at += 8;
            };
            if (need_size) take(ce.size);
            if (need_comp) take(ce.compressed);
            if (need_off) take(ce.local_offset);
            if (need_disk && at + 4 <= d.size()) disk = get32(&d[at]);
        } else if (id == kExtraAes && d.size() >= 7 && ce.stored_method == kAesMethod) {
            ce.aes_version = get16(&d[0]);
            ce.aes_strength = d[4];
            ce.method = get16(&d[5]);
            if (ce.aes_version == 0) ce.aes_version = 1;
        } else if (id == kExtraNtfs && d.size() >= 4 + 4 + 24) {
            // Reserved, then tagged attributes; tag 1 holds modification, access and creation
            // times in 100 ns ticks since 1601.
            std::size_t at = 4;
            while (at + 4 <= d.size()) {
                std::uint16_t tag = get16(&d[at]), len = get16(&d[at + 2]);
                if (at + 4 + len > d.size()) break;
                if (tag == 1 && len >= 24) {
                    FileTime t = from_filetime(get64(&d[at + 4]));
                    ce.ext_time = t.seconds;
                    ce.ext_time_ns = t.nanoseconds;
                    ce.has_ext_time = true;
                    break;
                }
                at += 4 + std::size_t(len);
            }
        } else if (id == kExtraTimestamp && d.size() >= 5 && (d[0] & 1) && !ce.has_ext_time) {
            ce.ext_time = get32(&d[1]);
            ce.ext_time_ns = 0;
            ce.has_ext_time = true;
        }
        return true;
    });
    if (short_zip64)
        return invalid("ZIP64 extra field of entry " + quote_name(text::utf8_repair(std::string_view(
                                                            reinterpret_cast<const char*>(r + kCentralSize), ce.name_len))) +
                       " is too short");
    if (!disks.empty()) {
        // The offset counts within the part the record names.
        if (disk >= disks.size()) return invalid("local header is on a part that the archive does not have");
        base = disks[disk];
    }
    if (ce.local_offset > UINT64_MAX - base) return invalid("local header offset is out of range");
    ce.local_offset += base;
    return rec_len;
}

// ---------------------------------------------------------------- opening

ZipResult<Archive> Archive::open(io::File& file, DiskStarts disks) {
    auto size = file.size();
    if (!size) return zip_fail(ZipError::io_error(std::move(size.error())));
    Archive a(file);
    a.file_size_ = *size;
    if (auto ok = a.read_directory(*size, disks); !ok) return tl::unexpected(std::move(ok.error()));
    return a;
}

namespace {
// Entries of at most this many stored bytes are read through the read-ahead window, which
// reads this much at a time.
constexpr std::uint64_t kSmallEntry = 16 * 1024;
constexpr std::size_t kAheadWindow = 64 * 1024;
// An unencrypted small entry of up to this many bytes is decoded whole when it is opened.
constexpr std::uint64_t kWholeEntry = 256 * 1024;
}  // namespace

const std::uint8_t* Archive::ahead(std::uint64_t pos, std::size_t len) {
    if (pos >= ahead_pos_ && pos - ahead_pos_ <= ahead_len_ && len <= ahead_len_ - (pos - ahead_pos_))
        return ahead_.data() + (pos - ahead_pos_);
    if (pos > file_size_ || len > file_size_ - pos) return nullptr;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(kAheadWindow, len), file_size_ - pos));
    if (ahead_.size() < want) ahead_.resize(want);
    std::size_t got = 0;
    while (got < want) {
        auto n = file_->pread(std::span(ahead_.data() + got, want - got), pos + got);
        if (!n || *n == 0) break;
        got += *n;
    }
    ahead_pos_ = pos;
    ahead_len_ = got;
    return got >= len ? ahead_.data() : nullptr;
}

ZipResult<DirectoryBounds> find_directory(io::File& file, std::uint64_t file_size, DiskStarts disks) {
    if (file_size < kEndSize) return invalid("could not find central directory end");

    // The end record sits within the last 64 KiB + 22 bytes; one read covers it and the
    // ZIP64 locator in front of it.
    std::uint64_t tail_len = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment + kZip64LocatorSize);
    std::uint64_t tail_pos = file_size - tail_len;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_len));
    if (auto ok = pread_exact(file, tail, tail_pos, "end of central directory"); !ok) return tl::unexpected(std::move(ok.error()));

    std::optional<std::size_t> end_at;
    for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
        if (tail[i] != 0x50 || get32(&tail[i]) != kEndSig) continue;
        std::uint16_t comment_len = get16(&tail[i + 20]);
        if (i + kEndSize + comment_len <= tail.size()) {
            end_at = i;
            break;
        }
    }
    if (!end_at) return invalid("could not find central directory end");
    const std::uint8_t* e = &tail[*end_at];
    std::uint64_t end_pos = tail_pos + *end_at;
    std::uint64_t count = get16(e + 10);
    std::uint64_t cd_size = get32(e + 12);
    std::uint64_t cd_offset = get32(e + 16);
    std::uint64_t cd_region_end = end_pos;  // the central directory ends before this
    bool zip64 = false;
    // The start of the part that holds a record, in a set of parts.
    auto part_start = [&](std::uint32_t disk) -> std::optional<std::uint64_t> {
        if (disks.empty()) return std::uint64_t{0};
        if (disk >= disks.size()) return std::nullopt;
        return disks[disk];
    };
    std::uint32_t cd_disk = get16(e + 6);

    if (end_pos >= kZip64LocatorSize) {
        std::array<std::uint8_t, kZip64LocatorSize> loc;
        std::uint64_t loc_pos = end_pos - kZip64LocatorSize;
        if (loc_pos >= tail_pos) std::memcpy(loc.data(), &tail[loc_pos - tail_pos], loc.size());
        else if (auto ok = pread_exact(file, loc, loc_pos, "ZIP64 locator"); !ok) return tl::unexpected(std::move(ok.error()));
        if (get32(loc.data()) == kZip64LocatorSig) {
            auto rec_part = part_start(get32(loc.data() + 4));
            if (!rec_part) return invalid("ZIP64 end of central directory record is on a missing part");
            std::uint64_t rec_pos = get64(loc.data() + 8);
            if (rec_pos > UINT64_MAX - *rec_part) return invalid("ZIP64 end of central directory record not found");
            rec_pos += *rec_part;
            std::array<std::uint8_t, kZip64EndSize> rec{};
            auto read_rec = [&](std::uint64_t pos) -> ZipResult<bool> {
                if (loc_pos < kZip64EndSize || pos > loc_pos - kZip64EndSize) return false;
                if (auto ok = pread_exact(file, rec, pos, "ZIP64 end of central directory"); !ok)
                    return tl::unexpected(std::move(ok.error()));
                return get32(rec.data()) == kZip64EndSig;
            };
            auto found = read_rec(rec_pos);
            if (!found) return tl::unexpected(std::move(found.error()));
            if (!*found) {
                // Data in front of the archive shifts every offset; the record usually sits
                // right before the locator.
                rec_pos = loc_pos - kZip64EndSize;
                found = read_rec(rec_pos);
                if (!found) return tl::unexpected(std::move(found.error()));
            }
            if (!*found) return invalid("ZIP64 end of central directory record not found");
            count = get64(rec.data() + 32);
            cd_size = get64(rec.data() + 40);
            cd_offset = get64(rec.data() + 48);
            cd_disk = get32(rec.data() + 20);
            cd_region_end = rec_pos;
            zip64 = true;
        }
    }

    if (!disks.empty()) {
        auto cd_part = part_start(cd_disk);
        if (!cd_part || cd_offset > UINT64_MAX - *cd_part) return invalid("central directory is on a missing part");
        cd_offset += *cd_part;
    }
    if (cd_size > cd_region_end) return invalid("central directory size is out of range");
    std::uint64_t expected_start = cd_region_end - cd_size;
    if (cd_offset > expected_start) return invalid("central directory offset is out of range");
    if (count > cd_size / kCentralSize) return invalid("central directory is too small for its entry count");

    // Offsets are relative to the start of the archive, which may follow other data.
    std::uint64_t base = 0;
    if (cd_offset != expected_start && count > 0 && disks.empty()) {
        std::array<std::uint8_t, 4> sig;
        if (auto ok = pread_exact(file, sig, cd_offset, "central directory"); !ok) return tl::unexpected(std::move(ok.error()));
        if (get32(sig.data()) != kCentralSig) base = expected_start - cd_offset;
    }
    return DirectoryBounds{cd_offset + base, cd_size, count, base, zip64};
}

ZipResult<void> Archive::read_directory(std::uint64_t file_size, DiskStarts disks) {
    auto bounds = find_directory(*file_, file_size, disks);
    if (!bounds) return tl::unexpected(std::move(bounds.error()));
    const std::uint64_t cd_start = bounds->cd_start, cd_size = bounds->cd_size, count = bounds->count,
                        base = bounds->base;
    const bool zip64 = bounds->zip64;

    // The directory is read a window at a time, and of each record only the name and the
    // extra field are kept (in cd_, where `record` points), so that memory grows with what the
    // entries need rather than with their whole records. A window holds the largest record
    // there can be, or the rest of the directory.
    constexpr std::size_t kMaxRecord = kCentralSize + 3 * 0xFFFFu;
    constexpr std::size_t kWindow = std::size_t(1) << 20;
    std::vector<std::uint8_t> window;
    std::uint64_t window_at = 0;
    auto at = [&](std::uint64_t pos) -> ZipResult<const std::uint8_t*> {
        const std::uint64_t want = std::min<std::uint64_t>(cd_size - pos, kMaxRecord);
        if (pos < window_at || pos + want > window_at + window.size()) {
            window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cd_size - pos, kWindow)));
            window_at = pos;
            if (auto ok = pread_exact(*file_, window, cd_start + pos, "central directory"); !ok)
                return tl::unexpected(std::move(ok.error()));
        }
        return window.data() + (pos - window_at);
    };
    cd_.clear();
    cd_.reserve(static_cast<std::size_t>(cd_size - std::min(cd_size, count * kCentralSize)));
    entries_.reserve(static_cast<std::size_t>(count));
    std::uint64_t pos = 0;
    // A 16-bit count wraps past 65,535 entries in archives without ZIP64 records, so
    // records are read for as long as they follow one another.
    for (;;) {
        bool more = entries_.size() < count;
        if (!more && !zip64 && pos + kCentralSize <= cd_size) {
            auto r = at(pos);
            if (!r) return tl::unexpected(std::move(r.error()));
            more = get32(*r) == kCentralSig;
        }
        if (!more) break;
        if (pos + kCentralSize > cd_size) return invalid("central directory is truncated");
        auto r = at(pos);
        if (!r) return tl::unexpected(std::move(r.error()));
        CentralEntry ce;
        auto rec_len = parse_central(*r, static_cast<std::size_t>(window_at + window.size() - pos), base, ce, disks);
        if (!rec_len) return tl::unexpected(std::move(rec_len.error()));
        if (cd_.size() > 0xFFFFFFFFu) return invalid("central directory is too large");
        ce.record = static_cast<std::uint32_t>(cd_.size());
        cd_.insert(cd_.end(), *r + kCentralSize, *r + kCentralSize + ce.name_len + ce.extra_len);
        entries_.push_back(ce);
        pos += *rec_len;
    }
    if (!zip64 && (entries_.size() & 0xFFFF) != (count & 0xFFFF)) return invalid("central directory entry count mismatch");
    std::vector<std::uint8_t>().swap(window);
    cd_.shrink_to_fit();
    entries_.shrink_to_fit();
    std::string legacy;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& ce = entries_[i];
        if (!is_legacy_name(ce.flags, raw_name(i), extra_of(ce))) continue;
        legacy.append(raw_name(i));
        legacy += '\n';
    }
    legacy_encoding_ = legacy_encoding_of(legacy);
    return check_layout(cd_start);
}

// Every entry must own the bytes from its local header to the end of its data: no two
// entries may share them and none may reach into the central directory. Overlapping
// entries are how small archives expand to enormous output.
ZipResult<void> Archive::check_layout(std::uint64_t cd_start) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
    order.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        order.emplace_back(entries_[i].local_offset, static_cast<std::uint32_t>(i));
    std::sort(order.begin(), order.end());
    for (std::size_t k = 0; k < order.size(); ++k) {
        auto& ce = entries_[order[k].second];
        if (ce.local_offset >= cd_start)
            return invalid("local header of entry " + describe(order[k].second) + " is outside the archive's data");
        bool last = k + 1 == order.size();
        ce.limit = last ? cd_start : order[k + 1].first;
        ce.next = last ? kNoEntry : order[k + 1].second;
        if (ce.limit == ce.local_offset)
            return invalid("entries " + describe(order[k].second) + " and " + describe(order[k + 1].second) +
                           " overlap (same local header)");
        std::uint64_t room = ce.limit - ce.local_offset;
        if (room < kLocalSize || room - kLocalSize < ce.compressed) return overlap_error(order[k].second);
    }
    return {};
}

tl::unexpected<ZipError> Archive::overlap_error(std::size_t i) const {
    const auto& ce = entries_[i];
    if (ce.next == kNoEntry) return invalid("data of entry " + describe(i) + " overlaps the central directory");
    return invalid("data of entry " + describe(i) + " overlaps entry " + describe(ce.next));
}

std::string_view Archive::raw_name(std::size_t i) const {
    const auto& ce = entries_[i];
    return {reinterpret_cast<const char*>(cd_.data() + ce.record), ce.name_len};
}

std::string Archive::describe(std::size_t i) const { return quote_name(name(i)); }

EntryName Archive::decoded_name(std::size_t i) const {
    const auto& ce = entries_[i];
    return entry_name(ce.flags, raw_name(i), extra_of(ce), legacy_encoding_);
}

FileTime entry_mtime(const CentralEntry& ce) {
    if (ce.has_ext_time) return FileTime{ce.ext_time, ce.ext_time_ns};
    // MS-DOS time is the writer's local time, to two seconds.
    std::tm tm{};
    std::uint32_t d = ce.dos_time >> 16, t = ce.dos_time & 0xFFFF;
    tm.tm_year = static_cast<int>((d >> 9) + 80);
    tm.tm_mon = static_cast<int>(((d >> 5) & 15)) - 1;
    tm.tm_mday = static_cast<int>(d & 31);
    tm.tm_hour = static_cast<int>(t >> 11);
    tm.tm_min = static_cast<int>((t >> 5) & 63);
    tm.tm_sec = static_cast<int>((t & 31) * 2);
    tm.tm_isdst = -1;
    std::time_t u = std::mktime(&tm);
    return FileTime{u == static_cast<std::time_t>(-1) ? 315532800 : static_cast<std::int64_t>(u), 0};
}

std::uint32_t unix_mode(const CentralEntry& ce) {
    std::uint32_t mode = ce.external_attr >> 16;
    if ((ce.version_made_by >> 8) == kHostUnix) return mode;
    // Some writers on other hosts keep a Unix mode there and say so with bit 15 of the
    // attributes (their Unix extension).
    if ((ce.external_attr & 0x8000u) && mode != 0) return mode;
    return 0;
}

std::string method_name(std::uint16_t method) {
    switch (method) {
    case kStored: return "Store";
    case kShrink: return "Shrink";
    case kImplode: return "Implode";
    case kDeflate: return "Deflate";
    case kDeflate64: return "Deflate64";
    case kBzip2: return "BZip2";
    case kLzma: return "LZMA";
    case kZstd: return "Zstd";
    case kXz: return "XZ";
    case kPpmd: return "PPMd";
    default: return "Method " + std::to_string(method);
    }
}

namespace {

// The Info-ZIP Unicode Path field's UTF-8 name of a legacy-encoded one; it counts only while
// its CRC still matches the stored name.
std::optional<std::string> unicode_path(std::string_view raw, std::span<const std::uint8_t> extra) {
    std::optional<std::string> unicode;
    for_each_extra(extra, [&](std::uint16_t id, std::span<const std::uint8_t> d) {
        if (id != kExtraUnicodePath || d.size() < 5 || d[0] != 1) return true;
        std::uint32_t want = get32(&d[1]);
        auto got = codec::crc32_update(
            0, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
        if (got == want)
            unicode = text::utf8_repair(std::string_view(reinterpret_cast<const char*>(d.data() + 5), d.size() - 5));
        return false;
    });
    return unicode;
}

}  // namespace

bool is_legacy_name(std::uint16_t flags, std::string_view raw, std::span<const std::uint8_t> extra) {
    return !(flags & kFlagUtf8) && !text::utf8_valid(raw) && !unicode_path(raw, extra);
}

EntryName entry_name(std::uint16_t flags, std::string_view raw, std::span<const std::uint8_t> extra,
                     std::string_view legacy_encoding) {
    if (flags & kFlagUtf8) return {text::utf8_repair(raw), false};
    if (auto unicode = unicode_path(raw, extra)) return {std::move(*unicode), false};
    // Writers that leave bit 11 clear store UTF-8 all the same (the archivers of macOS and
    // of most Unix systems): bytes that are valid UTF-8 are that, plain ASCII included.
    // (Code page 437 maps ASCII to itself, so those bytes are the name either way.)
    if (text::utf8_valid(raw)) return {std::string(raw), false};
    if (legacy_encoding.empty()) return {text::cp437_to_utf8(raw), true};
    return {text::decode_with(legacy_encoding, raw), true};
}

std::string legacy_encoding_of(std::string_view joined_names) {
    if (joined_names.empty()) return {};
    // The code pages that DOS and Windows writers (and the tools of their regions) store
    // names in; a Western answer of the detector means code page 437 or its kin, which is
    // the fallback anyway, and other answers are too unsure to beat it.
    static constexpr std::string_view kNameEncodings[] = {
        "Shift_JIS", "EUC-JP", "EUC-KR", "GBK", "gb18030", "Big5", "IBM866", "KOI8-R", "KOI8-U", "windows-1251",
    };
    std::string guess = text::detect_encoding(joined_names);
    for (auto e : kNameEncodings)
        if (guess == e) return guess;
    return {};
}

bool is_dir_entry(const CentralEntry& ce, std::string_view name) {
    if (Archive::is_dir_name(name)) return true;
    // MS-DOS attributes sit in the low byte of the external attributes whatever the host.
    return (ce.external_attr & 0x10) != 0 && ce.size == 0 && ce.compressed <= 2;
}

// ---------------------------------------------------------------- local headers

ZipResult<const CentralEntry*> Archive::locate(std::size_t i) {
    auto& ce = entries_[i];
    if (ce.data_offset != 0) return &ce;
    std::array<std::uint8_t, kLocalSize> h;
    if (const std::uint8_t* near = ce.compressed <= kSmallEntry ? ahead(ce.local_offset, kLocalSize) : nullptr)
        std::memcpy(h.data(), near, kLocalSize);
    else if (auto ok = pread_exact(*file_, h, ce.local_offset, "local file header"); !ok)
        return tl::unexpected(ok.error());
    if (get32(h.data()) != kLocalSig) return invalid("invalid local file header signature for entry " + describe(i));
    std::uint16_t flags = get16(&h[6]);
    std::uint16_t method = get16(&h[8]);
    std::uint16_t name_len = get16(&h[26]);
    std::uint16_t extra_len = get16(&h[28]);
    // The local name may differ from the central one (some writers store another spelling or
    // length there): the data follows the local header's own name and extra field, and the
    // name is the central directory's.
    if (method != ce.stored_method || (flags & kFlagEncrypted) != (ce.flags & kFlagEncrypted))
        return invalid("local file header of entry " + describe(i) + " disagrees with the central directory");
    std::uint64_t header = kLocalSize + std::uint64_t(name_len) + extra_len;
    std::uint64_t room = ce.limit - ce.local_offset;
    if (header > room || room - header < ce.compressed) return overlap_error(i);
    ce.data_offset = ce.local_offset + header;
    return &ce;
}

// ---------------------------------------------------------------- listing in order

namespace {

// A window over a byte range of the file, refilled from wherever the next read begins.
class Window {
public:
    explicit Window(io::File& f) : file_(f) {}
    // Makes [pos, pos + len) available, reading `ahead` bytes from pos (at least len, not
    // past `end`) when it is not. Null when the file ends early or a read fails.
    const std::uint8_t* get(std::uint64_t pos, std::size_t len, std::size_t ahead, std::uint64_t end) {
        if (pos >= start_ && pos - start_ + len <= have_) return buf_.data() + (pos - start_);
        if (pos > end || len > end - pos) return nullptr;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(ahead, len), end - pos));
        if (buf_.size() < want) buf_.resize(want);
        std::size_t got = 0;
        while (got < want) {
            auto n = file_.pread(std::span(buf_.data() + got, want - got), pos + got);
            if (!n || *n == 0) break;
            got += *n;
        }
        start_ = pos;
        have_ = got;
        return got >= len ? buf_.data() : nullptr;
    }

private:
    io::File& file_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t start_ = 0;
    std::size_t have_ = 0;
};

constexpr std::size_t kScanAhead = 256 * 1024;

}  // namespace

bool scan_in_order(io::File& file, const std::function<void(std::uint64_t)>& expect,
                   const std::function<void(const CentralEntry&, std::string&&)>& each) {
    auto size = file.size();
    if (!size) return false;
    auto bounds = find_directory(file, *size);
    if (!bounds) return false;
    const std::uint64_t cd_start = bounds->cd_start, cd_end = cd_start + bounds->cd_size;
    if (cd_end < cd_start) return false;
    expect(bounds->count);
    Window cd(file), local(file);

    // Each entry is passed on once the next one is known: its data must end before the
    // next local header (or the central directory).
    std::optional<CentralEntry> pending;
    std::string pending_name;
    auto settle = [&](std::uint64_t limit) {
        CentralEntry& ce = *pending;
        if (ce.local_offset >= cd_start || limit <= ce.local_offset) return false;
        std::uint64_t room = limit - ce.local_offset;
        if (room < kLocalSize || room - kLocalSize < ce.compressed) return false;
        // Dense archives (small members) are read ahead; otherwise each header alone.
        std::size_t ahead = room < kScanAhead / 4 ? kScanAhead : kLocalSize;
        const std::uint8_t* h = local.get(ce.local_offset, kLocalSize, ahead, cd_start);
        if (!h || get32(h) != kLocalSig) return false;
        std::uint16_t flags = get16(h + 6), method = get16(h + 8), name_len = get16(h + 26), extra_len = get16(h + 28);
        if (method != ce.stored_method || (flags & kFlagEncrypted) != (ce.flags & kFlagEncrypted)) return false;
        std::uint64_t header = kLocalSize + std::uint64_t(name_len) + extra_len;
        if (header > room || room - header < ce.compressed) return false;
        ce.limit = limit;
        ce.data_offset = ce.local_offset + header;
        each(ce, std::move(pending_name));
        return true;
    };

    std::uint64_t n = 0, pos = cd_start;
    for (;;) {
        bool more;
        if (n < bounds->count) {
            more = true;
        } else if (bounds->zip64 || pos + kCentralSize > cd_end) {
            more = false;
        } else {
            // A 16-bit count wraps past 65,535 entries: records count while they follow.
            const std::uint8_t* r = cd.get(pos, kCentralSize, kScanAhead, cd_end);
            more = r && get32(r) == kCentralSig;
        }
        if (!more) break;
        const std::uint8_t* r = cd.get(pos, kCentralSize, kScanAhead, cd_end);
        if (!r) return false;
        std::size_t rec_len = kCentralSize + get16(r + 28) + get16(r + 30) + get16(r + 32);
        r = cd.get(pos, rec_len, kScanAhead, cd_end);
        if (!r) return false;
        CentralEntry ce;
        if (pos - cd_start > 0xFFFFFFFFu) return false;
        ce.record = static_cast<std::uint32_t>(pos - cd_start);
        auto parsed = parse_central(r, rec_len, bounds->base, ce);
        if (!parsed) return false;
        std::string_view raw(reinterpret_cast<const char*>(r + kCentralSize), ce.name_len);
        std::span<const std::uint8_t> extra(r + kCentralSize + ce.name_len, ce.extra_len);
        // Legacy names are read with the code page of all of them: the whole directory first.
        if (is_legacy_name(ce.flags, raw, extra)) return false;
        std::string name = entry_name(ce.flags, raw, extra).text;
        if (pending) {
            if (ce.local_offset <= pending->local_offset) return false;  // not in order
            if (!settle(ce.local_offset)) return false;
        }
        pending = ce;
        pending_name = std::move(name);
        pos += rec_len;
        ++n;
    }
    if (!bounds->zip64 && (n & 0xFFFF) != (bounds->count & 0xFFFF)) return false;
    if (pending && !settle(cd_start)) return false;
    return true;
}

// ---------------------------------------------------------------- entry data

namespace {

enum class Cipher { None, Traditional, Aes };

// The entry's compressed bytes, read with pread and decrypted in place.
class Source final : public io::Reader {
public:
    Source(io::File& f, std::uint64_t pos, std::uint64_t len) : file_(f), pos_(pos), left_(len) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (left_ == 0 || out.empty()) return 0;
        if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
        auto n = file_.pread(out, pos_);
        if (!n) return n;
        if (*n == 0) return io::io_fail(IoError::unexpected_eof());
        auto got = out.first(*n);
        if (cipher == Cipher::Traditional) zc->decrypt(got);
        else if (cipher == Cipher::Aes && !aes.decrypt(got)) return io::io_fail(IoError::msg("AES decryption failed"));
        pos_ += *n;
        left_ -= *n;
        return *n;
    }

    // Reads raw bytes that are not part of the data (headers and trailers).
    ZipResult<void> take_raw(std::span<std::uint8_t> out) {
        if (out.size() > left_) return invalid("entry data is too short for its encryption header");
        if (auto ok = pread_exact(file_, out, pos_, "entry data"); !ok) return ok;
        pos_ += out.size();
        left_ -= out.size();
        return {};
    }
    void shorten(std::uint64_t n) { left_ -= n; }
    std::uint64_t position() const { return pos_; }
    std::uint64_t left() const { return left_; }

    Cipher cipher = Cipher::None;
    std::optional<ZipCrypto> zc;
    AesStream aes;

private:
    io::File& file_;
    std::uint64_t pos_, left_;
};

// Bytes decoded already, handed out as they are read.
class HeldBytes final : public io::Reader {
public:
    explicit HeldBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = std::min(out.size(), bytes_.size() - at_);
        if (n) std::memcpy(out.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Decompressed data with the checks at its end: declared size, CRC-32, AES code (`src`, the
// entry's stored bytes, is absent for data decoded already).
class EntryReader final : public io::Reader {
public:
    EntryReader(io::File& f, Source* src, std::unique_ptr<io::Reader> decoder, const CentralEntry& ce)
        : file_(f), src_(src), decoder_(std::move(decoder)), size_(ce.size), crc_want_(ce.crc),
          check_crc_(ce.aes_version != 2) {}

    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done_ || out.empty()) return 0;
        auto n = decoder_->read(out);
        if (!n) return n;
        if (*n > 0) {
            if (*n > size_ - produced_) return io::io_fail(IoError::msg("entry data is longer than its declared size"));
            produced_ += *n;
            crc_ = codec::crc32_update(crc_, out.first(*n));
            return *n;
        }
        done_ = true;
        if (produced_ != size_) return io::io_fail(IoError::msg("entry data is shorter than its declared size"));
        if (src_ && src_->cipher == Cipher::Aes) {
            // The code covers all of the ciphertext, including bytes the decoder left unread.
            std::uint8_t sink[4096];
            for (;;) {
                auto m = src_->read(sink);
                if (!m) return tl::unexpected(m.error());
                if (*m == 0) break;
            }
            std::array<std::uint8_t, kAesAuthSize> want, got;
            std::size_t done = 0;
            while (done < want.size()) {
                auto m = file_.pread(std::span(want).subspan(done), src_->position() + done);
                if (!m) return tl::unexpected(m.error());
                if (*m == 0) return io::io_fail(IoError::unexpected_eof());
                done += *m;
            }
            if (!src_->aes.auth_code(got) || got != want)
                return io::io_fail(IoError::msg("authentication code mismatch"));
        }
        if (check_crc_ && crc_ != crc_want_) return io::io_fail(IoError::msg("Invalid checksum"));
        return 0;
    }

private:
    io::File& file_;
    Source* src_;
    std::unique_ptr<io::Reader> decoder_;
    std::uint64_t size_, produced_ = 0;
    std::uint32_t crc_ = 0, crc_want_;
    bool check_crc_;
    bool done_ = false;
};

}  // namespace

std::optional<std::string> read_small(io::File& file, const CentralEntry& ce, std::size_t cap) {
    if (ce.encrypted() || ce.data_offset == 0 || ce.size > cap || ce.compressed > 4 * cap + 64) return std::nullopt;
    auto owned = std::make_unique<Source>(file, ce.data_offset, ce.compressed);
    Source* src = owned.get();
    auto decoder = method_decoder(ce.method, ce.flags, ce.size, std::move(owned));
    if (!decoder) return std::nullopt;
    EntryReader reader(file, src, std::move(*decoder), ce);
    std::string out(static_cast<std::size_t>(ce.size), '\0');
    auto n = io::read_full(reader, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    if (!n || *n != out.size()) return std::nullopt;
    std::uint8_t probe;
    if (auto end = reader.read(std::span(&probe, 1)); !end || *end != 0) return std::nullopt;
    return out;
}

ZipResult<std::unique_ptr<io::Reader>> Archive::open_entry(std::size_t i,
                                                           std::optional<std::span<const std::uint8_t>> password,
                                                           unsigned threads) {
    auto located = locate(i);
    if (!located) return tl::unexpected(std::move(located.error()));
    const CentralEntry& ce = **located;
    if (ce.flags & kFlagStrongEncryption) return zip_fail(ZipError::unsupported("strong encryption is not supported"));
    if (ce.stored_method == kAesMethod && !ce.is_aes()) return zip_fail(ZipError::method(kAesMethod));

    if (!ce.encrypted() && ce.compressed <= kSmallEntry && ce.size <= kWholeEntry &&
        (ce.method == kStored || ce.method == kDeflate)) {
        // A small entry is decoded here at once from the bytes read ahead; the reader checks
        // its size and CRC as for any entry. Anything unusual goes the long way below.
        if (const std::uint8_t* data = ahead(ce.data_offset, static_cast<std::size_t>(ce.compressed))) {
            std::span<const std::uint8_t> packed(data, static_cast<std::size_t>(ce.compressed));
            std::vector<std::uint8_t> whole;
            bool ok = true;
            if (ce.method == kStored) {
                whole.assign(packed.begin(), packed.end());
            } else {
                whole.resize(static_cast<std::size_t>(ce.size));
                ok = codec::inflate_whole(packed, whole);
            }
            if (ok) return std::make_unique<EntryReader>(*file_, nullptr, std::make_unique<HeldBytes>(std::move(whole)), ce);
        }
    }
    auto owned = std::make_unique<Source>(*file_, ce.data_offset, ce.compressed);
    Source* src = owned.get();
    if (ce.encrypted()) {
        if (!password) return zip_fail(ZipError::unsupported("Password required to decrypt file"));
        if (ce.is_aes()) {
            if (ce.aes_strength < 1 || ce.aes_strength > 3) return zip_fail(ZipError::unsupported("unknown AES key strength"));
            std::size_t salt_len = aes_salt_size(ce.aes_strength);
            if (ce.compressed < salt_len + kAesVerifierSize + kAesAuthSize)
                return invalid("AES data of entry " + describe(i) + " is too short");
            std::array<std::uint8_t, 16 + kAesVerifierSize> head;
            auto hs = std::span(head).first(salt_len + kAesVerifierSize);
            if (auto ok = src->take_raw(hs); !ok) return tl::unexpected(std::move(ok.error()));
            src->shorten(kAesAuthSize);
            AesKeys keys;
            if (!derive_aes_keys(*password, hs.first(salt_len), ce.aes_strength, keys))
                return zip_fail(ZipError::unsupported("AES key derivation failed"));
            if (keys.verifier[0] != hs[salt_len] || keys.verifier[1] != hs[salt_len + 1])
                return zip_fail(ZipError::bad_password());
            if (!src->aes.init(keys)) return zip_fail(ZipError::unsupported("AES is not available"));
            src->cipher = Cipher::Aes;
        } else {
            std::array<std::uint8_t, kZipCryptoHeader> head;
            if (auto ok = src->take_raw(head); !ok) return tl::unexpected(std::move(ok.error()));
            src->zc.emplace(*password);
            src->zc->decrypt(head);
            // The last header byte repeats the high byte of the CRC, or of the time when the
            // CRC follows the data.
            std::uint8_t check = (ce.flags & kFlagDescriptor) ? static_cast<std::uint8_t>(ce.dos_time >> 8)
                                                              : static_cast<std::uint8_t>(ce.crc >> 24);
            if (head[11] != check) return zip_fail(ZipError::bad_password());
            src->cipher = Cipher::Traditional;
        }
    }
    auto decoder = method_decoder(ce.method, ce.flags, ce.size, std::move(owned), threads);
    if (!decoder) return tl::unexpected(std::move(decoder.error()));
    return std::make_unique<EntryReader>(*file_, src, std::move(*decoder), ce);
}

}  // namespace kestravon::zip
