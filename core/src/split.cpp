// Cutting a file into numbered parts (name.001, name.002, ...) and joining them again.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "final_name.hpp"
#include "fs/fs.hpp"
#include "io/io.hpp"
#include "io/transfer.hpp"
#include "progress.hpp"
#include "text/text.hpp"
#include "volumes.hpp"

namespace kestravon {
namespace {

constexpr std::size_t kTransferSize = 1024 * 1024;

// The buffer of the reads and writes, left uninitialised: its pages are touched only when
// data passes through them (never while copy_file_range moves the data).
struct TransferBuffer {
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kTransferSize]};
    operator std::span<std::uint8_t>() const { return {bytes.get(), kTransferSize}; }
};

// ".001", ".042", ".999", ".1000": at least three digits.
std::string part_suffix(std::uint64_t n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return "." + digits;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct FileId {
    std::uint64_t dev;
    std::uint64_t ino;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const Path& p) {
    auto st = fs::stat(p, true);
    if (!st) return std::nullopt;
    return FileId{st->dev, st->ino};
}

Path normalized(const Path& p) {
    std::error_code ec;
    Path abs = std::filesystem::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

// The directory and stem of a series member ("x.zip" in "dir" for "dir/x.zip.002").
struct Series {
    Path dir;
    std::string stem;
};

std::optional<Series> series_of(const Path& path) {
    auto name = final_name(path);
    if (!name || !text::utf8_valid(name->raw)) return std::nullopt;
    auto dot = name->raw.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string_view ext = std::string_view(name->raw).substr(dot + 1);
    if (ext.size() != 3 || !all_digits(ext)) return std::nullopt;
    return Series{name->dir, name->raw.substr(0, dot)};
}

// A part numbered above `count` that exists although part count + 1 does not: the series
// has a hole, and joining the run before it would silently cut the result short.
std::optional<Path> missing_part(const Series& s, std::uint64_t count) {
    auto names = fs::list_dir(s.dir.empty() ? Path(".") : s.dir);
    if (!names) return std::nullopt;
    std::string prefix = s.stem + ".";
    for (const auto& n : *names) {
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view digits = std::string_view(n).substr(prefix.size());
        if (digits.size() < 3 || digits.size() > 19 || !all_digits(digits)) continue;
        std::uint64_t number = std::stoull(std::string(digits));
        if (part_suffix(number) != "." + std::string(digits)) continue;  // not a name split writes
        if (number > count) return s.dir / (s.stem + part_suffix(count + 1));
    }
    return std::nullopt;
}

// Appends every part, in order, to `out`; on failure, what was copied so far stays in it.
Result<void> copy_parts(const std::vector<Path>& parts, io::File& out, ProgressTracker& progress) {
    TransferBuffer buffer;
    for (const auto& part : parts) {
        auto in = io::File::open_read(part);
        if (!in) return fail(Error::io(in.error()));
        if (!progress.member(part.filename().string())) return fail(Error::io(cancelled_io_error()));
        io::advise_sequential(*in);
        for (;;) {
            auto n = io::copy_file_data(*in, out, kTransferSize, buffer);
            if (!n) return fail(Error::io(n.error()));
            if (*n > 0 && !progress.bytes(*n)) return fail(Error::io(cancelled_io_error()));
            if (*n < kTransferSize) break;
        }
    }
    if (auto ok = out.close(); !ok) return fail(Error::io(ok.error()));
    return {};
}

}  // namespace

Result<std::vector<Path>> split(const Path& source, std::uint64_t part_size) {
    return split(source, part_size, ProgressObserver());
}

Result<std::vector<Path>> split(const Path& source, std::uint64_t part_size, const ProgressObserver& observer) {
    ProgressTracker progress(observer);
    if (part_size == 0) return fail(Error::other("part size must be > 0"));
    auto name = final_name(source);
    if (!name) return fail(Error::other("bad path"));

    auto file = io::File::open_read(source);
    if (!file) return fail(Error::io(file.error()));
    auto st = fs::stat(*file);
    if (!st) return fail(Error::io(std::move(st.error())));
    // A folder opens but cannot be read: refuse it before an empty first part is created.
    if (st->kind == fs::Kind::Dir) return fail(Error::io(IoError::os(EISDIR)));
    const FileId source_id{st->dev, st->ino};
    if (progress.active()) {
        auto size = st->size;
        progress.totals(size, size / part_size + (size % part_size != 0));
    }

    io::advise_sequential(*file);
    TransferBuffer buffer;
    std::vector<Path> parts;
    for (std::uint64_t n = 1;; ++n) {
        Path part = name->dir / (name->text + part_suffix(n));
        // A part name that leads to the source itself (a link) would truncate it.
        if (auto id = file_id(part); id && *id == source_id) return fail(Error::other("a part would overwrite the source"));
        auto out = io::File::create(part);
        if (!out) return fail(Error::io(out.error()));

        std::uint64_t written = 0;
        bool at_end = false;
        while (written < part_size) {
            auto want = std::min<std::uint64_t>(part_size - written, kTransferSize);
            auto got = io::copy_file_data(*file, *out, want, buffer);
            if (!got) return fail(Error::io(got.error()));
            if (*got > 0) {
                if (written == 0 && !progress.member(part.filename().string())) return fail(cancelled_error());
                written += *got;
                if (!progress.bytes(*got)) return fail(cancelled_error());
            }
            if (*got < want) {
                at_end = true;
                break;
            }
        }
        if (auto ok = out->close(); !ok) return fail(Error::io(ok.error()));

        if (written == 0) {
            if (auto ok = fs::remove_file(part); !ok) return fail(Error::io(ok.error()));
            break;
        }
        parts.push_back(std::move(part));
        if (at_end) break;
    }
    return progress.finish(Result<std::vector<Path>>(std::move(parts)));
}

std::vector<Path> find_parts(const Path& path) {
    auto series = series_of(path);
    if (!series) return {path};
    std::vector<Path> parts;
    for (std::uint64_t g = 1;; ++g) {
        Path p = series->dir / (series->stem + part_suffix(g));
        if (!fs::exists(p, true)) break;
        parts.push_back(std::move(p));
    }
    return parts;
}

Result<std::optional<std::vector<Path>>> numbered_parts(const Path& path) {
    auto series = series_of(path);
    if (!series) return std::optional<std::vector<Path>>{};
    auto missing = [](const Path& p) {
        return fail(Error::io(IoError::msg(IoError::os(ENOENT).text() + " at path " + p.string())));
    };
    auto parts = find_parts(path);
    if (parts.empty()) return missing(series->dir / (series->stem + part_suffix(1)));
    if (auto hole = missing_part(*series, parts.size())) return missing(*hole);
    return std::optional<std::vector<Path>>{std::move(parts)};
}

Result<void> join(const Path& member, const Path& dest) { return join(member, dest, ProgressObserver()); }

Result<void> join(const Path& member, const Path& dest, const ProgressObserver& observer) {
    ProgressTracker progress(observer);
    auto parts = find_parts(member);
    if (parts.empty()) return fail(Error::other("no parts found"));

    if (auto series = series_of(member)) {
        if (auto hole = missing_part(*series, parts.size()))
            return fail(Error::io(IoError::msg(IoError::os(ENOENT).text() + " at path " + hole->string())));
    }

    // Writing into one of the parts would destroy the data being joined.
    const Path dest_norm = normalized(dest);
    const auto dest_id = file_id(dest);
    for (const auto& p : parts) {
        if (normalized(p) == dest_norm || (dest_id && file_id(p) == dest_id))
            return fail(Error::other("destination is one of the parts"));
    }

    if (progress.active()) {
        std::uint64_t total = 0;
        for (const auto& p : parts)
            if (auto s = fs::stat(p, true)) total += s->size;
        progress.totals(total, parts.size());
    }

    auto st = fs::stat(dest, true);
    if (!st) {
        // A new file: written in place; on failure it keeps what was written so far.
        auto out = io::File::create(dest);
        if (!out) return fail(Error::io(out.error()));
        return progress.finish(copy_parts(parts, *out, progress));
    }
    if (st->kind == fs::Kind::Dir) return fail(Error::io(IoError::os(EISDIR)));

    // An existing file is replaced only once the joined data is complete, so a failure
    // (a part that cannot be read, a full disk) leaves it as it was.
    Path target = dest;
    if (auto lst = fs::stat(dest, false); lst && lst->kind == fs::Kind::Symlink) {
        std::error_code ec;
        target = std::filesystem::canonical(dest, ec);
        if (ec) return fail(Error::io(IoError::os(ec.value())));
    }
    Path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    auto temp = fs::create_temp_file(dir);
    if (!temp) return fail(Error::io(temp.error()));
    fs::TempFileGuard guard(temp->first);
    if (auto ok = copy_parts(parts, temp->second, progress); !ok) return progress.finish(std::move(ok));
    if (auto moved = fs::rename_replace(temp->first, target); !moved) return fail(Error::io(std::move(moved.error())));
    guard.dismiss();
    return progress.finish(Result<void>());
}

}  // namespace kestravon
