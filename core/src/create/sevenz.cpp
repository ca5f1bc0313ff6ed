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

// Times and attributes the file system cannot report are left out.
sevenz::WriteEntry entry_for(const Walk::Entry& item, const fs::Status& st) {
    sevenz::WriteEntry e;
    e.name = item.name;
    e.is_dir = item.is_dir();
    if (st.kind == fs::Kind::None) return e;
    e.mtime = sevenz::filetime(st.mtime, st.mtime_ns);
    e.atime = sevenz::filetime(st.atime, st.atime_ns);
    if (st.birthtime) e.ctime = sevenz::filetime(*st.birthtime, st.birthtime_ns);
    e.attributes = sevenz::unix_attributes(st.mode, item.is_dir());
    return e;
}

// Writes the whole archive through any seekable writer.
Result<void> write_7z(Walk& walk, io::Writer& file, const CreateOptions& options, ProgressTracker& progress) {
    io::WatchedOutput out(file);
    sevenz::WriterOptions wo;
    wo.level = static_cast<std::uint32_t>(codec_level(options));
    wo.password = options.password;
    wo.encrypt_header = options.encrypt_names;
    auto writer = sevenz::Writer::start(out, wo);
    if (!writer) return fail(error_for(out, writer.error()));
    for (std::size_t i = 0; i < walk.entries.size(); ++i) {
        const Walk::Entry& item = walk.entries[i];
        if (!progress.member(item.name)) return fail(cancelled_error());
        if (item.is_dir()) {
            if (auto ok = (*writer)->push(entry_for(item, item.status), nullptr); !ok)
                return fail(error_for(out, ok.error()));
            continue;
        }
        if (item.kind == fs::Kind::Symlink) {
            // The link attribute, and the target as the entry's data.
            auto e = entry_for(item, item.status);
            e.attributes = sevenz::unix_attributes(0120777, false);
            io::MemoryReader target(
                std::span(reinterpret_cast<const std::uint8_t*>(item.target.data()), item.target.size()));
            if (auto ok = (*writer)->push(e, &target, item.target.size()); !ok) return fail(error_for(out, ok.error()));
            continue;
        }
        auto file = walk.open(i);
        if (!file) return fail(std::move(file.error()));
        auto st = fs::stat(*file);
        auto e = entry_for(item, st ? *st : item.status);
        std::optional<std::uint64_t> size;
        if (st) size = st->size;
        ProgressReader data(*file, progress);
        if (auto ok = (*writer)->push(e, &data, size); !ok) return fail(error_for(out, ok.error()));
    }
    if (auto ok = (*writer)->finish(); !ok) return fail(error_for(out, ok.error()));
    return {};
}

}  // namespace

Result<void> write_sevenz(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress) {
    auto file = io::File::create(temp);
    if (!file) return fail(Error::io(file.error()));
    if (auto ok = write_7z(walk, *file, options, progress); !ok) return ok;
    if (auto ok = file->close(); !ok) return fail(Error::io(ok.error()));
    return {};
}

Result<void> write_lock(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress) {
    if (!options.password) return fail(Error::password_required());
    auto file = io::File::create(temp);
    if (!file) return fail(Error::io(file.error()));
    const auto* magic = reinterpret_cast<const std::uint8_t*>(kLockMagic);
    if (auto ok = file->write(std::span(magic, kLockHeaderSize)); !ok) return fail(Error::io(ok.error()));
    CreateOptions inner = options;
    inner.encrypt_names = true;
    auto ow = io::OffsetWriter::make(std::move(*file));
    if (!ow) return fail(Error::io(ow.error()));
    if (auto ok = write_7z(walk, *ow, inner, progress); !ok) return ok;
    if (auto ok = ow->file.close(); !ok) return fail(Error::io(ok.error()));
    return {};
}

}  // namespace kestravon
