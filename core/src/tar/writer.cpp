#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "fs/fs.hpp"
#include "tar/tar.hpp"

namespace kestravon::tar {

using io::IoResult;
using io::io_fail;

namespace {

// The read size of member data.
constexpr std::size_t kDataBuffer = 256 * 1024;

using Block = std::array<std::uint8_t, kBlock>;

// Octal with a NUL terminator when it fits, otherwise the GNU base-256 form.
void put_number(std::span<std::uint8_t> f, std::uint64_t v) {
    std::size_t digits = f.size() - 1;
    if (digits * 3 >= 64 || v < (std::uint64_t{1} << (3 * digits))) {
        for (std::size_t i = digits; i-- > 0;) {
            f[i] = static_cast<std::uint8_t>('0' + (v & 7));
            v >>= 3;
        }
        f[digits] = 0;
        return;
    }
    for (std::size_t i = f.size(); i-- > 1;) {
        f[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
    f[0] = 0x80;
}

void put_signed(std::span<std::uint8_t> f, std::int64_t v) {
    if (v >= 0) return put_number(f, static_cast<std::uint64_t>(v));
    auto u = static_cast<std::uint64_t>(v);
    for (std::size_t i = f.size(); i-- > 0;) {
        f[i] = static_cast<std::uint8_t>(u & 0xff);
        u = (u >> 8) | (std::uint64_t{0xff} << 56);
    }
    f[0] = 0xff;
}

void put_text(std::span<std::uint8_t> f, std::string_view s) {
    if (!s.empty()) std::memcpy(f.data(), s.data(), std::min(f.size(), s.size()));
}

void seal(Block& b) {
    std::memset(b.data() + 148, ' ', 8);
    std::uint32_t sum = 0;
    for (std::uint8_t c : b) sum += c;
    std::span<std::uint8_t> f(b.data() + 148, 8);
    for (std::size_t i = 6; i-- > 0;) {
        f[i] = static_cast<std::uint8_t>('0' + (sum & 7));
        sum >>= 3;
    }
    f[6] = 0;
    f[7] = ' ';
}

Block gnu_block(std::string_view name, char type, std::uint32_t mode, std::uint64_t uid, std::uint64_t gid,
                std::uint64_t size, std::int64_t mtime, std::string_view link) {
    Block b{};
    std::span<std::uint8_t> s(b);
    put_text(s.subspan(0, 100), name);
    put_number(s.subspan(100, 8), mode);
    put_number(s.subspan(108, 8), uid);
    put_number(s.subspan(116, 8), gid);
    put_number(s.subspan(124, 12), size);
    put_signed(s.subspan(136, 12), mtime);
    b[156] = static_cast<std::uint8_t>(type);
    put_text(s.subspan(157, 100), link);
    std::memcpy(b.data() + 257, "ustar  ", 8);  // GNU magic and version, NUL included
    seal(b);
    return b;
}

IoResult<void> pad(io::Writer& out, std::uint64_t size) {
    static constexpr std::array<std::uint8_t, kBlock> kZero{};
    std::size_t n = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
    if (n == 0) return {};
    return out.write(std::span(kZero.data(), n));
}

Header header_from(const fs::Status& st, std::string_view name) {
    Header h;
    h.path = std::string(name);
    h.mode = st.mode & 07777;
    h.uid = st.uid;
    h.gid = st.gid;
    h.mtime = st.mtime;
    return h;
}

}  // namespace

IoResult<void> Writer::write_long(char type, std::string_view text) {
    Block b = gnu_block("././@LongLink", type, 0644, 0, 0, text.size() + 1, 0, {});
    if (auto ok = out_.write(b); !ok) return ok;
    if (auto ok = out_.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); !ok) return ok;
    static constexpr std::uint8_t kNul = 0;
    if (auto ok = out_.write(std::span(&kNul, 1)); !ok) return ok;
    return pad(out_, text.size() + 1);
}

IoResult<void> Writer::write_header(const Header& h) {
    if (h.path.find('\0') != std::string::npos || h.linkpath.find('\0') != std::string::npos)
        return io_fail(IoError::msg("paths in archives may not contain NUL bytes"));
    if (h.path.size() > 100)
        if (auto ok = write_long(kTypeGnuLongName, h.path); !ok) return ok;
    if (h.linkpath.size() > 100)
        if (auto ok = write_long(kTypeGnuLongLink, h.linkpath); !ok) return ok;
    Block b = gnu_block(h.path, h.type, h.mode, h.uid, h.gid, h.size, h.mtime, h.linkpath);
    return out_.write(b);
}

IoResult<void> Writer::append(const Header& h, io::Reader* data) {
    if (auto ok = write_header(h); !ok) return ok;
    if (h.size == 0) return {};
    if (!data) return io_fail(IoError::msg("entry data is missing"));
    // Large reads: a file's data moves in few calls to the system and to the encoder.
    if (buf_.empty()) buf_.resize(kDataBuffer);
    std::uint64_t left = h.size;
    while (left > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
        auto n = data->read(std::span(buf_.data(), k));
        if (!n) return tl::unexpected(n.error());
        if (*n == 0) return io_fail(IoError::msg("file shrank while it was being archived"));
        if (auto ok = out_.write(std::span(buf_.data(), *n)); !ok) return ok;
        if (on_data && !on_data(*n)) return io_fail(IoError::msg("cancelled"));
        left -= *n;
    }
    return pad(out_, h.size);
}

IoResult<void> Writer::append_dir(std::string_view name, const Path& src) {
    auto st = fs::stat(src, true);
    if (!st) return tl::unexpected(st.error());
    Header h = header_from(*st, name);
    h.type = kTypeDir;
    return append(h, nullptr);
}

IoResult<void> Writer::append_path(const Path& src, std::string_view name) {
    auto st = fs::stat(src, false);
    if (!st) return tl::unexpected(st.error());
    Header h = header_from(*st, name);
    switch (st->kind) {
    case fs::Kind::Dir:
        h.type = kTypeDir;
        return append(h, nullptr);
    case fs::Kind::Symlink: {
        std::string target(4096, '\0');
        for (;;) {
            ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
            if (n < 0) return io::os_fail(errno);
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        h.type = kTypeSymlink;
        h.linkpath = std::move(target);
        return append(h, nullptr);
    }
    case fs::Kind::File: {
        auto f = io::File::open_read(src);
        if (!f) return tl::unexpected(f.error());
        h.type = kTypeFile;
        h.size = st->size;
        return append(h, &*f);
    }
    default:
        return io_fail(IoError::msg("cannot archive " + src.string() + ": not a file, directory or link"));
    }
}

IoResult<void> Writer::finish() {
    static constexpr std::array<std::uint8_t, 2 * kBlock> kEnd{};
    return out_.write(kEnd);
}

}  // namespace kestravon::tar
