// Opening a set of parts as one archive: the parts are copied, in order, into one unnamed
// temporary file. Numbered parts are the archive cut in pieces. A ZIP archive split by its
// writer keeps, in the end record of its last part (name.zip), the number of that part, and
// counts every offset within the part it points into; the starts of the parts in the joined
// file are kept here for the ZIP engine, keyed by the joined file's identity.
#include "volumes.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fs/fs.hpp"
#include "io/transfer.hpp"
#include "kestravon/kestravon.hpp"
#include "text/text.hpp"
#include "zip/format.hpp"

namespace kestravon {

namespace {

std::mutex g_disks_mutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint64_t>> g_disks;

Error missing(const Path& p) { return Error::io(IoError::msg(IoError::os(ENOENT).text() + " at path " + p.string())); }

bool digits_only(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A part of a ZIP archive split by its writer: the path without its extension, whether the
// extension is written in capitals, and whether this is the last part (".zip").
struct ZipPart {
    Path stem;
    bool upper = false;
    bool last = false;
};

std::optional<ZipPart> zip_part(const Path& archive) {
    std::string name = archive.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    Path stem = archive.parent_path() / name.substr(0, dot);
    if (text::to_lower(ext) == "zip") return ZipPart{stem, ext[0] == 'Z', true};
    if (ext.size() >= 3 && (ext[0] == 'z' || ext[0] == 'Z') && digits_only(ext.substr(1)))
        return ZipPart{stem, ext[0] == 'Z', false};
    return std::nullopt;
}

Path zip_part_name(const ZipPart& p, std::uint32_t disk) {
    std::string n = std::to_string(disk);
    if (n.size() < 2) n.insert(0, 1, '0');
    Path out = p.stem;
    out += (p.upper ? ".Z" : ".z") + n;
    return out;
}

// The number of the part that holds the end record of the ZIP archive at `path` (0 for an
// archive of one part); none when no end record is found.
std::optional<std::uint32_t> end_record_disk(const Path& path) {
    auto f = io::File::open_archive(path);
    if (!f) return std::nullopt;
    auto size = f->size();
    if (!size || *size < zip::kEndSize) return std::nullopt;
    // Most archives end with the end record and no comment: one small read finds it.
    std::uint64_t len = std::min<std::uint64_t>(*size, zip::kEndSize + zip::kZip64LocatorSize);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(len));
    auto n = f->pread(tail, *size - len);
    if (!n || *n != tail.size()) return std::nullopt;
    if (zip::get32(&tail[tail.size() - zip::kEndSize]) != zip::kEndSig ||
        zip::get16(&tail[tail.size() - 2]) != 0) {
        len = std::min<std::uint64_t>(*size, zip::kEndSize + zip::kMaxComment + zip::kZip64LocatorSize);
        tail.resize(static_cast<std::size_t>(len));
        n = f->pread(tail, *size - len);
        if (!n || *n != tail.size()) return std::nullopt;
    }
    for (std::size_t i = tail.size() - zip::kEndSize + 1; i-- > 0;) {
        if (zip::get32(&tail[i]) != zip::kEndSig) continue;
        if (i + zip::kEndSize + zip::get16(&tail[i + 20]) > tail.size()) continue;
        std::uint32_t disk = zip::get16(&tail[i + 4]);
        if (disk == 0xFFFF && i >= zip::kZip64LocatorSize) {
            const std::uint8_t* loc = &tail[i - zip::kZip64LocatorSize];
            // The locator states how many parts there are.
            if (zip::get32(loc) == zip::kZip64LocatorSig && zip::get32(loc + 16) > 0) disk = zip::get32(loc + 16) - 1;
        }
        return disk;
    }
    return std::nullopt;
}

// Copies the parts into an unnamed temporary file; the offset where each one starts.
Result<std::pair<io::File, std::vector<std::uint64_t>>> join_parts(const std::vector<Path>& parts) {
    auto out = fs::unnamed_temp_file();
    if (!out) return fail(Error::io(out.error()));
    std::vector<std::uint8_t> buffer(1 << 20);
    std::vector<std::uint64_t> starts;
    std::uint64_t at = 0;
    for (const auto& part : parts) {
        auto in = io::File::open_archive(part);
        if (!in) {
            if (in.error().code == ENOENT) return fail(missing(part));
            return fail(Error::io(in.error()));
        }
        starts.push_back(at);
        for (;;) {
            auto n = io::copy_file_data(*in, *out, buffer.size(), buffer);
            if (!n) return fail(Error::io(n.error()));
            at += *n;
            if (*n < buffer.size()) break;
        }
    }
    return std::pair<io::File, std::vector<std::uint64_t>>{std::move(*out), std::move(starts)};
}

}  // namespace

ArchiveSet::ArchiveSet(io::File joined, Path name, std::vector<std::uint64_t> disk_starts)
    : joined_(std::move(joined)), path_(fs::descriptor_path(joined_.fd())), name_(std::move(name)) {
    if (auto st = fs::stat(joined_)) {
        dev_ = st->dev;
        ino_ = st->ino;
    }
    if (!disk_starts.empty()) {
        std::lock_guard lock(g_disks_mutex);
        g_disks[{dev_, ino_}] = std::move(disk_starts);
    }
}

ArchiveSet::~ArchiveSet() {
    std::lock_guard lock(g_disks_mutex);
    g_disks.erase({dev_, ino_});
}

std::vector<std::uint64_t> zip_disk_starts(const io::File& file) {
    {
        std::lock_guard lock(g_disks_mutex);
        if (g_disks.empty()) return {};
    }
    auto st = fs::stat(file);
    if (!st) return {};
    std::lock_guard lock(g_disks_mutex);
    auto it = g_disks.find({st->dev, st->ino});
    return it == g_disks.end() ? std::vector<std::uint64_t>{} : it->second;
}

Result<std::unique_ptr<ArchiveSet>> open_set(const Path& archive) {
    auto numbered = numbered_parts(archive);
    if (!numbered) return fail(std::move(numbered.error()));
    if (*numbered) {
        // Only parts of an archive: "name.7z.001", "name.zip.001", "name.tar.gz.001", ...
        Path name = archive.parent_path() / archive.stem();
        auto format = from_name(name.filename().string());
        if (!format || *format == Format::Rar || *format == Format::Lock) return std::unique_ptr<ArchiveSet>{};
        auto joined = join_parts(**numbered);
        if (!joined) return fail(std::move(joined.error()));
        return std::make_unique<ArchiveSet>(std::move(joined->first), std::move(name), std::vector<std::uint64_t>{});
    }

    auto part = zip_part(archive);
    if (!part) return std::unique_ptr<ArchiveSet>{};
    Path last = part->stem;
    last += part->upper ? ".ZIP" : ".zip";
    if (part->last) {
        last = archive;
    } else if (!fs::exists(last, true)) {
        return fail(missing(last));
    }
    auto disk = end_record_disk(last);
    if (!disk || *disk == 0) {
        // A ZIP archive of its own; a numbered part without the last part's end record is
        // left to fail as what it is.
        return std::unique_ptr<ArchiveSet>{};
    }
    // Given the last part, a set needs a first or a previous part beside it: without either
    // the file is read as the whole archive, whatever its disk numbers say.
    if (part->last && !fs::exists(zip_part_name(*part, 1), true) && !fs::exists(zip_part_name(*part, *disk), true))
        return std::unique_ptr<ArchiveSet>{};
    std::vector<Path> parts;
    for (std::uint32_t d = 1; d <= *disk; ++d) {
        Path p = zip_part_name(*part, d);
        if (!fs::exists(p, true)) return fail(missing(p));
        parts.push_back(std::move(p));
    }
    parts.push_back(last);
    auto joined = join_parts(parts);
    if (!joined) return fail(std::move(joined.error()));
    return std::make_unique<ArchiveSet>(std::move(joined->first), last, std::move(joined->second));
}

}  // namespace kestravon
