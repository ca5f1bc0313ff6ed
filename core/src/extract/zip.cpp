// The ZIP branches of listing and extraction.
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <unordered_map>

#include "codec/parallel.hpp"
#include "error.hpp"
#include "extract/extract.hpp"
#include "extract/member.hpp"
#include "threads.hpp"
#include "volumes.hpp"
#include "zip/reader.hpp"

namespace kestravon {

namespace {

// Longest link target read for a listing.
constexpr std::size_t kMaxLinkTarget = 4096;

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
class ZipData final : public PieceData {
public:
    ZipData(zip::Archive& archive, std::size_t index, const zip::CentralEntry& ce, const ExtractOptions& options,
            ProgressTracker& progress)
        : archive_(archive), index_(index), ce_(ce), options_(options), progress_(progress) {}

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
        auto reader = archive_.open_entry(index_, password);
        if (!reader) return fail(from_zip(std::move(reader.error())));
        reader_ = std::move(*reader);
        return {};
    }

    // The data is read on another thread: the bytes are counted into `moved` (for the calling
    // thread to report), and reading stops once `stop` is set.
    void elsewhere(std::atomic<std::uint64_t>& moved, const std::atomic<bool>& stop) {
        moved_ = &moved;
        stop_ = &stop;
    }

private:
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (stop_ && stop_->load(std::memory_order_relaxed)) return fail(cancelled_error());
        auto n = reader_->read(buf);
        if (!n) return fail(ce_.encrypted() ? Error::wrong_password() : Error::io(std::move(n.error())));
        if (moved_) {
            moved_->fetch_add(*n, std::memory_order_relaxed);
        } else if (!progress_.bytes(*n)) {
            return fail(cancelled_error());
        }
        return *n;
    }

    zip::Archive& archive_;
    std::size_t index_;
    const zip::CentralEntry& ce_;
    const ExtractOptions& options_;
    ProgressTracker& progress_;
    std::unique_ptr<io::Reader> reader_;
    std::atomic<std::uint64_t>* moved_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;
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

// Each worker's share of member data in flight: one transfer buffer.
constexpr std::size_t kWorkerBuffer = 256 * 1024;

// Where a member goes, as a key that two members meeting at one place share (letters folded,
// for file systems that fold them).
std::string place_key(const Path& p) {
    std::string k = p.native();
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

// The members decided, opened and moved into place in archive order on the calling thread,
// their data decoded and written on `threads` workers, at most two per worker in flight.
Result<void> extract_zip_parallel(zip::Archive& archive, MemberStep& step, unsigned threads) {
    const ExtractOptions& options = step.options();
    ProgressTracker& progress = step.progress();
    struct Slot {
        Member m;
        std::unique_ptr<ZipData> data;
        std::optional<MemberStep::Started> started;
        std::unique_ptr<std::uint8_t[]> buf;
        std::vector<std::string> keys;  // the places it takes
    };
    const std::size_t ahead = 2 * std::size_t{threads};
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    for (std::size_t i = 0; i < ahead; ++i) buffers.emplace_back(new std::uint8_t[kWorkerBuffer]);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> moved{0};
    std::uint64_t reported = 0;
    std::unordered_map<std::string, std::size_t> taken;  // places of the members in flight
    std::deque<std::unique_ptr<Slot>> slots;             // in flight, oldest first
    codec::OrderedJobs<Result<void>> jobs(threads, ahead);  // after `slots`: its workers end first

    auto report_bytes = [&] {
        std::uint64_t now = moved.load(std::memory_order_relaxed);
        bool go = progress.bytes(now - reported);
        reported = now;
        if (!go) stop.store(true);
        return go;
    };
    // The oldest member in flight, finished.
    auto take = [&]() -> Result<void> {
        while (!jobs.ready(std::chrono::milliseconds(50))) report_bytes();
        Result<void> r = jobs.take();
        std::unique_ptr<Slot> slot = std::move(slots.front());
        slots.pop_front();
        buffers.push_back(std::move(slot->buf));
        for (const std::string& k : slot->keys)
            if (--taken[k] == 0) taken.erase(k);
        if (!report_bytes()) return fail(cancelled_error());
        if (!r) return r;
        return step.finish(slot->m, *slot->started);
    };
    // The first failure in archive order: of a member in flight, else `e`.
    auto drain = [&](Error e) -> Result<void> {
        while (!slots.empty())
            if (auto ok = take(); !ok) {
                stop.store(true);
                return ok;
            }
        return fail(std::move(e));
    };

    for (std::size_t i = 0; i < archive.size(); ++i) {
        auto ce = archive.locate(i);
        if (!ce) return drain(from_zip(std::move(ce.error())));
        auto slot = std::make_unique<Slot>();
        slot->m = zip_member(archive, i, **ce, options);
        // A member whose place (or a folder on its way) is that of a member in flight waits for
        // it, so that it meets it as it would after it.
        if (!taken.empty()) {
            bool meets = true;
            if (auto joined = safe_join(step.dest(), slot->m.name)) {
                meets = false;
                for (Path p = *joined; !meets && p.native().size() > step.dest().native().size(); p = p.parent_path()) {
                    meets = taken.count(place_key(p)) > 0;
                    if (!p.has_parent_path()) break;
                }
            }
            if (meets)
                while (!slots.empty())
                    if (auto ok = take(); !ok) {
                        stop.store(true);
                        return ok;
                    }
        }
        slot->data = std::make_unique<ZipData>(archive, i, **ce, options, progress);
        auto started = step.begin(slot->m, *slot->data);
        if (!started) return drain(std::move(started.error()));
        if (!*started) continue;
        slot->started.emplace(std::move(**started));
        if (auto joined = safe_join(step.dest(), slot->m.name)) slot->keys.push_back(place_key(*joined));
        slot->keys.push_back(place_key(slot->started->target));
        for (const std::string& k : slot->keys) ++taken[k];
        slot->data->elsewhere(moved, stop);
        if (jobs.full())
            if (auto ok = take(); !ok) {
                stop.store(true);
                return ok;
            }
        slot->buf = std::move(buffers.back());
        buffers.pop_back();
        Slot* s = slot.get();
        slots.push_back(std::move(slot));
        jobs.give([s]() -> Result<void> {
            return MemberStep::write(s->started->out, *s->data, std::span(s->buf.get(), kWorkerBuffer));
        });
    }
    while (!slots.empty())
        if (auto ok = take(); !ok) {
            stop.store(true);
            return ok;
        }
    return {};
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

    if (unsigned threads = worker_count(options.threads); threads > 1 && step.concurrent() && archive->size() > 1)
        return extract_zip_parallel(*archive, step, threads);

    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto ce = archive->locate(i);
        if (!ce) return fail(from_zip(std::move(ce.error())));
        Member m = zip_member(*archive, i, **ce, options);
        ZipData data(*archive, i, **ce, options, progress);
        if (auto ok = step(m, data); !ok) return ok;
    }
    return {};
}

}  // namespace kestravon
