// The ZIP branches of listing and extraction.
#include <array>

#include "error.hpp"
#include "extract/extract.hpp"
#include "zip/reader.hpp"

namespace kestravon {

namespace {

// Longest link target read for a listing.
constexpr std::size_t kMaxLinkTarget = 4096;

Entry zip_entry(io::File& file, const zip::CentralEntry& ce, std::string&& name) {
    Entry e;
    e.name = std::move(name);
    e.size = ce.size;
    e.is_dir = zip::Archive::is_dir_name(e.name);
    e.encrypted = ce.encrypted();
    e.mtime = zip::entry_mtime(ce);
    e.packed_size = ce.compressed;
    e.method = zip::method_name(ce.method);
    if (ce.encrypted()) *e.method += ce.is_aes() ? " AES" : " ZipCrypto";
    if (std::uint32_t mode = zip::unix_mode(ce)) {
        e.mode = mode & 07777;
        // A link keeps its target as its data.
        if ((mode & 0170000) == 0120000 && !e.is_dir) {
            e.link = LinkKind::Symbolic;
            e.link_target = zip::read_small(file, ce, kMaxLinkTarget);
        }
    }
    return e;
}

}  // namespace

Result<void> list_zip(const Path& path, EntrySink& sink) {
    auto file = io::File::open_read(path);
    if (!file) return fail(Error::io(std::move(file.error())));
    // The usual layout is read in one pass through fixed windows; anything else (or any
    // fault) through the whole directory in memory, which also names the fault.
    bool passed = false;
    if (zip::scan_in_order(
            *file, [&](std::uint64_t count) { sink.expect(count); },
            [&](const zip::CentralEntry& ce, std::string&& name) {
            sink.entry(zip_entry(*file, ce, std::move(name)));
            passed = true;
        }))
        return {};
    if (passed) sink.restart();
    auto archive = zip::Archive::open(*file);
    if (!archive) return fail(from_zip(std::move(archive.error())));
    sink.expect(archive->size());
    for (std::size_t i = 0; i < archive->size(); ++i) {
        // Listing reads each local header too, so an archive that lists also locates.
        auto ce = archive->locate(i);
        if (!ce) return fail(from_zip(std::move(ce.error())));
        sink.entry(zip_entry(*file, **ce, archive->name(i)));
    }
    return {};
}

Result<std::vector<Entry>> list_zip(const Path& path) {
    CollectingSink sink;
    if (auto ok = list_zip(path, sink); !ok) return fail(std::move(ok.error()));
    return std::move(sink.entries);
}

Result<void> extract_zip(const Path& archive_path, const Path& dest, const ExtractOptions& options,
                         ExtractReport& report, ProgressTracker& progress) {
    auto file = io::File::open_read(archive_path);
    if (!file) return fail(Error::io(std::move(file.error())));
    auto archive = zip::Archive::open(*file);
    if (!archive) return fail(from_zip(std::move(archive.error())));

    if (progress.active()) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < archive->size(); ++i) total += archive->entry(i).size;
        progress.totals(total, archive->size());
    }

    // One transfer buffer for every member: large enough that the decoder works in long runs.
    std::vector<std::uint8_t> buf(256 * 1024);
    OutputFolders folders(dest);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto ce = archive->locate(i);
        if (!ce) return fail(from_zip(std::move(ce.error())));
        std::string name = archive->name(i);
        if (!progress.member(name)) return fail(cancelled_error());
        bool is_dir = zip::Archive::is_dir_name(name);
        bool encrypted = (*ce)->encrypted();
        // A NUL would cut the name short on its way to the file system.
        if (name.find('\0') != std::string::npos) return fail(Error::unsafe_path(std::move(name)));

        auto target = prepare(folders, name, is_dir, options, report, false);
        if (!target) return fail(std::move(target.error()));
        if (!*target) {
            (void)progress.bytes((*ce)->size);  // nothing to do for it
            continue;
        }

        std::optional<std::span<const std::uint8_t>> password;
        if (encrypted) {
            if (!options.password) return fail(Error::password_required());
            password = std::span(reinterpret_cast<const std::uint8_t*>(options.password->data()), options.password->size());
        }
        auto reader = archive->open_entry(i, password);
        if (!reader) return fail(from_zip(std::move(reader.error())));

        auto out = MemberOutput::open(folders, **target, name);
        if (!out) return fail(std::move(out.error()));
        auto copy_failed = [&](IoError e) {
            return fail(encrypted ? Error::wrong_password() : Error::io(std::move(e)));
        };
        for (;;) {
            auto n = (*reader)->read(buf);
            if (!n) return copy_failed(std::move(n.error()));
            if (*n == 0) break;
            // The output's failure (a full disk) is the file system's, whatever the member.
            if (auto ok = out->write(std::span<const std::uint8_t>(buf).first(*n)); !ok)
                return fail(Error::io(std::move(ok.error())));
            if (!progress.bytes(*n)) return fail(cancelled_error());
        }
        if (auto ok = out->commit(); !ok) return fail(Error::io(std::move(ok.error())));
        report.files.push_back(std::move(**target));
    }
    return {};
}

}  // namespace kestravon
