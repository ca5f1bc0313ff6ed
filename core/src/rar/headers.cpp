#include "rar/headers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "codec/crc32.hpp"

namespace kestravon::rar {
namespace {

constexpr std::uint8_t kSig4[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr std::uint8_t kSig5[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
// How far into the file a self-extracting stub may push the signature.
constexpr std::uint64_t kMaxStub = 4u << 20;

// RAR 4 header types and flags.
constexpr std::uint8_t kMainHead4 = 0x73, kFileHead4 = 0x74, kServiceHead4 = 0x7A, kEndHead4 = 0x7B;
constexpr unsigned kMainVolume4 = 0x0001, kMainPassword4 = 0x0080, kEndNextVolume4 = 0x0001;
constexpr unsigned kSplitBefore4 = 0x0001, kSplitAfter4 = 0x0002, kFilePassword4 = 0x0004;
constexpr unsigned kLargeFile4 = 0x0100, kLongBlock4 = 0x8000;
constexpr std::uint8_t kMethodStore4 = 0x30;
// RAR 5 header types and flags.
constexpr std::uint64_t kMainHead5 = 1, kFileHead5 = 2, kCryptHead5 = 4, kEndHead5 = 5;
constexpr std::uint64_t kHasExtra5 = 0x0001, kHasData5 = 0x0002, kSplitBefore5 = 0x0008, kSplitAfter5 = 0x0010;
constexpr std::uint64_t kFileHasTime5 = 0x0002, kFileHasCrc5 = 0x0004;
constexpr std::uint64_t kMainVolume5 = 0x0001, kEndNextVolume5 = 0x0001;
constexpr std::uint64_t kCryptRecord5 = 1;
// Headers larger than this are not RAR 5 headers (the format caps them at 2 MB).
constexpr std::uint64_t kMaxHeader5 = 2u << 20;

unsigned le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
    return codec::crc32_update(0, std::span(p, n));
}

// A cursor over one RAR 5 header.
struct Cursor {
    const std::uint8_t* p;
    std::size_t n, i = 0;
    bool ok = true;

    std::uint64_t vint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (i >= n) break;
            std::uint8_t b = p[i++];
            v |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    void skip(std::uint64_t k) {
        if (k > n - i) { ok = false; i = n; } else i += static_cast<std::size_t>(k);
    }
};

// Reads as much of [pos, pos + out.size()) as the file holds.
io::IoResult<std::size_t> pread_full(io::File& f, std::span<std::uint8_t> out, std::uint64_t pos) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = f.pread(out.subspan(done), pos + done);
        if (!n) return io::io_fail(n.error());
        if (*n == 0) break;
        done += *n;
    }
    return done;
}

// A RAR 5 block header read at `pos`: the header bytes (after the CRC and size fields) and the
// block's whole length without its data area.
struct Block5 {
    std::vector<std::uint8_t> header;
    std::uint64_t length = 0;
};

// Reads a file forward through one buffer, for walks over many small headers.
class ForwardReader {
public:
    explicit ForwardReader(io::File& f) : f_(f), buf_(256 * 1024) {}

    // As much of [pos, pos + out.size()) as the file holds.
    io::IoResult<std::size_t> operator()(std::span<std::uint8_t> out, std::uint64_t pos) {
        if (out.size() > buf_.size()) return pread_full(f_, out, pos);
        if (pos < base_ || pos - base_ + out.size() > len_) {
            auto n = pread_full(f_, buf_, pos);
            if (!n) return n;
            base_ = pos;
            len_ = *n;
            at_end_ = len_ < buf_.size();
        }
        std::size_t k = std::min<std::size_t>(out.size(), len_ - static_cast<std::size_t>(pos - base_));
        std::memcpy(out.data(), buf_.data() + (pos - base_), k);
        return k;
    }

    // The bytes at `pos` in the buffer, read into it when fewer than `want` of them are there
    // (and the file holds more); `avail` is how many there are from `pos` on. Null on a read
    // error. The bytes stay valid until the next call.
    const std::uint8_t* view(std::uint64_t pos, std::size_t want, std::size_t& avail) {
        if (pos < base_ || pos - base_ > len_ || (len_ - (pos - base_) < want && !at_end_)) {
            auto n = pread_full(f_, buf_, pos);
            if (!n) return nullptr;
            base_ = pos;
            len_ = *n;
            at_end_ = len_ < buf_.size();
        }
        avail = len_ - static_cast<std::size_t>(pos - base_);
        return buf_.data() + (pos - base_);
    }
    std::size_t capacity() const { return buf_.size(); }

private:
    io::File& f_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t base_ = 0;
    std::size_t len_ = 0;
    bool at_end_ = false;  // the buffer holds the file's last byte
};

template <class Read>
std::optional<Block5> read_block5_with(Read&& read, std::uint64_t pos) {
    std::array<std::uint8_t, 4 + 10> head{};
    auto got = read(std::span<std::uint8_t>(head), pos);
    if (!got || *got < 5) return std::nullopt;
    Cursor c{head.data() + 4, *got - 4};
    std::uint64_t size = c.vint();
    if (!c.ok || size == 0 || size > kMaxHeader5) return std::nullopt;
    std::size_t size_len = c.i;
    Block5 b;
    std::vector<std::uint8_t> checked(size_len + size);
    auto n = read(std::span<std::uint8_t>(checked), pos + 4);
    if (!n || *n != checked.size()) return std::nullopt;
    if (crc(checked.data(), checked.size()) != le32(head.data())) return std::nullopt;
    b.header.assign(checked.begin() + static_cast<std::ptrdiff_t>(size_len), checked.end());
    b.length = 4 + size_len + size;
    return b;
}

std::optional<Block5> read_block5(io::File& f, std::uint64_t pos) {
    return read_block5_with([&f](std::span<std::uint8_t> out, std::uint64_t at) { return pread_full(f, out, at); }, pos);
}

// Whether the records in the extra area of a RAR 5 main archive header lie within their
// record and the area: the UnRAR library reads an archive metadata record's fields past its
// end (and crashes on some), so such a header is damaged before it reaches the library.
bool main_extra_sound5(const std::vector<std::uint8_t>& header) {
    Cursor c{header.data(), header.size()};
    c.vint();  // type
    std::uint64_t flags = c.vint();
    std::uint64_t extra = (flags & kHasExtra5) ? c.vint() : 0;
    if (flags & kHasData5) c.vint();
    std::uint64_t archive_flags = c.vint();
    if (archive_flags & 0x0002) c.vint();  // volume number
    if (!c.ok || extra > header.size() - c.i) return false;
    Cursor area{header.data() + (header.size() - extra), static_cast<std::size_t>(extra)};
    while (area.i < area.n) {
        std::uint64_t size = area.vint();
        if (!area.ok || size == 0 || size > area.n - area.i) return false;
        Cursor r{area.p + area.i, static_cast<std::size_t>(size)};
        area.skip(size);
        std::uint64_t type = r.vint();
        if (type == 1) {  // locator
            std::uint64_t f = r.vint();
            if (f & 0x0001) r.vint();
            if (f & 0x0002) r.vint();
        } else if (type == 2) {  // archive metadata: name, time
            std::uint64_t f = r.vint();
            // A name of no bytes: the library fails on it.
            if (f & 0x0001) {
                std::uint64_t name = r.vint();
                if (name == 0) return false;
                r.skip(name);
            }
            if (f & 0x0004) r.skip((f & 0x0002) ? ((f & 0x0008) ? 8 : 4) : 8);
        }
        if (!r.ok) return false;
    }
    return true;
}

}  // namespace

io::IoResult<std::optional<ArchiveInfo>> read_info(io::File& file) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t base = 0;
    std::optional<std::uint64_t> at;
    int version = 0;
    while (base < kMaxStub && !at) {
        auto n = pread_full(file, buf, base);
        if (!n) return io::io_fail(n.error());
        if (*n < sizeof kSig4) break;
        for (std::size_t i = 0; i + sizeof kSig4 <= *n; ++i) {
            if (buf[i] != 0x52 || std::memcmp(&buf[i], kSig4, 6) != 0) continue;
            if (buf[i + 6] == 0x00) { at = base + i; version = 4; break; }
            if (i + sizeof kSig5 <= *n && buf[i + 6] == 0x01 && buf[i + 7] == 0x00) { at = base + i; version = 5; break; }
        }
        if (*n < buf.size()) break;
        base += buf.size() - sizeof kSig5;  // overlap so a signature across the seam is found
    }
    if (!at) return std::optional<ArchiveInfo>{};

    ArchiveInfo info;
    info.version = version;
    info.start = *at;
    if (version == 4) {
        std::array<std::uint8_t, 7> head{};
        auto n = pread_full(file, head, *at + sizeof kSig4);
        if (!n) return io::io_fail(n.error());
        unsigned hsize = le16(&head[5]);
        if (*n == head.size() && head[2] == kMainHead4 && hsize >= 7) {
            std::vector<std::uint8_t> h(hsize);
            auto m = pread_full(file, h, *at + sizeof kSig4);
            if (!m) return io::io_fail(m.error());
            info.main_header_ok = *m == h.size() && (crc(&h[2], hsize - 2) & 0xFFFF) == le16(&h[0]);
            unsigned flags = le16(&head[3]);
            info.volume = flags & kMainVolume4;
            info.encrypted_headers = flags & kMainPassword4;
        }
        return std::optional<ArchiveInfo>{info};
    }
    if (auto b = read_block5(file, *at + sizeof kSig5)) {
        Cursor c{b->header.data(), b->header.size()};
        std::uint64_t type = c.vint();
        if (type == kCryptHead5) {
            info.encrypted_headers = true;
            info.main_header_ok = c.ok;
        } else if (type == kMainHead5) {
            std::uint64_t flags = c.vint();
            if (flags & kHasExtra5) c.vint();
            if (flags & kHasData5) c.vint();
            std::uint64_t arc_flags = c.vint();
            info.volume = c.ok && (arc_flags & kMainVolume5);
            info.main_header_ok = c.ok;
        }
    }
    return std::optional<ArchiveInfo>{info};
}

bool main_extra_sound(io::File& file) {
    auto info = read_info(file);
    if (!info || !*info || (*info)->version != 5) return true;
    auto b = read_block5(file, (*info)->start + sizeof kSig5);
    if (!b) return true;
    Cursor c{b->header.data(), b->header.size()};
    return c.vint() != kMainHead5 || main_extra_sound5(b->header);
}

std::optional<bool> has_next_volume(io::File& file, int version) {
    auto size = file.size();
    if (!size) return std::nullopt;
    // The end header may be followed by zero bytes that pad the volume to its size.
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(*size, buf.size()));
    auto n = pread_full(file, std::span(buf).first(len), *size - len);
    if (!n || *n != len) return std::nullopt;
    std::size_t last = len;  // one past the last nonzero byte
    while (last > 0 && buf[last - 1] == 0) --last;
    if (last == 0) return std::nullopt;
    // An end header ends somewhere in [last, len] and is at most a few dozen bytes long.
    std::size_t from = last > 64 ? last - 64 : 0;

    for (std::size_t off = last; off-- > from;) {
        if (version == 4) {
            if (off + 7 > len || buf[off + 2] != kEndHead4) continue;
            unsigned hsize = le16(&buf[off + 5]);
            if (hsize < 7 || off + hsize < last || off + hsize > len) continue;
            if ((crc(&buf[off + 2], hsize - 2) & 0xFFFF) != le16(&buf[off])) continue;
            return (le16(&buf[off + 3]) & kEndNextVolume4) != 0;
        }
        if (off + 6 > len) continue;
        Cursor c{&buf[off + 4], len - off - 4};
        std::uint64_t hsize = c.vint();
        if (!c.ok || hsize == 0 || hsize > 64) continue;
        std::size_t end = off + 4 + c.i + static_cast<std::size_t>(hsize);
        if (end < last || end > len) continue;
        if (crc(&buf[off + 4], end - off - 4) != le32(&buf[off])) continue;
        Cursor h{&buf[off + 4 + c.i], static_cast<std::size_t>(hsize)};
        if (h.vint() != kEndHead5) continue;
        std::uint64_t flags = h.vint();
        if (flags & kHasExtra5) h.vint();
        if (flags & kHasData5) h.vint();
        std::uint64_t end_flags = h.vint();
        if (!h.ok) return std::nullopt;
        return (end_flags & kEndNextVolume5) != 0;
    }
    return std::nullopt;
}

bool reaches_end_header5(io::File& file, std::uint64_t start) {
    auto size = file.size();
    if (!size) return false;
    std::uint64_t pos = start;
    for (std::uint32_t blocks = 0; blocks < (1u << 20); ++blocks) {
        if (pos >= *size) return false;
        std::array<std::uint8_t, sizeof kSig5> sig{};
        auto n = pread_full(file, sig, pos);
        if (!n) return false;
        if (*n == sig.size() && std::memcmp(sig.data(), kSig5, sizeof kSig5) == 0) {
            pos += sizeof kSig5;
            continue;
        }
        auto b = read_block5(file, pos);
        if (!b) return false;
        Cursor c{b->header.data(), b->header.size()};
        std::uint64_t type = c.vint();
        std::uint64_t flags = c.vint();
        if (flags & kHasExtra5) c.vint();
        std::uint64_t data = (flags & kHasData5) ? c.vint() : 0;
        if (!c.ok) return false;
        if (type == kEndHead5) return true;
        if (data > *size - pos - b->length) return false;
        pos += b->length + data;
    }
    return false;
}

bool headers_intact(io::File& file, int version, std::uint64_t start) {
    auto size = file.size();
    if (!size) return true;
    std::uint64_t pos = start;
    std::vector<std::uint8_t> h;
    ForwardReader read(file);
    for (std::uint32_t blocks = 0; blocks < (1u << 24); ++blocks) {
        if (pos >= *size) return true;
        if (version == 5) {
            // The block is checked where it lies in the reader's buffer; one too large for the
            // buffer is read on its own.
            std::size_t avail = 0;
            const std::uint8_t* p = read.view(pos, 4 + 10, avail);
            if (!p) return true;
            if (avail >= sizeof kSig5 && std::memcmp(p, kSig5, sizeof kSig5) == 0) {
                pos += sizeof kSig5;
                continue;
            }
            if (avail < 5) return true;
            Cursor head{p + 4, std::min<std::size_t>(avail, 4 + 10) - 4};
            std::uint64_t hsize = head.vint();
            if (!head.ok || hsize == 0 || hsize > kMaxHeader5) return false;
            const std::size_t total = 4 + head.i + static_cast<std::size_t>(hsize);
            std::vector<std::uint8_t> large;
            const std::uint8_t* h = nullptr;
            if (total <= read.capacity()) {
                p = read.view(pos, total, avail);
                if (!p || avail < total) return false;
                if (crc(p + 4, total - 4) != le32(p)) return false;
                h = p + 4 + head.i;
            } else {
                auto b = read_block5_with(read, pos);
                if (!b) return false;
                large = std::move(b->header);
                h = large.data();
            }
            Cursor c{h, static_cast<std::size_t>(hsize)};
            std::uint64_t type = c.vint();
            std::uint64_t flags = c.vint();
            if (flags & kHasExtra5) c.vint();
            std::uint64_t data = (flags & kHasData5) ? c.vint() : 0;
            if (!c.ok) return false;
            if (type == kEndHead5 || type == kCryptHead5) return true;
            if (type == kMainHead5 && !main_extra_sound5(std::vector<std::uint8_t>(h, h + hsize))) return false;
            if (data > *size - pos - total) return true;
            pos += total + data;
            continue;
        }
        std::array<std::uint8_t, 7> head{};
        auto n = read(head, pos);
        if (!n || *n != head.size()) return true;
        if (std::memcmp(head.data(), kSig4, sizeof kSig4) == 0) {
            pos += sizeof kSig4;
            continue;
        }
        std::uint8_t type = head[2];
        unsigned flags = le16(&head[3]), hsize = le16(&head[5]);
        if (hsize < 7) return false;
        if (type == kMainHead4 && (flags & kMainPassword4)) return true;
        if (type == kEndHead4) return true;
        h.resize(hsize);
        n = read(h, pos);
        if (!n || *n != h.size()) return true;
        const bool member = type == kFileHead4 || type == kServiceHead4;
        if (member && (crc(&h[2], hsize - 2) & 0xFFFF) != le16(&h[0])) return false;
        std::uint64_t data = 0;
        if ((member || (flags & kLongBlock4)) && hsize >= 11) data = le32(&h[7]);
        if (member && (flags & kLargeFile4) && hsize >= 36) data |= std::uint64_t(le32(&h[32])) << 32;
        if (data > *size - pos - hsize) return true;
        pos += hsize + data;
    }
    return true;
}

namespace {

bool ends_with_ci(const std::string& s, std::string_view tail) {
    if (s.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char a = s[s.size() - tail.size() + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != tail[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Adds one to the decimal digits s[from, to); returns false when they all were nines.
bool increment(std::string& s, std::size_t from, std::size_t to) {
    for (std::size_t i = to; i-- > from;) {
        if (s[i] != '9') { ++s[i]; return true; }
        s[i] = '0';
    }
    return false;
}

}  // namespace

std::optional<Path> next_volume_name(const Path& path) {
    std::string name = path.filename().string();
    if (ends_with_ci(name, ".rar")) {
        std::size_t end = name.size() - 4, begin = end;
        while (begin > 0 && is_digit(name[begin - 1])) --begin;
        if (begin < end && begin >= 5 && ends_with_ci(name.substr(0, begin), ".part")) {
            if (!increment(name, begin, end)) name.insert(begin, "1");
        } else {
            bool upper = name[name.size() - 3] == 'R';
            name.replace(name.size() - 3, 3, upper ? "R00" : "r00");
        }
        return path.parent_path() / name;
    }
    std::size_t end = name.size(), begin = end;
    while (begin > 0 && is_digit(name[begin - 1])) --begin;
    if (begin == end || begin < 2 || name[begin - 2] != '.' || (name[begin - 1] != 'r' && name[begin - 1] != 'R'))
        return std::nullopt;
    if (!increment(name, begin, end)) {
        // name.r99 is followed by name.s00, then name.t00 and so on.
        char& letter = name[begin - 1];
        if (letter == 'z' || letter == 'Z') return std::nullopt;
        ++letter;
    }
    return path.parent_path() / name;
}

namespace {

Walk member_facts5(io::File& file, std::uint64_t pos, std::uint64_t size, MemberFacts& facts) {
    for (int blocks = 0; blocks < 4096; ++blocks) {
        if (pos >= size) return Walk::EndOfVolume;
        std::array<std::uint8_t, sizeof kSig5> sig{};
        auto n = pread_full(file, sig, pos);
        if (!n) return Walk::Unknown;
        if (*n == sig.size() && std::memcmp(sig.data(), kSig5, sizeof kSig5) == 0) {
            pos += sizeof kSig5;
            continue;
        }
        auto b = read_block5(file, pos);
        if (!b) return Walk::Unknown;
        Cursor c{b->header.data(), b->header.size()};
        std::uint64_t type = c.vint();
        std::uint64_t flags = c.vint();
        std::uint64_t extra = (flags & kHasExtra5) ? c.vint() : 0;
        std::uint64_t data = (flags & kHasData5) ? c.vint() : 0;
        if (!c.ok || extra > b->header.size()) return Walk::Unknown;
        if (type == kFileHead5 && !(flags & kSplitBefore5)) {
            std::uint64_t file_flags = c.vint();
            c.vint();  // unpacked size
            c.vint();  // attributes
            if (file_flags & kFileHasTime5) c.skip(4);
            std::optional<std::uint32_t> data_crc;
            if (file_flags & kFileHasCrc5) {
                if (c.n - c.i >= 4) data_crc = le32(c.p + c.i);
                c.skip(4);
            }
            std::uint64_t method = (c.vint() >> 7) & 7;
            if (!c.ok) return Walk::Unknown;
            // The extra area is the header's tail: a list of records, each its size then its type.
            Cursor x{b->header.data() + b->header.size() - extra, static_cast<std::size_t>(extra)};
            while (x.ok && x.i < x.n) {
                std::uint64_t rsize = x.vint();
                if (!x.ok || rsize == 0 || rsize > x.n - x.i) return Walk::Unknown;
                std::size_t next = x.i + static_cast<std::size_t>(rsize);
                if (x.vint() == kCryptRecord5) facts.encrypted = true;
                x.i = next;
            }
            if (!x.ok) return Walk::Unknown;
            if (method == 0 && !facts.encrypted && !(flags & kSplitAfter5)) facts.stored_crc = data_crc;
            return Walk::Found;
        }
        if (type == kEndHead5) return Walk::EndOfVolume;
        if (data > size) return Walk::Unknown;
        pos += b->length + data;
    }
    return Walk::Unknown;
}

Walk member_facts4(io::File& file, std::uint64_t pos, std::uint64_t size, MemberFacts& facts) {
    std::vector<std::uint8_t> h;
    for (int blocks = 0; blocks < 4096; ++blocks) {
        if (pos >= size) return Walk::EndOfVolume;
        std::array<std::uint8_t, 7> head{};
        auto n = pread_full(file, head, pos);
        if (!n || *n != head.size()) return Walk::Unknown;
        if (std::memcmp(head.data(), kSig4, sizeof kSig4) == 0) {
            pos += sizeof kSig4;
            continue;
        }
        std::uint8_t type = head[2];
        unsigned flags = le16(&head[3]), hsize = le16(&head[5]);
        if (hsize < 7) return Walk::Unknown;
        h.resize(hsize);
        n = pread_full(file, h, pos);
        if (!n || *n != h.size()) return Walk::Unknown;
        if ((crc(&h[2], hsize - 2) & 0xFFFF) != le16(&h[0])) return Walk::Unknown;
        std::uint64_t data = 0;
        if ((type == kFileHead4 || type == kServiceHead4 || (flags & kLongBlock4)) && hsize >= 11) data = le32(&h[7]);
        if ((type == kFileHead4 || type == kServiceHead4) && (flags & kLargeFile4) && hsize >= 36)
            data |= std::uint64_t(le32(&h[32])) << 32;
        if (type == kFileHead4 && !(flags & kSplitBefore4)) {
            if (hsize < 32) return Walk::Unknown;
            facts.encrypted = flags & kFilePassword4;
            bool whole = !(flags & kSplitAfter4);
            if (h[25] == kMethodStore4 && whole && !facts.encrypted) facts.stored_crc = le32(&h[16]);
            return Walk::Found;
        }
        if (type == kEndHead4) return Walk::EndOfVolume;
        if (data > size) return Walk::Unknown;
        pos += hsize + data;
    }
    return Walk::Unknown;
}

}  // namespace

Walk member_facts(io::File& file, int version, std::uint64_t pos, std::uint64_t size, MemberFacts& facts) {
    facts = MemberFacts{};
    Walk w = version == 5 ? member_facts5(file, pos, size, facts) : member_facts4(file, pos, size, facts);
    if (w != Walk::Found) facts = MemberFacts{};
    return w;
}

}  // namespace kestravon::rar
