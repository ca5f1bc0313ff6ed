#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "tar/tar.hpp"

namespace kestravon::tar {

using io::IoResult;
using io::io_fail;

namespace {

std::string_view field_text(std::span<const std::uint8_t> f) {
    auto* p = reinterpret_cast<const char*>(f.data());
    std::size_t n = 0;
    while (n < f.size() && p[n] != '\0') ++n;
    return {p, n};
}

std::optional<std::uint64_t> parse_octal(std::span<const std::uint8_t> f) {
    std::size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) {
        // A field of spaces and NULs only stands for 0.
        ++i;
    }
    std::uint64_t v = 0;
    for (; i < f.size(); ++i) {
        std::uint8_t c = f[i];
        if (c == ' ' || c == '\0') break;
        if (c < '0' || c > '7') return std::nullopt;
        if (v >> 61) return std::nullopt;
        v = v * 8 + (c - '0');
    }
    for (; i < f.size(); ++i)
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    return v;
}

bool all_zero(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

IoError format_error(std::string text) { return IoError::msg(std::move(text)); }

// Applies "length key=value\n" records to the pending member.
struct Pending {
    std::optional<std::string> long_name, long_link, pax_path, pax_linkpath;
    std::optional<std::uint64_t> pax_size;
    std::optional<std::pair<std::int64_t, std::uint32_t>> pax_mtime;  // seconds, nanoseconds
};

// A PAX time: an optional sign, decimal seconds and an optional fraction. Absent when it
// does not parse (the header's field stands then).
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_pax_time(std::string_view v) {
    bool negative = !v.empty() && v[0] == '-';
    if (negative) v.remove_prefix(1);
    std::size_t dot = v.find('.');
    std::string_view whole = v.substr(0, dot), frac = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
    if (whole.empty() || whole.size() > 18) return std::nullopt;
    std::int64_t sec = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        sec = sec * 10 + (c - '0');
    }
    std::uint32_t ns = 0;
    for (std::size_t i = 0; i < frac.size(); ++i) {
        char c = frac[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (i < 9) ns = ns * 10 + static_cast<std::uint32_t>(c - '0');
    }
    for (std::size_t i = frac.size(); i < 9; ++i) ns *= 10;
    if (negative) {
        // -1.25 is 1.25 s before 1970: seconds -2 and 0.75 s.
        sec = -sec;
        if (ns) {
            --sec;
            ns = 1000000000u - ns;
        }
    }
    return std::pair{sec, ns};
}

IoResult<void> apply_pax(std::string_view rec, Pending& p) {
    while (!rec.empty()) {
        std::size_t sp = rec.find(' ');
        if (sp == std::string_view::npos || sp == 0 || sp > 20) return io_fail(format_error("malformed pax extended header"));
        std::uint64_t len = 0;
        for (std::size_t i = 0; i < sp; ++i) {
            char c = rec[i];
            if (c < '0' || c > '9') return io_fail(format_error("malformed pax extended header"));
            len = len * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (len <= sp + 1 || len > rec.size() || rec[len - 1] != '\n')
            return io_fail(format_error("malformed pax extended header"));
        std::string_view kv = rec.substr(sp + 1, len - sp - 2);
        rec.remove_prefix(len);
        std::size_t eq = kv.find('=');
        if (eq == std::string_view::npos) return io_fail(format_error("malformed pax extended header"));
        std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
        if (key == "path") {
            p.pax_path = std::string(value);
        } else if (key == "linkpath") {
            p.pax_linkpath = std::string(value);
        } else if (key == "size") {
            if (value.empty() || value.size() > 20) return io_fail(format_error("invalid size in pax extended header"));
            std::uint64_t v = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return io_fail(format_error("invalid size in pax extended header"));
                std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
                if (next / 10 != v) return io_fail(format_error("invalid size in pax extended header"));
                v = next;
            }
            p.pax_size = v;
        } else if (key == "mtime") {
            p.pax_mtime = parse_pax_time(value);
        }
    }
    return {};
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::span<const std::uint8_t> f) {
    if (f.empty()) return std::uint64_t{0};
    if (f[0] & 0x80) {
        if (f[0] == 0xff) return std::nullopt;  // negative
        std::uint64_t v = f[0] & 0x7f;
        for (std::size_t i = 1; i < f.size(); ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | f[i];
        }
        return v;
    }
    return parse_octal(f);
}

std::optional<std::int64_t> parse_signed(std::span<const std::uint8_t> f) {
    if (!f.empty() && f[0] == 0xff) {
        // Two's complement base-256.
        std::uint64_t v = ~std::uint64_t{0};
        for (std::size_t i = 1; i < f.size(); ++i) {
            if ((v >> 56) != 0xff) return std::nullopt;
            v = (v << 8) | f[i];
        }
        return static_cast<std::int64_t>(v);
    }
    auto u = parse_number(f);
    if (!u || *u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*u);
}

IoResult<std::size_t> Reader::Data::read(std::span<std::uint8_t> out) {
    if (owner_.left_ == 0 || out.empty()) return 0;
    if (out.size() > owner_.left_) out = out.first(static_cast<std::size_t>(owner_.left_));
    auto n = owner_.in_.read(out);
    if (!n) return n;
    if (*n == 0) return io_fail(IoError::unexpected_eof());
    owner_.left_ -= *n;
    return n;
}

IoResult<void> Reader::skip_rest() {
    std::array<std::uint8_t, 16384> buf;
    // The data and its padding are skipped one after the other: a size near 2^64 (a PAX
    // size can say so) plus its padding does not fit in 64 bits.
    for (std::uint64_t* todo : {&left_, &padding_}) {
        while (*todo > 0) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(*todo, buf.size()));
            auto n = in_.read(std::span(buf.data(), k));
            if (!n) {
                left_ = padding_ = 0;
                return tl::unexpected(n.error());
            }
            if (*n == 0) {
                left_ = padding_ = 0;
                return io_fail(IoError::unexpected_eof());
            }
            *todo -= *n;
        }
    }
    return {};
}

IoResult<std::string> Reader::read_record(std::uint64_t size) {
    if (size > kMaxExtensionSize) return io_fail(format_error("extension record in archive header is too large"));
    std::string rec(static_cast<std::size_t>(size), '\0');
    auto ok = io::read_exact(in_, std::span(reinterpret_cast<std::uint8_t*>(rec.data()), rec.size()));
    if (!ok) return tl::unexpected(ok.error());
    left_ = 0;
    padding_ = (kBlock - size % kBlock) % kBlock;
    if (auto s = skip_rest(); !s) return tl::unexpected(s.error());
    return rec;
}

IoResult<bool> Reader::next(Header& out) {
    if (done_) return false;
    if (auto ok = skip_rest(); !ok) {
        done_ = true;
        return tl::unexpected(ok.error());
    }
    Pending pending;
    bool extension_seen = false;
    std::array<std::uint8_t, kBlock> b;
    for (;;) {
        auto got = io::read_full(in_, b);
        if (!got) {
            done_ = true;
            return tl::unexpected(got.error());
        }
        if (*got == 0 && !extension_seen) {
            done_ = true;
            return false;
        }
        if (*got < kBlock) {
            done_ = true;
            return io_fail(IoError::unexpected_eof());
        }
        if (all_zero(b)) {
            done_ = true;
            if (extension_seen) return io_fail(format_error("archive ends after an extension record"));
            return false;
        }
        auto fail_with = [&](const char* text) -> IoResult<bool> {
            done_ = true;
            return io_fail(format_error(text));
        };

        std::span<const std::uint8_t> blk(b);
        auto stored = parse_number(blk.subspan(148, 8));
        if (!stored) return fail_with("invalid checksum in archive header");
        // The sums over the whole block (a loop the compiler vectorises), with the
        // checksum field counted as eight spaces.
        std::uint32_t usum32 = 0;
        std::int32_t ssum32 = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            usum32 += b[i];
            ssum32 += static_cast<std::int8_t>(b[i]);
        }
        for (std::size_t i = 148; i < 156; ++i) {
            usum32 -= b[i];
            ssum32 -= static_cast<std::int8_t>(b[i]);
        }
        const std::uint64_t usum = usum32 + 8u * ' ';
        const std::int64_t ssum = ssum32 + 8 * ' ';
        if (*stored != usum && static_cast<std::int64_t>(*stored) != ssum)
            return fail_with("archive header checksum mismatch");

        auto size = parse_number(blk.subspan(124, 12));
        if (!size) return fail_with("invalid size field in archive header");
        char type = static_cast<char>(b[156]);

        if (type == kTypeGnuLongName || type == kTypeGnuLongLink || type == kTypePaxLocal) {
            auto rec = read_record(*size);
            if (!rec) {
                done_ = true;
                return tl::unexpected(rec.error());
            }
            extension_seen = true;
            if (type == kTypePaxLocal) {
                if (auto ok = apply_pax(*rec, pending); !ok) {
                    done_ = true;
                    return tl::unexpected(ok.error());
                }
            } else {
                // The text runs to its first NUL.
                std::string text = rec->substr(0, std::min(rec->find('\0'), rec->size()));
                (type == kTypeGnuLongName ? pending.long_name : pending.long_link) = std::move(text);
            }
            continue;
        }
        if (type == kTypePaxGlobal) {
            // Archive-wide metadata, not a member.
            left_ = *size;
            padding_ = (kBlock - *size % kBlock) % kBlock;
            if (auto ok = skip_rest(); !ok) {
                done_ = true;
                return tl::unexpected(ok.error());
            }
            continue;
        }

        Header h;
        h.type = type;
        bool posix = std::memcmp(b.data() + 257, "ustar\0", 6) == 0;
        if (pending.pax_path) {
            h.path = std::move(*pending.pax_path);
        } else if (pending.long_name) {
            h.path = std::move(*pending.long_name);
        } else {
            std::string_view name = field_text(blk.subspan(0, 100));
            std::string_view prefix = posix ? field_text(blk.subspan(345, 155)) : std::string_view{};
            h.path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
        }
        if (pending.pax_linkpath) h.linkpath = std::move(*pending.pax_linkpath);
        else if (pending.long_link) h.linkpath = std::move(*pending.long_link);
        else h.linkpath = std::string(field_text(blk.subspan(157, 100)));
        h.size = pending.pax_size ? *pending.pax_size : *size;
        h.mode = static_cast<std::uint32_t>(parse_number(blk.subspan(100, 8)).value_or(0) & 07777);
        h.uid = parse_number(blk.subspan(108, 8)).value_or(0);
        h.gid = parse_number(blk.subspan(116, 8)).value_or(0);
        h.mtime = parse_signed(blk.subspan(136, 12)).value_or(0);
        if (pending.pax_mtime) {
            h.mtime = pending.pax_mtime->first;
            h.mtime_ns = pending.pax_mtime->second;
        }
        left_ = h.size;
        padding_ = (kBlock - h.size % kBlock) % kBlock;
        out = std::move(h);
        return true;
    }
}

}  // namespace kestravon::tar
