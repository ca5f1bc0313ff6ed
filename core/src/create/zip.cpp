// The ZIP branch of creation.
#include <array>
#include <ctime>
#include <deque>
#include <future>
#include <optional>

#include "codec/parallel.hpp"
#include "create/create.hpp"
#include "error.hpp"
#include "fs/fs.hpp"
#include "threads.hpp"
#include "zip/writer.hpp"

namespace kestravon {

namespace {
// Files below this size are compressed in one pass (memory: this much for the contents and
// about as much again for the compressed stream).
constexpr std::size_t kWholeLimit = 1 << 20;
// With several threads: files up to this size are read whole and compressed on a worker each
// (the same bytes as one thread gives them); larger ones are cut into pieces compressed at
// once, joined into one Deflate stream.
constexpr std::size_t kOneWorkerLimit = 4 << 20;

// The mode of a stored symbolic link.
constexpr std::uint32_t kLinkMode = 0120777;

// Each entry keeps its own permission bits and modification time (the DOS time in local
// time, as it is read, and the extended timestamp in UTC).
void stamp(zip::EntrySettings& s, const fs::Status& st) {
    s.dos_time = zip::dos_local_time(st.mtime);
    s.unix_time = st.mtime;
    s.unix_mode = st.mode & 0177777;
    s.large_file = st.size >= zip::kMax32;
}

// The settings of an entry before its status is known.
zip::EntrySettings base_settings(const CreateOptions& options) {
    zip::EntrySettings s;
    const int lvl = codec_level(options);
    s.method = lvl == 0 ? zip::kStored : zip::kDeflate;
    s.level = lvl;
    if (options.password) s.password = std::string_view(*options.password);
    return s;
}

// A symbolic link: its target is the entry's data, stored as it is.
Result<void> write_link(zip::Writer& writer, const Walk::Entry& item, zip::EntrySettings s) {
    stamp(s, item.status);
    s.unix_mode = kLinkMode;
    s.method = zip::kStored;
    s.large_file = false;
    if (auto ok = writer.start_file(item.name, s); !ok) return fail(from_zip(std::move(ok.error())));
    const auto* t = reinterpret_cast<const std::uint8_t*>(item.target.data());
    if (auto ok = writer.write(std::span(t, item.target.size())); !ok) return fail(from_zip(std::move(ok.error())));
    return {};
}

// One entry of the parallel writer on its way out: a folder, or a file whose data is read
// whole and compressed on a worker.
struct Pending {
    const Walk::Entry* item = nullptr;
    zip::EntrySettings settings;
    std::optional<std::future<io::IoResult<zip::PackedData>>> packed;  // none for a folder or link
    std::size_t bytes = 0;  // held for it until it is written
};

// Members are read in archive order on the calling thread (which reports the progress), the
// files up to kOneWorkerLimit compressed on the workers while the next ones are read, and the
// entries written in order once their data is ready, a bounded number ahead. A larger file
// waits for those before it and is compressed in pieces on all the workers at once.
Result<void> write_zip_parallel(Walk& walk, const Path& temp, const CreateOptions& options,
                                ProgressTracker& progress, unsigned threads) {
    auto file = io::File::create(temp);
    if (!file) return fail(Error::io(std::move(file.error())));
    io::BufferedWriter out(std::make_unique<io::File>(std::move(*file)), 8192);
    zip::Writer writer(out);
    const int lvl = codec_level(options);
    const std::size_t max_ahead = 64 * std::size_t{threads};
    const std::size_t max_bytes = 2 * std::size_t{threads} * kOneWorkerLimit;

    std::deque<Pending> pending;
    std::size_t held = 0;
    // Declared after `pending`: destroyed first, so no job outlives the futures it fills.
    codec::WorkerPool pool(threads);

    // The oldest pending entry, written.
    auto write_front = [&]() -> Result<void> {
        Pending p = std::move(pending.front());
        pending.pop_front();
        held -= p.bytes;
        if (p.item->kind == fs::Kind::Symlink) return write_link(writer, *p.item, p.settings);
        if (!p.packed) {
            if (auto ok = writer.add_directory(p.item->name + "/", p.settings); !ok)
                return fail(from_zip(std::move(ok.error())));
            return {};
        }
        auto packed = p.packed->get();
        if (!packed) return fail(Error::io(about(std::move(packed.error()), p.item->name)));
        if (auto ok = writer.start_file(p.item->name, p.settings); !ok) return fail(from_zip(std::move(ok.error())));
        if (auto ok = writer.write_packed(*packed); !ok) return fail(from_zip(std::move(ok.error())));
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

    std::array<std::uint8_t, 8192> buf;
    std::vector<std::uint8_t> stage;
    for (std::size_t i = 0; i < walk.entries.size(); ++i) {
        const Walk::Entry& item = walk.entries[i];
        if (!progress.member(item.name)) return fail(cancelled_error());
        auto s = std::optional<zip::EntrySettings>(base_settings(options));
        while (pending.size() >= max_ahead || (held > max_bytes && !pending.empty()))
            if (auto ok = write_front(); !ok) return ok;

        if (item.kind != fs::Kind::File) {
            if (item.is_dir()) stamp(*s, item.status);
            pending.push_back(Pending{&item, *s, std::nullopt, 0});
            continue;
        }
        auto in = walk.open(i);
        if (!in) return fail_after_pending(std::move(in.error()));
        auto got = fs::stat(*in);
        if (!got) return fail_after_pending(Error::io(about(std::move(got.error()), item.name)));
        const fs::Status& st = *got;
        stamp(*s, st);
        std::vector<std::uint8_t> head;
        if (st.size <= kOneWorkerLimit) {
            // Read whole; one byte more tells a file that grew meanwhile.
            const bool whole = st.size < kWholeLimit;
            // Read into one staging buffer, then kept at its own size while it waits.
            stage.resize((whole ? kWholeLimit : kOneWorkerLimit) + 1);
            auto n = io::read_full(*in, stage);
            if (!n) return fail_after_pending(Error::io(about(std::move(n.error()), item.name)));
            auto data = std::make_shared<std::vector<std::uint8_t>>(stage.begin(), stage.begin() + static_cast<std::ptrdiff_t>(*n));
            if (!progress.bytes(*n)) return fail(cancelled_error());
            const std::size_t limit = whole ? kWholeLimit - 1 : kOneWorkerLimit;
            if (*n <= limit) {
                if (auto ok = in->close(); !ok)
                    return fail_after_pending(Error::io(about(std::move(ok.error()), item.name)));
                auto task = std::make_shared<std::packaged_task<io::IoResult<zip::PackedData>()>>(
                    [data, lvl, whole] { return zip::pack(*data, lvl, whole); });
                Pending p{&item, *s, task->get_future(), 2 * data->size()};
                held += p.bytes;
                pending.push_back(std::move(p));
                pool.run([task] { (*task)(); });
                continue;
            }
            // It grew meanwhile: what was read goes first, the rest follows in the stream.
            head = std::move(*data);
        }
        // A large file: the entries before it go out, then it is compressed in pieces.
        if (auto ok = drain(); !ok) return ok;
        s->threads = threads;
        if (auto ok = writer.start_file(item.name, *s); !ok) return fail(from_zip(std::move(ok.error())));
        if (!head.empty())
            if (auto ok = writer.write(head); !ok) return fail(from_zip(std::move(ok.error())));
        for (;;) {
            auto n = in->read(buf);
            if (!n) return fail(Error::io(about(std::move(n.error()), item.name)));
            if (*n == 0) break;
            if (auto ok = writer.write(std::span(buf).first(*n)); !ok) return fail(from_zip(std::move(ok.error())));
            if (!progress.bytes(*n)) return fail(cancelled_error());
        }
        if (auto ok = in->close(); !ok) return fail(Error::io(about(std::move(ok.error()), item.name)));
    }
    if (auto ok = drain(); !ok) return ok;
    if (auto ok = writer.finish(); !ok) return fail(from_zip(std::move(ok.error())));
    if (auto ok = out.flush(); !ok) return fail(Error::io(std::move(ok.error())));
    return {};
}

}  // namespace

Result<void> write_zip(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress) {
    // Stored entries (level 0) have nothing to compress.
    if (unsigned threads = worker_count(options.threads); threads > 1 && codec_level(options) != 0)
        return write_zip_parallel(walk, temp, options, progress, threads);
    auto file = io::File::create(temp);
    if (!file) return fail(Error::io(std::move(file.error())));
    io::BufferedWriter out(std::make_unique<io::File>(std::move(*file)), 8192);
    zip::Writer writer(out);

    std::array<std::uint8_t, 8192> buf;
    std::vector<std::uint8_t> whole;  // a small file's whole contents
    for (std::size_t i = 0; i < walk.entries.size(); ++i) {
        const Walk::Entry& item = walk.entries[i];
        if (!progress.member(item.name)) return fail(cancelled_error());
        zip::EntrySettings s = base_settings(options);

        if (item.is_dir()) {
            stamp(s, item.status);
            if (auto ok = writer.add_directory(item.name + "/", s); !ok) return fail(from_zip(std::move(ok.error())));
            continue;
        }
        if (item.kind == fs::Kind::Symlink) {
            if (auto ok = write_link(writer, item, s); !ok) return ok;
            continue;
        }
        auto in = walk.open(i);
        if (!in) return fail(std::move(in.error()));
        auto st = fs::stat(*in);
        if (!st) return fail(Error::io(about(std::move(st.error()), item.name)));
        stamp(s, *st);
        if (auto ok = writer.start_file(item.name, s); !ok) return fail(from_zip(std::move(ok.error())));
        if (st->size < kWholeLimit) {
            // A small file is read whole and compressed in one pass.
            if (whole.empty()) whole.resize(kWholeLimit);
            auto n = io::read_full(*in, whole);
            if (!n) return fail(Error::io(about(std::move(n.error()), item.name)));
            auto got = std::span<const std::uint8_t>(whole).first(*n);
            if (*n < whole.size()) {
                if (auto ok = writer.write_whole(got); !ok) return fail(from_zip(std::move(ok.error())));
                if (!progress.bytes(*n)) return fail(cancelled_error());
                if (auto ok = in->close(); !ok) return fail(Error::io(about(std::move(ok.error()), item.name)));
                continue;
            }
            // It grew meanwhile: what was read goes first, the rest follows in the stream.
            if (auto ok = writer.write(got); !ok) return fail(from_zip(std::move(ok.error())));
            if (!progress.bytes(*n)) return fail(cancelled_error());
        }
        for (;;) {
            auto n = in->read(buf);
            if (!n) return fail(Error::io(about(std::move(n.error()), item.name)));
            if (*n == 0) break;
            if (auto ok = writer.write(std::span(buf).first(*n)); !ok) return fail(from_zip(std::move(ok.error())));
            if (!progress.bytes(*n)) return fail(cancelled_error());
        }
        if (auto ok = in->close(); !ok) return fail(Error::io(about(std::move(ok.error()), item.name)));
    }
    if (auto ok = writer.finish(); !ok) return fail(from_zip(std::move(ok.error())));
    if (auto ok = out.flush(); !ok) return fail(Error::io(std::move(ok.error())));
    return {};
}

}  // namespace kestravon
