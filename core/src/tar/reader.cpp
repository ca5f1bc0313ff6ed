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

// The checksum field: octal digits after optional leading spaces, up to the first NUL or
// space. Some writers end the digits early and leave other bytes behind the terminator; the
// sum itself decides whether the header is sound.
std::optional<std::uint64_t> parse_checksum(std::span<const std::uint8_t> f) {
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < f.size() && f[i] != ' ' && f[i] != '\0'; ++i, ++digits) {
        if (f[i] < '0' || f[i] > '7') return std::nullopt;
        v = v * 8 + (f[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    return v;
}

// Whether the block's checksum field matches its sums (unsigned, or signed as some old
// writers computed it), the field itself counted as eight spaces.
bool checksum_ok(std::span<const std::uint8_t> b) {
    auto stored = parse_checksum(b.subspan(148, 8));
    if (!stored) return false;
    // The sums over the whole block (a loop the compiler vectorises).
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
    return *stored == usum || static_cast<std::int64_t>(*stored) == ssum;
}

// Applies "length key=value\n" records to the pending member.
struct Pending {
    std::optional<std::string> long_name, long_link, pax_path, pax_linkpath;
    std::optional<std::uint64_t> pax_size;
    std::optional<std::pair<std::int64_t, std::uint32_t>> pax_mtime;  // seconds, nanoseconds
    bool pax = false;  // a PAX record came with the member
    // GNU sparse records: the real name and size, the runs (0.0 and 0.1), the version (1.0).
    std::optional<std::string> sparse_name;
    std::optional<std::uint64_t> sparse_size;
    std::vector<SparseRun> sparse_runs;
    bool sparse_runs_given = false;
    std::optional<std::uint64_t> sparse_offset;  // a 0.0 offset waiting for its size
    std::string sparse_major, sparse_minor;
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

std::optional<std::uint64_t> parse_decimal(std::string_view value) {
    if (value.empty() || value.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != v) return std::nullopt;
        v = next;
    }
    return v;
}

IoResult<void> add_run(std::vector<SparseRun>& runs, std::uint64_t offset, std::uint64_t size) {
    if (runs.size() >= kMaxSparseRuns) return io_fail(format_error("sparse map is too large"));
    runs.push_back({offset, size});
    return {};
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
            auto v = parse_decimal(value);
            if (!v) return io_fail(format_error("invalid size in pax extended header"));
            p.pax_size = *v;
        } else if (key.substr(0, 11) == "GNU.sparse.") {
            std::string_view k = key.substr(11);
            auto bad = [] { return io_fail(format_error("malformed sparse record in pax extended header")); };
            if (k == "name") {
                p.sparse_name = std::string(value);
            } else if (k == "major") {
                p.sparse_major = std::string(value);
            } else if (k == "minor") {
                p.sparse_minor = std::string(value);
            } else if (k == "size" || k == "realsize") {
                auto v = parse_decimal(value);
                if (!v) return bad();
                p.sparse_size = *v;
            } else if (k == "offset") {
                auto v = parse_decimal(value);
                if (!v || p.sparse_offset) return bad();
                p.sparse_offset = *v;
            } else if (k == "numbytes") {
                auto v = parse_decimal(value);
                if (!v || !p.sparse_offset) return bad();
                if (auto ok = add_run(p.sparse_runs, *p.sparse_offset, *v); !ok) return ok;
                p.sparse_offset.reset();
                p.sparse_runs_given = true;
            } else if (k == "map") {
                // "offset,size,offset,size,..."
                p.sparse_runs.clear();
                std::vector<std::uint64_t> nums;
                while (!value.empty()) {
                    std::size_t comma = value.find(',');
                    auto v = parse_decimal(value.substr(0, comma));
                    if (!v) return bad();
                    nums.push_back(*v);
                    if (nums.size() == 2) {
                        if (auto ok = add_run(p.sparse_runs, nums[0], nums[1]); !ok) return ok;
                        nums.clear();
                    }
                    if (comma == std::string_view::npos) break;
                    value.remove_prefix(comma + 1);
                }
                if (!nums.empty()) return bad();
                p.sparse_runs_given = true;
            }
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
    auto& o = owner_;
    if (!o.runs_.empty()) {
        // A sparse member: zeros up to the next run, the run's stored bytes, zeros after the last.
        if (o.logical_ >= o.logical_size_ || out.empty()) return 0;
        while (o.run_ < o.runs_.size() && o.logical_ >= o.runs_[o.run_].offset + o.runs_[o.run_].size) ++o.run_;
        std::uint64_t hole_end = o.run_ < o.runs_.size() ? o.runs_[o.run_].offset : o.logical_size_;
        if (o.logical_ < hole_end) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), hole_end - o.logical_));
            std::memset(out.data(), 0, k);
            o.logical_ += k;
            return k;
        }
        const SparseRun& r = o.runs_[o.run_];
        std::uint64_t want = std::min<std::uint64_t>(out.size(), r.offset + r.size - o.logical_);
        want = std::min(want, o.left_);
        if (want == 0) return io_fail(IoError::unexpected_eof());
        auto n = o.pull(out.first(static_cast<std::size_t>(want)));
        if (!n) return n;
        if (*n == 0) return io_fail(IoError::unexpected_eof());
        o.left_ -= *n;
        o.logical_ += *n;
        return n;
    }
    if (owner_.left_ == 0 || out.empty()) return 0;
    if (out.size() > owner_.left_) out = out.first(static_cast<std::size_t>(owner_.left_));
    auto n = owner_.pull(out);
    if (!n) return n;
    if (*n == 0) return io_fail(IoError::unexpected_eof());
    owner_.left_ -= *n;
    return n;
}

IoResult<std::size_t> Reader::pull(std::span<std::uint8_t> out) {
    if (ahead_pos_ < ahead_len_) {
        std::size_t k = std::min(out.size(), ahead_len_ - ahead_pos_);
        std::memcpy(out.data(), ahead_.data() + ahead_pos_, k);
        ahead_pos_ += k;
        return k;
    }
    return in_.read(out);
}

IoResult<std::size_t> Reader::fill(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = pull(out.subspan(got));
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

IoResult<void> Reader::skip_rest() {
    std::array<std::uint8_t, 16384> small;
    std::span<std::uint8_t> buf(small);
    // A long stretch goes through a large buffer, which a buffered stream fills straight from
    // its source instead of through its own buffer: one copy of the skipped bytes fewer.
    if (left_ > small.size()) {
        if (!skip_buf_) skip_buf_.reset(new std::uint8_t[kSkipBuffer]);
        buf = std::span(skip_buf_.get(), kSkipBuffer);
    }
    // The data and its padding are skipped one after the other: a size near 2^64 (a PAX
    // size can say so) plus its padding does not fit in 64 bits.
    for (std::uint64_t* todo : {&left_, &padding_}) {
        while (*todo > 0) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(*todo, buf.size()));
            auto n = pull(buf.first(k));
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
    auto got = fill(std::span(reinterpret_cast<std::uint8_t*>(rec.data()), rec.size()));
    if (!got) return tl::unexpected(got.error());
    if (*got < rec.size()) return io_fail(IoError::unexpected_eof());
    left_ = 0;
    padding_ = (kBlock - size % kBlock) % kBlock;
    if (auto s = skip_rest(); !s) return tl::unexpected(s.error());
    return rec;
}

IoResult<void> Reader::read_sparse_extensions(std::vector<SparseRun>& runs) {
    std::array<std::uint8_t, kBlock> b;
    for (;;) {
        auto got = fill(b);
        if (!got) return tl::unexpected(got.error());
        if (*got < kBlock) return io_fail(IoError::unexpected_eof());
        std::span<const std::uint8_t> blk(b);
        for (std::size_t e = 0; e < 21; ++e) {
            auto field = blk.subspan(e * 24, 24);
            if (field[0] == 0) break;
            auto off = parse_number(field.subspan(0, 12));
            auto len = parse_number(field.subspan(12, 12));
            if (!off || !len) return io_fail(format_error("malformed sparse header"));
            if (auto ok = add_run(runs, *off, *len); !ok) return ok;
        }
        if (b[504] == 0) return {};
    }
}

IoResult<void> Reader::read_sparse_map(Header& h, std::uint64_t& stored) {
    // Decimal numbers, each ended by a newline: the count of runs, then each run's offset and
    // size; the map fills whole blocks, and the stored data follows.
    std::array<std::uint8_t, kBlock> b;
    std::uint64_t used = 0;
    std::vector<std::uint64_t> nums;
    std::uint64_t count = 0;
    bool have_count = false;
    std::string digits;
    for (;;) {
        if (stored - used < kBlock) return io_fail(format_error("malformed sparse map"));
        auto got = fill(b);
        if (!got) return tl::unexpected(got.error());
        if (*got < kBlock) return io_fail(IoError::unexpected_eof());
        used += kBlock;
        for (std::uint8_t c : b) {
            if (have_count && nums.size() == 2 * count) break;
            if (c == '\n') {
                auto v = parse_decimal(digits);
                if (!v) return io_fail(format_error("malformed sparse map"));
                digits.clear();
                if (!have_count) {
                    if (*v > kMaxSparseRuns) return io_fail(format_error("sparse map is too large"));
                    count = *v;
                    have_count = true;
                } else {
                    nums.push_back(*v);
                }
                continue;
            }
            if (digits.size() >= 20) return io_fail(format_error("malformed sparse map"));
            digits += static_cast<char>(c);
        }
        if (have_count && nums.size() == 2 * count) break;
    }
    for (std::size_t i = 0; i < nums.size(); i += 2)
        if (auto ok = add_run(h.sparse, nums[i], nums[i + 1]); !ok) return ok;
    stored -= used;
    return {};
}

IoResult<bool> Reader::next(Header& out) {
    if (done_) return false;
    runs_.clear();
    run_ = 0;
    logical_ = logical_size_ = 0;
    if (auto ok = skip_rest(); !ok) {
        done_ = true;
        return tl::unexpected(ok.error());
    }
    Pending pending;
    bool extension_seen = false;
    std::array<std::uint8_t, kBlock> b;
    for (;;) {
        auto got = fill(b);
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
        if (!checksum_ok(blk)) return fail_with("archive header checksum mismatch");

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
                pending.pax = true;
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
        auto sparse_fail = [&](IoError e) -> IoResult<bool> {
            done_ = true;
            return tl::unexpected(std::move(e));
        };
        std::uint64_t stored = h.size;  // bytes of the member in the stream
        std::optional<std::uint64_t> real_size;
        bool sparse_member = true;
        if (type == kTypeGnuSparse) {
            // Four runs in the header, more in extension blocks, the real size beside them.
            for (std::size_t e = 0; e < 4; ++e) {
                auto field = blk.subspan(386 + e * 24, 24);
                if (field[0] == 0) break;
                auto off = parse_number(field.subspan(0, 12));
                auto len = parse_number(field.subspan(12, 12));
                if (!off || !len) return fail_with("malformed sparse header");
                h.sparse.push_back({*off, *len});
            }
            if (b[482] != 0)
                if (auto ok = read_sparse_extensions(h.sparse); !ok) return sparse_fail(ok.error());
            real_size = parse_number(blk.subspan(483, 12));
            if (!real_size) return fail_with("malformed sparse header");
            h.type = kTypeFile;
        } else if (h.is_file() && pending.sparse_major == "1") {
            if (pending.sparse_minor != "0") return fail_with("unsupported sparse format version");
            if (auto ok = read_sparse_map(h, stored); !ok) return sparse_fail(ok.error());
            real_size = pending.sparse_size;
        } else if (h.is_file() && pending.sparse_runs_given) {
            h.sparse = std::move(pending.sparse_runs);
            real_size = pending.sparse_size;
        } else {
            sparse_member = false;
        }
        if (sparse_member) {
            if (pending.sparse_name) h.path = std::move(*pending.sparse_name);
            if (!real_size) return fail_with("sparse member without its real size");
            // The runs lie in order inside the real file and add up to the stored data.
            std::uint64_t end = 0, sum = 0;
            for (const auto& r : h.sparse) {
                if (r.offset < end || r.size > *real_size || r.offset > *real_size - r.size)
                    return fail_with("malformed sparse map");
                end = r.offset + r.size;
                sum += r.size;
            }
            if (sum != stored) return fail_with("sparse map does not match the stored data");
            // A file that is one hole still needs a run to mark it sparse.
            if (h.sparse.empty()) h.sparse.push_back({*real_size, 0});
            runs_ = h.sparse;
            logical_size_ = *real_size;
            left_ = stored;
            padding_ = (kBlock - h.size % kBlock) % kBlock;
            h.size = *real_size;
            out = std::move(h);
            return true;
        }
        if (h.type == kTypeHardLink && h.size > 0 && !pending.pax) {
            // Older writers state the linked file's size in a hard link's header but store no
            // data: when what follows is the next header or the end, the link has none.
            // (A PAX member may carry data with a hard link; its size is taken as given.)
            auto ahead = fill(ahead_);
            if (!ahead) {
                done_ = true;
                return tl::unexpected(ahead.error());
            }
            ahead_pos_ = 0;
            ahead_len_ = *ahead;
            std::span<const std::uint8_t> next_block(ahead_.data(), ahead_len_);
            if (ahead_len_ < kBlock || all_zero(next_block) || checksum_ok(next_block)) h.size = 0;
        }
        left_ = h.size;
        padding_ = (kBlock - h.size % kBlock) % kBlock;
        out = std::move(h);
        return true;
    }
}

}  // namespace kestravon::tar
