// The 7z branch of listing and extraction, over a 7z file or the archive behind a lock header.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <span>

#include "error.hpp"
#include "fs/filetime.hpp"
#include "extract/extract.hpp"
#include "extract/member.hpp"
#include "extract/parallel.hpp"
#include "sevenz/reader.hpp"
#include "text/text.hpp"
#include "threads.hpp"

namespace kestravon {

namespace {

// Attribute bits: directory, and the Unix extension (a Unix mode in the upper 16 bits).
constexpr std::uint32_t kAttrUnixExtension = 0x8000;

void fill_facts(Entry& e, const sevenz::FileEntry& f, const sevenz::Reader& reader) {
    if (f.mtime) e.mtime = from_filetime(*f.mtime);
    if (f.attributes && (*f.attributes & kAttrUnixExtension)) {
        std::uint32_t mode = *f.attributes >> 16;
        e.mode = mode & 07777;
        if ((mode & 0170000) == 0120000 && !f.is_dir) e.link = LinkKind::Symbolic;
    }
    if (f.has_stream) {
        e.method = reader.folder_method(f.folder);
        e.packed_size = reader.folder_packed_alone(f.folder);
    } else if (!f.is_dir) {
        e.packed_size = 0;
    }
}

}  // namespace

std::string unnamed_7z_entry(const Path& archive) {
    std::string stem = archive.stem().string();
    return stem.empty() || stem == "." || stem == ".." || !text::utf8_valid(stem) ? "file" : stem;
}

Result<void> list_7z(std::unique_ptr<io::Reader> source, const std::optional<std::string>& password,
                     EntrySink& sink, const std::string& unnamed) {
    // The file records are read from the header one at a time: nothing is kept per file.
    auto reader = sevenz::Reader::open(std::move(source), password.value_or(std::string()),
                                       sevenz::Reader::FileList::Stream);
    if (!reader) return fail(from_7z(reader.error()));
    auto files = (*reader)->cursor();
    sink.expect(files.count());
    sevenz::FileEntry f;
    std::span<const std::uint8_t> name;
    while (files.next(f, name)) {
        Entry e;
        e.name = name.empty() ? unnamed
                              : text::utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
        e.size = f.size;
        e.is_dir = f.is_dir;
        e.encrypted = f.has_stream && (*reader)->folder_encrypted(f.folder);
        e.legacy_name = false;
        fill_facts(e, f, **reader);
        sink.entry(std::move(e));
        if (sink.stopped()) return fail(cancelled_error());
    }
    return {};
}

namespace {

// A 7z entry's data as the walk hands it over, counted as it is read. A skipped entry is passed
// over: the walk decodes it only when a later entry of its solid block is read (and counts it
// as done at once).
class SevenZipData final : public PieceData {
public:
    SevenZipData(sevenz::Reader::EntryReader& stored, std::uint64_t size, ProgressTracker& progress, bool encrypted)
        : stored_(stored), size_(size), progress_(progress), data_(stored, progress), encrypted_(encrypted) {}

    Result<void> skip(std::span<std::uint8_t>) override {
        stored_.pass();
        if (!progress_.bytes(size_)) return fail(cancelled_error());
        return {};
    }

private:
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto n = data_.read(buf);
        if (!n) return fail(encrypted_ ? Error::wrong_password() : from_7z(n.error().text()));
        return *n;
    }
    sevenz::Reader::EntryReader& stored_;
    std::uint64_t size_;
    ProgressTracker& progress_;
    ProgressReader data_;
    bool encrypted_;
};

// What a worker decodes a block with: an opening of the archive of its own and its decoders.
// The kits are made as they are first needed and handed from one member to the next.
struct DecodeKit {
    std::unique_ptr<io::Reader> source;
    sevenz::CoderPool pool;
};

class DecodeKits {
public:
    explicit DecodeKits(const Reopen& reopen) : reopen_(reopen) {}
    // A free kit, or a new one (on the thread that asks).
    Result<std::unique_ptr<DecodeKit>> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                auto kit = std::move(free_.back());
                free_.pop_back();
                return kit;
            }
        }
        auto src = reopen_();
        if (!src) return fail(Error::io(std::move(src.error())));
        auto kit = std::make_unique<DecodeKit>();
        kit->source = std::move(*src);
        return kit;
    }
    void give_back(std::unique_ptr<DecodeKit> kit) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(kit));
    }

    // One large block at a time decodes its independent pieces (an LZMA2 stream's) on workers
    // of its own: the one block that can hold up the others' end, and the memory the pieces
    // hold stays that of one block whatever the threads. True: the caller has the turn.
    bool take_wide() {
        bool free = false;
        return wide_.compare_exchange_strong(free, true);
    }
    void give_back_wide() { wide_.store(false); }

private:
    const Reopen& reopen_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<DecodeKit>> free_;
    std::atomic<bool> wide_{false};
};

// The data of a file alone in its block. Read on a worker, it is decoded there through a kit
// of that worker's (the calling thread only opens the member's output); passed over, its block
// is not decoded at all (and counts as done at once).
class BlockData final : public ConcurrentData {
public:
    // `encrypted`: the archive holds encrypted data, and any failure of the data is then taken
    // for a wrong password, as the walk takes it.
    BlockData(sevenz::Reader& main, std::size_t index, DecodeKits& kits, ProgressTracker& progress, bool encrypted)
        : main_(main), index_(index), kits_(kits), progress_(progress), encrypted_(encrypted) {}
    ~BlockData() override {
        stream_.reset();
        if (kit_) kits_.give_back(std::move(kit_));
        if (wide_) kits_.give_back_wide();
    }

    Result<void> skip(std::span<std::uint8_t>) override {
        if (!progress_.bytes(main_.files()[index_].size)) return fail(cancelled_error());
        return {};
    }

private:
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (stopped()) return fail(cancelled_error());
        if (!stream_) {
            auto kit = kits_.take();
            if (!kit) return fail(std::move(kit.error()));
            kit_ = std::move(*kit);
            unsigned threads = 1;
            if (main_.files()[index_].size >= kWide && kits_.take_wide()) {
                wide_ = true;
                threads = kWideThreads;
            }
            auto stream = main_.open_file(index_, *kit_->source, &kit_->pool, threads);
            if (!stream) return fail(failure(stream.error()));
            stream_ = std::move(*stream);
        }
        auto n = stream_->read(buf);
        if (!n) return fail(encrypted_ ? Error::wrong_password() : from_7z(n.error().text()));
        if (*n == 0 && kit_) {
            // Decoded and checked to its end: the kit goes on to the next member at once.
            stream_.reset();
            kits_.give_back(std::move(kit_));
            if (wide_) kits_.give_back_wide();
            wide_ = false;
            stream_ = std::make_unique<io::MemoryReader>(std::span<const std::uint8_t>());
        }
        if (!count(*n, progress_)) return fail(cancelled_error());
        return *n;
    }

    sevenz::Reader& main_;
    std::size_t index_;
    DecodeKits& kits_;
    ProgressTracker& progress_;
    std::unique_ptr<DecodeKit> kit_;
    std::unique_ptr<io::Reader> stream_;
    bool encrypted_;
    bool wide_ = false;  // this block has the turn to decode on workers of its own

    // The files large enough to be held up by, and the workers their block then takes.
    static constexpr std::uint64_t kWide = std::uint64_t(128) << 20;
    static constexpr unsigned kWideThreads = 2;

    Error failure(const sevenz::SzError& e) const { return encrypted_ ? Error::wrong_password() : from_7z(e); }
};

Member sevenz_member(const sevenz::FileEntry& entry, const sevenz::Reader& reader, const std::string& unnamed,
                     const ExtractOptions& options) {
    Member m;
    m.name = entry.name.empty() ? unnamed : entry.name;
    m.is_dir = entry.is_dir;
    m.size = entry.size;
    Entry facts;
    fill_facts(facts, entry, reader);
    m.mtime = facts.mtime;
    m.mode = facts.mode;
    if (options.restore_links) m.link = facts.link;
    return m;
}

// Whether every block holds one file, and more than one file has data.
bool one_file_per_block(const sevenz::Reader& reader) {
    std::vector<bool> seen;
    std::size_t with_data = 0;
    for (const auto& f : reader.files()) {
        if (!f.has_stream) continue;
        ++with_data;
        if (f.folder >= seen.size()) seen.resize(f.folder + 1);
        if (seen[f.folder]) return false;
        seen[f.folder] = true;
    }
    return with_data > 1;
}

// The files with data in file order (each alone in its block) on workers, then the entries
// without data, as the walk hands them over.
Result<void> extract_7z_parallel(sevenz::Reader& reader, MemberStep& step, const std::string& unnamed,
                                 const Reopen& reopen, unsigned threads, bool encrypted) {
    const ExtractOptions& options = step.options();
    ProgressTracker& progress = step.progress();
    const auto& files = reader.files();
    DecodeKits kits(reopen);
    {
        std::size_t i = 0;
        auto ok = extract_in_parallel(step, threads, [&]() -> Result<NextMember> {
            while (i < files.size() && !files[i].has_stream) ++i;
            if (i == files.size()) return NextMember{};
            NextMember next{sevenz_member(files[i], reader, unnamed, options),
                            std::make_unique<BlockData>(reader, i, kits, progress, encrypted)};
            ++i;
            return next;
        });
        if (!ok) return ok;
    }
    for (const auto& f : files) {
        if (f.has_stream || f.is_anti) continue;
        sevenz::Reader::NoData empty;
        SevenZipData data(empty, 0, progress, false);
        if (auto ok = step(sevenz_member(f, reader, unnamed, options), data); !ok) return ok;
    }
    return {};
}

}  // namespace

Result<void> extract_7z(std::unique_ptr<io::Reader> source, MemberStep& step, const std::string& unnamed,
                        const Reopen& reopen) {
    const ExtractOptions& options = step.options();
    ProgressTracker& progress = step.progress();
    auto opened = sevenz::Reader::open(std::move(source), options.password.value_or(std::string()));
    if (!opened) return fail(from_7z(opened.error()));
    sevenz::Reader& reader = **opened;

    bool encrypted = false;
    for (std::size_t i = 0; i < reader.files().size() && !encrypted; ++i) encrypted = reader.is_encrypted(i);
    if (encrypted && !options.password) return fail(Error::password_required());
    if (progress.active()) {
        std::uint64_t total = 0;
        for (const auto& f : reader.files()) total += f.size;
        progress.totals(total, reader.files().size());
    }

    const unsigned threads = worker_count(options.threads);
    if (threads > 1 && reopen && step.concurrent() && one_file_per_block(reader))
        return extract_7z_parallel(reader, step, unnamed, reopen, threads, encrypted);

    // Blocks are decoded ahead of the step, BZip2 blocks and the pieces of an LZMA2 stream on workers.
    reader.set_threads(threads);
    // The step's failure ends the walk; the walk's own failure (a damaged header, a block
    // that cannot be decoded) is the archive's.
    std::optional<Error> recorded;
    auto walked = reader.walk([&](const sevenz::FileEntry& entry, sevenz::Reader::EntryReader& stored) -> sevenz::SzResult<bool> {
        SevenZipData data(stored, entry.size, progress, encrypted);
        auto ok = step(sevenz_member(entry, reader, unnamed, options), data);
        if (!ok) recorded = std::move(ok.error());
        return ok.has_value();
    });
    if (!walked) {
        if (encrypted) return fail(Error::wrong_password());
        return fail(from_7z(walked.error()));
    }
    if (recorded) return fail(std::move(*recorded));
    return {};
}

}  // namespace kestravon
