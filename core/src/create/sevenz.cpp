// The 7z and locked-output branches of archive creation.
#include <cstring>

#include "create/create.hpp"
#include "error.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "io/watched.hpp"
#include "sevenz/writer.hpp"

namespace kestravon {

namespace {

// The error for a failure of the 7z writer: the archive file's own failure (a full disk) is
// Io rather than a damaged archive; failures of the inputs stay the 7z writer's own.
Error error_for(const io::WatchedOutput& out, const sevenz::SzError& e) {
    return out.failure ? Error::io(*out.failure) : from_7z(e);
}

sevenz::WriteEntry entry_for(const Item& item, std::optional<std::uint64_t>& size) {
    sevenz::WriteEntry e;
    e.name = item.name;
    e.is_dir = item.is_dir;
    // Times and attributes the file system cannot report are left out.
    if (auto st = fs::stat(item.path, true)) {
        e.mtime = sevenz::filetime(st->mtime, st->mtime_ns);
        e.atime = sevenz::filetime(st->atime, st->atime_ns);
        if (st->birthtime) e.ctime = sevenz::filetime(*st->birthtime, st->birthtime_ns);
        e.attributes = sevenz::unix_attributes(st->mode, item.is_dir);
        if (!item.is_dir) size = st->size;
    }
    return e;
}

// Writes the whole archive through any seekable writer.
Result<void> write_7z(const std::vector<Item>& items, io::Writer& file, const CreateOptions& options,
                      ProgressTracker& progress) {
    io::WatchedOutput out(file);
    sevenz::WriterOptions wo;
    wo.level = static_cast<std::uint32_t>(codec_level(options));
    wo.password = options.password;
    wo.encrypt_header = options.encrypt_names;
    auto writer = sevenz::Writer::start(out, wo);
    if (!writer) return fail(error_for(out, writer.error()));
    for (const auto& item : items) {
        if (!progress.member(item.name)) return fail(cancelled_error());
        std::optional<std::uint64_t> size;
        auto e = entry_for(item, size);
        if (item.is_dir) {
            if (auto ok = (*writer)->push(e, nullptr); !ok) return fail(error_for(out, ok.error()));
            continue;
        }
        auto file = io::File::open_read(item.path);
        if (!file) return fail(Error::io(file.error()));
        ProgressReader data(*file, progress);
        if (auto ok = (*writer)->push(e, &data, size); !ok) return fail(error_for(out, ok.error()));
    }
    if (auto ok = (*writer)->finish(); !ok) return fail(error_for(out, ok.error()));
    return {};
}

}  // namespace

Result<void> write_sevenz(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                          ProgressTracker& progress) {
    auto file = io::File::create(temp);
    if (!file) return fail(Error::io(file.error()));
    if (auto ok = write_7z(items, *file, options, progress); !ok) return ok;
    if (auto ok = file->close(); !ok) return fail(Error::io(ok.error()));
    return {};
}

Result<void> write_lock(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                        ProgressTracker& progress) {
    if (!options.password) return fail(Error::password_required());
    auto file = io::File::create(temp);
    if (!file) return fail(Error::io(file.error()));
    const auto* magic = reinterpret_cast<const std::uint8_t*>(kLockMagic);
    if (auto ok = file->write(std::span(magic, kLockHeaderSize)); !ok) return fail(Error::io(ok.error()));
    CreateOptions inner = options;
    inner.encrypt_names = true;
    auto ow = io::OffsetWriter::make(std::move(*file));
    if (!ow) return fail(Error::io(ow.error()));
    if (auto ok = write_7z(items, *ow, inner, progress); !ok) return ok;
    if (auto ok = ow->file.close(); !ok) return fail(Error::io(ok.error()));
    return {};
}

}  // namespace kestravon
