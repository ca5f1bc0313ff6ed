// Listing: format dispatch, the TAR family and single streams.
#include <algorithm>

#include "extract/extract.hpp"
#include "format.hpp"
#include "tar/tar.hpp"
#include "threads.hpp"
#include "volumes.hpp"

namespace kestravon {

namespace {
// Detects an archive's format and passes its entries to a sink one by one. Both list() overloads
// collect into a vector through list_into(), which hands the choice of branch to list_any() and
// then settles whether the sink's refusal counts as cancellation. TAR listings are decoded here,
// with data running from the decoder through an optional budget check and a buffer to the TAR
// reader; the other containers go to their own listing functions. An error can come after entries
// were already delivered, so the vector overloads drop what they collected when a listing fails.
constexpr std::size_t kListBuffer = 128 * 1024;

// Passes a decoded stream on and fails once it has given more bytes than the budget allows
// or the budget's deadline has passed. Seeks (a plain TAR skipping member data) cost nothing
// and are passed through.
class BudgetReader final : public io::Reader {
public:
    // Keeps a reference to `budget`, so the caller's ListBudget must outlive the reader.
    BudgetReader(std::unique_ptr<io::Reader> in, const ListBudget& budget) : in_(std::move(in)), budget_(budget) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        // The clock is checked only between reads: one that starts in time may end after the
        // deadline, and the next one then fails.
        if (std::chrono::steady_clock::now() > budget_.deadline) return exceeded();
        auto n = in_->read(out);
        if (!n) return n;
        // Compares with what is left instead of adding to read_, so the sum can't overflow, and
        // the min() keeps the subtraction from wrapping. With a budget of 1000 and 900 already
        // read, 100 more bytes pass and 101 fail.
        if (*n > budget_.decoded_bytes - std::min(read_, budget_.decoded_bytes)) return exceeded();
        read_ += *n;
        return n;
    }
    io::IoResult<std::uint64_t> seek(std::int64_t offset, io::Whence whence) override { return in_->seek(offset, whence); }

private:
    static tl::unexpected<IoError> exceeded() { return io::io_fail(IoError::msg("listing budget exceeded")); }
    std::unique_ptr<io::Reader> in_;
    const ListBudget& budget_;
    std::uint64_t read_ = 0;
};

// True only if both limits have their defaults; a single one set is enough to need the
// BudgetReader.
bool unlimited(const ListBudget& b) {
    return b.decoded_bytes == UINT64_MAX && b.deadline == std::chrono::steady_clock::time_point::max();
}

}  // namespace

Result<void> list_tar(const Path& path, Format format, EntrySink& sink, const ListBudget& budget) {
    // The listing ends at the archive's end blocks, before the stream's last checks: the
    // checks that cost as much as the data do not run.
    // Only streams whose parts decode apart gain from workers: for the others a worker ahead of
    // the listing adds a copy and the listing has nothing to do meanwhile.
    const bool parts = format == Format::TarBz2 || format == Format::TarXz;
    auto stream = decoder(path, format, {}, parts ? budget.threads : 1, false);
    if (!stream) return fail(stream.error());
    if (!unlimited(budget)) *stream = std::make_unique<BudgetReader>(std::move(*stream), budget);
    // The TAR reader asks for one 512-byte header at a time and skips small members in
    // small reads; a large buffer lets the decompressor work in long runs instead.
    io::BufferedReader buffered(std::move(*stream), kListBuffer);
    tar::Reader reader(buffered);
    for (;;) {
        tar::Header h;
        auto more = reader.next(h);
        if (!more) return fail(Error::io(more.error()));
        if (!*more) return {};
        DecodedName name = decode_name(h.path);
        Entry e;
        e.name = std::move(name.text);
        // The real size: a PAX size record when there is one, else the header's field.
        e.size = h.size;
        e.is_dir = h.is_dir();
        e.legacy_name = name.legacy;
        e.mtime = FileTime{h.mtime, h.mtime_ns};
        e.mode = h.mode;
        if (h.type == tar::kTypeSymlink || h.type == tar::kTypeHardLink) {
            e.link = h.type == tar::kTypeSymlink ? LinkKind::Symbolic : LinkKind::Hard;
            e.link_target = decode_name(h.linkpath).text;
        }
        sink.entry(std::move(e));
        if (sink.stopped()) return fail(cancelled_error());
    }
}

namespace {

Result<void> list_any(const Path& given, const std::optional<std::string>& password, EntrySink& sink,
                      const ListBudget& budget) {
    auto set = open_set(given);
    if (!set) return fail(std::move(set.error()));
    const Path& archive = *set ? (*set)->path() : given;
    auto format = detect(archive, *set ? (*set)->name() : given);
    if (!format) return fail(format.error());
    switch (*format) {
    case Format::Zip:
        return list_zip(archive, sink);
    case Format::SevenZip: {
        auto f = io::File::open_archive(archive);
        if (!f) return fail(Error::io(f.error()));
        return list_7z(std::make_unique<io::File>(std::move(*f)), password, sink,
                       unnamed_7z_entry(*set ? (*set)->name() : given));
    }
    case Format::Rar: {
        auto entries = list_rar(archive, password);
        if (!entries) return fail(std::move(entries.error()));
        sink.expect(entries->size());
        for (auto& e : *entries) {
            sink.entry(std::move(e));
            if (sink.stopped()) break;
        }
        return {};
    }
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
    case Format::TarZst:
        return list_tar(archive, *format, sink, budget);
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
    case Format::Zst: {
        Entry e;
        e.name = single_stream_name(archive);
        sink.entry(std::move(e));
        return {};
    }
    case Format::Lock: {
        auto f = io::File::open_archive(archive);
        if (!f) return fail(Error::io(f.error()));
        if (auto pos = f->seek(static_cast<std::int64_t>(kLockHeaderSize), io::Whence::Set); !pos)
            return fail(Error::io(pos.error()));
        if (!password) return fail(Error::password_required());
        return list_7z(std::make_unique<io::OffsetReader>(kLockHeaderSize, std::move(*f)), password, sink, "");
    }
    }
    return fail(Error::unknown_format());
}

}  // namespace

Result<void> list_into(const Path& archive, const std::optional<std::string>& password, EntrySink& sink) {
    return list_into(archive, password, sink, ListBudget{});
}

Result<void> list_into(const Path& archive, const std::optional<std::string>& password, EntrySink& sink,
                       std::uint32_t threads) {
    ListBudget budget;
    budget.threads = worker_count(threads);
    return list_into(archive, password, sink, budget);
}

Result<void> list_into(const Path& archive, const std::optional<std::string>& password, EntrySink& sink,
                       const ListBudget& budget) {
    auto ok = list_any(archive, password, sink, budget);
    // Covers branches that return success after a stop, such as RAR and single streams. A listing
    // that failed by itself keeps its own error.
    if (ok && sink.stopped()) return fail(cancelled_error());
    return ok;
}

Result<std::vector<Entry>> list(const Path& archive, const std::optional<std::string>& password) {
    CollectingSink sink;
    if (auto ok = list_into(archive, password, sink); !ok) return fail(std::move(ok.error()));
    return std::move(sink.entries);
}

Result<std::vector<Entry>> list(const Path& archive, const std::optional<std::string>& password,
                                const ProgressObserver& progress) {
    return list(archive, password, progress, 1);
}

Result<std::vector<Entry>> list(const Path& archive, const std::optional<std::string>& password,
                                const ProgressObserver& progress, std::uint32_t threads) {
    ProgressTracker tracker(progress);
    CollectingSink entries;
    ProgressSink sink(entries, tracker);
    auto ok = list_into(archive, password, sink, threads);
    if (!ok) return tracker.finish(Result<std::vector<Entry>>(tl::unexpected(std::move(ok.error()))));
    return tracker.finish(Result<std::vector<Entry>>(std::move(entries.entries)));
}

}  // namespace kestravon
