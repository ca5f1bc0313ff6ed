// The 7z and locked-output branches of archive creation.
#include <cstring>
#include <deque>
#include <future>

#include "codec/parallel.hpp"
#include "create/create.hpp"
#include "error.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "io/watched.hpp"
#include "sevenz/writer.hpp"
#include "threads.hpp"

namespace kestravon {

namespace {

// The error for a failure of the 7z writer: the archive file's own failure (a full disk) is
// Io rather than a damaged archive; failures of the inputs stay the 7z writer's own.
Error error_for(const io::WatchedOutput& out, const sevenz::SzError& e) {
    // A failure recorded on the output wins over e, whatever kind e carries. Every writer call in
    // write_7z sends its error through here, since any of them may have been stopped by the
    // output.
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

// A symbolic link: the link attribute, and the target as the entry's data.
Result<void> push_link(const Walk::Entry& item, io::WatchedOutput& out, sevenz::Writer& writer) {
    auto e = entry_for(item, item.status);
    e.attributes = sevenz::unix_attributes(0120777, false);
    io::MemoryReader target(std::span(reinterpret_cast<const std::uint8_t*>(item.target.data()), item.target.size()));
    if (auto ok = writer.push(e, &target, item.target.size()); !ok) return fail(error_for(out, ok.error()));
    return {};
}

// An entry's file opened, with what its own status says.
struct Opened {
    io::File file;
    sevenz::WriteEntry entry;
    std::optional<std::uint64_t> size;
};
Result<Opened> open_entry(Walk& walk, std::size_t i) {
    const Walk::Entry& item = walk.entries[i];
    auto file = walk.open(i);
    if (!file) return fail(std::move(file.error()));
    auto st = fs::stat(*file);
    Opened o{std::move(*file), entry_for(item, st ? *st : item.status), std::nullopt};
    if (st) o.size = st->size;
    return o;
}

// With several threads: files up to this size are read whole and their blocks compressed on
// the workers while the next files are read; larger ones are cut into chunks compressed at once.
constexpr std::size_t kWholeBlockLimit = 4 << 20;

// Bytes read already, then the rest of a reader.
class PrefixReader final : public io::Reader {
public:
    PrefixReader(std::vector<std::uint8_t> head, io::Reader& rest) : head_(std::move(head)), rest_(rest) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (at_ < head_.size()) {
            std::size_t n = std::min(out.size(), head_.size() - at_);
            std::memcpy(out.data(), head_.data() + at_, n);
            at_ += n;
            return n;
        }
        return rest_.read(out);
    }

private:
    std::vector<std::uint8_t> head_;
    std::size_t at_ = 0;
    io::Reader& rest_;
};

// A worker's block, or why it could not make it.
struct BlockResult {
    sevenz::PackedBlock block;
    std::optional<sevenz::SzError> error;
};

// One entry on its way out: a folder, or a file whose block a worker compresses.
struct PendingEntry {
    sevenz::WriteEntry entry;
    std::optional<std::future<BlockResult>> block;  // none for a folder
    std::size_t bytes = 0;  // held for it until it is written
};

// The entries pushed in archive order, as write_7z() pushes them, the blocks of files up to
// kWholeBlockLimit compressed on `threads` workers a bounded number ahead: the same archive.
Result<void> write_7z_parallel(Walk& walk, io::WatchedOutput& out, sevenz::Writer& writer,
                               std::uint32_t level, ProgressTracker& progress, unsigned threads) {
    const std::size_t max_ahead = 64 * std::size_t{threads};
    const std::size_t max_bytes = 2 * std::size_t{threads} * kWholeBlockLimit;
    std::deque<PendingEntry> pending;
    std::size_t held = 0;
    // Each worker's encoder has a dictionary of at most the level's, cut to the block.
    threads = codec::threads_within_memory(
        threads, codec::lzma2_encoder_memory(level, codec::lzma2_encoder_dict(level, kWholeBlockLimit)) +
                     2 * kWholeBlockLimit);
    codec::WorkerPool pool(threads);  // after `pending`: destroyed first

    auto write_front = [&]() -> Result<void> {
        PendingEntry p = std::move(pending.front());
        pending.pop_front();
        held -= p.bytes;
        if (!p.block) {
            if (auto ok = writer.push(p.entry, nullptr); !ok) return fail(error_for(out, ok.error()));
            return {};
        }
        BlockResult block = p.block->get();
        if (block.error) return fail(error_for(out, *block.error));
        if (auto ok = writer.push_packed(p.entry, block.block); !ok) return fail(error_for(out, ok.error()));
        return {};
    };
    auto drain = [&]() -> Result<void> {
        while (!pending.empty())
            if (auto ok = write_front(); !ok) return ok;
        return {};
    };
    // A failure met while reading ahead comes after the failures of the entries before it.
    auto fail_after_pending = [&](Error e) -> Result<void> {
        if (auto ok = drain(); !ok) return ok;
        return fail(std::move(e));
    };

    std::vector<std::uint8_t> stage;
    for (std::size_t i = 0; i < walk.entries.size(); ++i) {
        const Walk::Entry& item = walk.entries[i];
        if (!progress.member(item.name)) return fail(cancelled_error());
        while (pending.size() >= max_ahead || (held > max_bytes && !pending.empty()))
            if (auto ok = write_front(); !ok) return ok;
        if (item.is_dir()) {
            pending.push_back(PendingEntry{entry_for(item, item.status), std::nullopt, 0});
            continue;
        }
        if (item.kind == fs::Kind::Symlink) {
            if (auto ok = drain(); !ok) return ok;
            if (auto ok = push_link(item, out, writer); !ok) return ok;
            continue;
        }
        auto opened = open_entry(walk, i);
        if (!opened) return fail_after_pending(std::move(opened.error()));
        auto& e = opened->entry;
        const auto size = opened->size;
        ProgressReader data(opened->file, progress);
        if (size && *size <= kWholeBlockLimit) {
            // Read into one staging buffer, then kept at its own size while it waits.
            stage.resize(kWholeBlockLimit + 1);
            auto n = io::read_full(data, stage);
            if (!n) return fail_after_pending(error_for(out, sevenz::sz_stream("cannot read " + e.name + ": " + n.error().text()).value()));
            auto whole = std::make_shared<std::vector<std::uint8_t>>(stage.begin(), stage.begin() + static_cast<std::ptrdiff_t>(*n));
            if (*n <= kWholeBlockLimit) {
                auto task = std::make_shared<std::packaged_task<BlockResult()>>([whole, level, size] {
                    auto packed = sevenz::pack_block(*whole, level, size);
                    if (!packed) return BlockResult{{}, std::move(packed.error())};
                    return BlockResult{std::move(*packed), std::nullopt};
                });
                PendingEntry p{std::move(e), task->get_future(), 2 * whole->size()};
                held += p.bytes;
                pending.push_back(std::move(p));
                pool.run([task] { (*task)(); });
                continue;
            }
            // It grew meanwhile: compressed in turn, what was read first.
            if (auto ok = drain(); !ok) return ok;
            PrefixReader rest(std::move(*whole), data);
            if (auto ok = writer.push(e, &rest, size); !ok) return fail(error_for(out, ok.error()));
            continue;
        }
        if (auto ok = drain(); !ok) return ok;
        if (auto ok = writer.push_chunked(e, &data, size, threads); !ok) return fail(error_for(out, ok.error()));
    }
    return drain();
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
    if (unsigned threads = worker_count(options.threads); threads > 1) {
        if (auto ok = write_7z_parallel(walk, out, **writer, wo.level, progress, threads); !ok) return ok;
        if (auto ok = (*writer)->finish(); !ok) return fail(error_for(out, ok.error()));
        return {};
    }
    for (std::size_t i = 0; i < walk.entries.size(); ++i) {
        const Walk::Entry& item = walk.entries[i];
        if (!progress.member(item.name)) return fail(cancelled_error());
        if (item.is_dir()) {
            if (auto ok = (*writer)->push(entry_for(item, item.status), nullptr); !ok)
                return fail(error_for(out, ok.error()));
            continue;
        }
        if (item.kind == fs::Kind::Symlink) {
            if (auto ok = push_link(item, out, **writer); !ok) return ok;
            continue;
        }
        auto opened = open_entry(walk, i);
        if (!opened) return fail(std::move(opened.error()));
        ProgressReader data(opened->file, progress);
        if (auto ok = (*writer)->push(opened->entry, &data, opened->size); !ok) return fail(error_for(out, ok.error()));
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
