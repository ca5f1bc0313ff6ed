// The ZIP branch of creation.
#include <array>
#include <ctime>

#include "create/create.hpp"
#include "error.hpp"
#include "fs/fs.hpp"
#include "zip/writer.hpp"

namespace kestravon {

namespace {
// Files below this size are compressed in one pass (memory: this much for the contents and
// about as much again for the compressed stream).
constexpr std::size_t kWholeLimit = 1 << 20;
// The mode of a stored symbolic link.
constexpr std::uint32_t kLinkMode = 0120777;

// Each entry keeps its own permission bits and modification time (the DOS time in local
// time, as it is read, and the extended timestamp in UTC).
void stamp(zip::EntrySettings& s, const fs::Status& st) {
    s.dos_time = zip::dos_local_time(st.mtime);
    s.unix_time = st.mtime;
    s.unix_mode = st.mode & 0177777;
}
}  // namespace

Result<void> write_zip(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress) {
    auto file = io::File::create(temp);
    if (!file) return fail(Error::io(std::move(file.error())));
    io::BufferedWriter out(std::make_unique<io::File>(std::move(*file)), 8192);
    zip::Writer writer(out);
    const int lvl = level(options.preset);

    std::array<std::uint8_t, 8192> buf;
    std::vector<std::uint8_t> whole;  // a small file's whole contents
    for (std::size_t i = 0; i < walk.entries.size(); ++i) {
        const Walk::Entry& item = walk.entries[i];
        if (!progress.member(item.name)) return fail(cancelled_error());
        zip::EntrySettings s;
        s.method = zip::kDeflate;
        s.level = lvl;
        if (options.password) s.password = std::string_view(*options.password);

        if (item.is_dir()) {
            stamp(s, item.status);
            if (auto ok = writer.add_directory(item.name + "/", s); !ok) return fail(from_zip(std::move(ok.error())));
            continue;
        }
        if (item.kind == fs::Kind::Symlink) {
            // The target is the entry's data, stored as it is.
            stamp(s, item.status);
            s.unix_mode = kLinkMode;
            s.method = zip::kStored;
            if (auto ok = writer.start_file(item.name, s); !ok) return fail(from_zip(std::move(ok.error())));
            const auto* t = reinterpret_cast<const std::uint8_t*>(item.target.data());
            if (auto ok = writer.write(std::span(t, item.target.size())); !ok)
                return fail(from_zip(std::move(ok.error())));
            continue;
        }
        auto in = walk.open(i);
        if (!in) return fail(std::move(in.error()));
        auto st = fs::stat(*in);
        if (!st) return fail(Error::io(about(std::move(st.error()), item.name)));
        stamp(s, *st);
        s.large_file = st->size >= zip::kMax32;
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
