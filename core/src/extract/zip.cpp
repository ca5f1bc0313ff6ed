// The ZIP branches of listing and extraction.
#include <array>

#include "error.hpp"
#include "extract/extract.hpp"
#include "extract/member.hpp"
#include "extract/parallel.hpp"
#include "threads.hpp"
#include "volumes.hpp"
#include "zip/reader.hpp"

namespace kestravon {

namespace {

// Longest link target read for a listing.
constexpr std::size_t kMaxLinkTarget = 4096;

// Both listing routes build their entries here, so they report the same facts. The file is needed
// only to fetch a link's target.
Entry zip_entry(io::File& file, const zip::CentralEntry& ce, zip::EntryName&& name) {
    Entry e;
    e.name = std::move(name.text);
    e.size = ce.size;
    e.is_dir = zip::is_dir_entry(ce, e.name);
    e.encrypted = ce.encrypted();
    e.legacy_name = name.legacy;
    e.mtime = zip::entry_mtime(ce);
    e.packed_size = ce.compressed;
    e.method = zip::method_name(ce.method);
    // The append relies on the assignment just above having given the optional a value.
    if (ce.encrypted()) *e.method += ce.is_aes() ? " AES" : " ZipCrypto";
    if (std::uint32_t mode = zip::unix_mode(ce)) {
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
        // becomes 0644. The type is tested separately, so 0120777 gives mode 0777 and a symbolic
        // link. A mode of zero leaves both fields untouched.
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
    auto file = io::File::open_archive(path);
    if (!file) return fail(Error::io(std::move(file.error())));
    // The usual layout is read in one pass through fixed windows; anything else (or any
    // fault) through the whole directory in memory, which also names the fault.
    bool passed = false;
    // A set of parts is read through the whole directory, which maps each part's offsets.
    const auto disks = zip_disk_starts(*file);
    if (disks.empty() && zip::scan_in_order(
            *file, [&](std::uint64_t count) { sink.expect(count); },
            [&](const zip::CentralEntry& ce, std::string&& name) {
            sink.entry(zip_entry(*file, ce, zip::EntryName{std::move(name), false}));
            passed = true;
        }))
        return {};
    if (passed) sink.restart();
    auto archive = zip::Archive::open(*file, disks);
    if (!archive) return fail(from_zip(std::move(archive.error())));
    sink.expect(archive->size());
    for (std::size_t i = 0; i < archive->size(); ++i) {
        // Listing reads each local header too, so an archive that lists also locates.
        auto ce = archive->locate(i);
        if (!ce) return fail(from_zip(std::move(ce.error())));
        sink.entry(zip_entry(*file, **ce, archive->decoded_name(i)));
    }
    return {};
}

namespace {

// A ZIP entry's data: the entry is opened (and its password checked) only when it is written.
class ZipData final : public ConcurrentData {
public:
    // `threads`: the workers the member's decoder may use (members decoded one at a time).
    ZipData(zip::Archive& archive, std::size_t index, const zip::CentralEntry& ce, const ExtractOptions& options,
            ProgressTracker& progress, unsigned threads = 1)
        : archive_(archive), index_(index), ce_(ce), options_(options), progress_(progress), threads_(threads) {}

    // ZIP entries are compressed independently, so nothing has to be read to reach the next one.
    // The stated size is still counted, because extract_zip includes skipped entries in its total.
    Result<void> skip(std::span<std::uint8_t>) override {
        (void)progress_.bytes(ce_.size);  // nothing to do for it
        return {};
    }

    Result<void> open() override {
        std::optional<std::span<const std::uint8_t>> password;
        if (ce_.encrypted()) {
            if (!options_.password) return fail(Error::password_required());
            password = std::span(reinterpret_cast<const std::uint8_t*>(options_.password->data()), options_.password->size());
        }
        auto reader = archive_.open_entry(index_, password, threads_);
        if (!reader) return fail(from_zip(std::move(reader.error())));
        reader_ = std::move(*reader);
        return {};
    }

private:
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (stopped()) return fail(cancelled_error());
        auto n = reader_->read(buf);
        if (!n) return fail(ce_.encrypted() ? Error::wrong_password() : Error::io(std::move(n.error())));
        if (!count(*n, progress_)) return fail(cancelled_error());
        return *n;
    }

    zip::Archive& archive_;
    std::size_t index_;
    const zip::CentralEntry& ce_;
    const ExtractOptions& options_;
    ProgressTracker& progress_;
    unsigned threads_;
    std::unique_ptr<io::Reader> reader_;
};

Member zip_member(const zip::Archive& archive, std::size_t i, const zip::CentralEntry& ce, const ExtractOptions& options) {
    Member m;
    auto decoded = archive.decoded_name(i);
    m.name = std::move(decoded.text);
    m.legacy = decoded.legacy;
    m.is_dir = zip::is_dir_entry(ce, m.name);
    m.size = ce.size;
    m.mtime = zip::entry_mtime(ce);
    if (std::uint32_t mode = zip::unix_mode(ce)) {
        m.mode = mode & 07777;
        if ((mode & 0170000) == 0120000 && !m.is_dir && options.restore_links) m.link = LinkKind::Symbolic;
    }
    return m;
}

}  // namespace

Result<void> extract_zip(const Path& archive_path, MemberStep& step) {
    const ExtractOptions& options = step.options();
    ProgressTracker& progress = step.progress();
    auto file = io::File::open_archive(archive_path);
    if (!file) return fail(Error::io(std::move(file.error())));
    auto archive = zip::Archive::open(*file, zip_disk_starts(*file));
    if (!archive) return fail(from_zip(std::move(archive.error())));

    if (progress.active()) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < archive->size(); ++i) total += archive->entry(i).size;
        progress.totals(total, archive->size());
    }

    if (unsigned threads = worker_count(options.threads); threads > 1 && step.concurrent() && archive->size() > 1) {
        std::size_t i = 0;
        return extract_in_parallel(step, threads, [&]() -> Result<NextMember> {
            if (i == archive->size()) return NextMember{};
            auto ce = archive->locate(i);
            if (!ce) return fail(from_zip(std::move(ce.error())));
            NextMember next{zip_member(*archive, i, **ce, options),
                            std::make_unique<ZipData>(*archive, i, **ce, options, progress)};
            ++i;
            return next;
        });
    }

    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto ce = archive->locate(i);
        if (!ce) return fail(from_zip(std::move(ce.error())));
        Member m = zip_member(*archive, i, **ce, options);
        ZipData data(*archive, i, **ce, options, progress, worker_count(options.threads));
        if (auto ok = step(m, data); !ok) return ok;
    }
    return {};
}

}  // namespace kestravon
