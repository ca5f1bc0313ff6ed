// The extraction driver: format dispatch, the per-member decision, safe member output and
// the nested-archive pass.
#include <algorithm>

#include "extract/extract.hpp"
#include "extract/member.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "fs/output.hpp"
#include "names.hpp"
#include "tar/tar.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace {

// Nested archives are extracted this many levels deep; deeper ones stay as files, so an
// archive that holds a copy of itself cannot fill the disk.
constexpr int kMaxNestedDepth = 8;

std::string free_variant(int dir_fd, const std::string& leaf, std::uint64_t& n) {
    return kestravon::free_variant(leaf, [dir_fd](const std::string& c) { return fs::exists_at(dir_fd, c); }, n);
}

bool selected(std::string_view name, const std::vector<std::string>& only) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
        return s;
    };
    std::string_view t = trim(name);
    for (const auto& entry : only) {
        std::string_view s = trim(entry);
        if (t == s) return true;
        if (t.size() > s.size() && t.compare(0, s.size(), s) == 0 && t[s.size()] == '/') return true;
    }
    return false;
}

bool ends_with_ignore_case(std::string_view s, std::string_view suffix) {
    if (suffix.size() > s.size()) return false;
    s = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(s[i]) != lower(suffix[i])) return false;
    }
    return true;
}

// A TAR member's data, counted as it is read. A sparse member's reader hands its holes over
// as pieces of zeros of their own, which stay holes in the output.
class TarData final : public PieceData {
public:
    TarData(io::Reader& data, ProgressTracker& progress, bool sparse)
        : data_(data, progress), sparse_(sparse) {}
    bool holes() const override { return sparse_; }

private:
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto n = data_.read(buf);
        if (!n) return fail(Error::io(std::move(n.error())));
        return *n;
    }
    ProgressReader data_;
    bool sparse_;
};

Result<void> extract_tar(const Path& archive, Format format, const Path& dest, const ExtractOptions& options,
                         ExtractReport& report, ProgressTracker& progress) {
    auto stream = decoder(archive, format);
    if (!stream) return fail(stream.error());
    tar::Reader reader(**stream);
    MemberStep step(dest, options, report, progress);
    for (;;) {
        tar::Header h;
        auto more = reader.next(h);
        if (!more) return fail(Error::io(more.error()));
        if (!*more) {
            // A compressed stream's own checks (CRC, sizes, checksums) come at its end, after
            // the archive's end blocks: read it to the end so that damaged data is never
            // reported as a success.
            if (format != Format::Tar)
                if (auto ok = io::drain(**stream); !ok) return fail(Error::io(ok.error()));
            return {};
        }
        // Links, devices, FIFOs and every other special entry are skipped, never created.
        if (!h.is_file() && !h.is_dir()) continue;
        DecodedName name = decode_name(h.path);
        // "./" heads an archive made of a folder's contents: the destination itself.
        if (h.is_dir() && names_destination(name.text)) continue;
        Member m{std::move(name.text), h.is_dir(), name.legacy, h.size};
        TarData data(reader.data(), progress, h.is_sparse());
        if (auto ok = step(m, data); !ok) return ok;
    }
}

// The data of a single compressed stream, decoded only when it is written.
class SingleData final : public PieceData {
public:
    SingleData(const Path& archive, Format format, ProgressTracker& progress)
        : archive_(archive), format_(format), progress_(progress) {}

    Result<void> open() override {
        auto stream = decoder(archive_, format_);
        if (!stream) return fail(std::move(stream.error()));
        stream_ = std::move(*stream);
        return {};
    }

private:
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        ProgressReader data(*stream_, progress_);
        auto n = data.read(buf);
        if (!n) return fail(Error::io(std::move(n.error())));
        return *n;
    }
    const Path& archive_;
    Format format_;
    ProgressTracker& progress_;
    std::unique_ptr<io::Reader> stream_;
};

Result<void> extract_single(const Path& archive, Format format, const Path& dest, const ExtractOptions& options,
                            ExtractReport& report, ProgressTracker& progress) {
    progress.totals(0, 1);
    MemberStep step(dest, options, report, progress);
    SingleData data(archive, format, progress);
    return step(Member{single_stream_name(archive), false, false, 0}, data);
}

Result<ExtractReport> extract_at(const Path& archive, const Path& dest, const ExtractOptions& options, int depth,
                                 ProgressTracker& progress);

Result<void> nested_pass(ExtractReport& report, const ExtractOptions& options, int depth, ProgressTracker& progress) {
    std::vector<Path> archives;
    for (const auto& p : report.files)
        if (is_archive_file(p)) archives.push_back(p);
    for (const auto& p : archives) {
        std::string n = p.filename().string();
        auto f = from_name(n);
        if (!f) continue;
        const std::string endings[] = {std::string(".") + extension(*f), ".tgz", ".txz", ".tbz2", ".tzst"};
        std::string stem = n;
        for (const auto& e : endings) {
            if (ends_with_ignore_case(n, e)) {
                stem = n.substr(0, n.size() - e.size());
                break;
            }
        }
        Path nested_dest = unique_path(p.parent_path() / stem);
        ExtractOptions nested;
        nested.password = options.password;
        nested.skip_junk = options.skip_junk;
        nested.nested = true;
        nested.on_conflict = options.on_conflict;
        progress.next_pass();
        auto inner = extract_at(p, nested_dest, nested, depth + 1, progress);
        if (!inner && progress.cancelled()) return fail(cancelled_error());
        if (!inner) continue;  // the archive stays as a file
        if (auto gone = fs::remove_file(p); !gone) return fail(Error::io(std::move(gone.error())));
        std::erase_if(report.files, [&](const Path& q) { return q == p; });
        report.files.insert(report.files.end(), inner->files.begin(), inner->files.end());
        report.legacy_names += inner->legacy_names;
    }
    return {};
}

Result<ExtractReport> extract_at(const Path& archive, const Path& dest, const ExtractOptions& options, int depth,
                                 ProgressTracker& progress) {
    if (auto ok = fs::create_dirs(dest); !ok) return fail(Error::io(ok.error()));
    ExtractReport report;
    auto format = detect(archive);
    if (!format) return fail(format.error());

    Result<void> done;
    switch (*format) {
    case Format::Zip:
        done = extract_zip(archive, dest, options, report, progress);
        break;
    case Format::SevenZip: {
        auto f = io::File::open_archive(archive);
        if (!f) return fail(Error::io(f.error()));
        done = extract_7z(std::make_unique<io::File>(std::move(*f)), dest, options, report, progress,
                          unnamed_7z_entry(archive));
        break;
    }
    case Format::Rar:
        done = extract_rar(archive, dest, options, report, progress);
        break;
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
    case Format::TarZst:
        done = extract_tar(archive, *format, dest, options, report, progress);
        break;
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
    case Format::Zst:
        done = extract_single(archive, *format, dest, options, report, progress);
        break;
    case Format::Lock: {
        if (!options.password) return fail(Error::password_required());
        auto r = lock_reader(archive);
        if (!r) return fail(r.error());
        // The archive behind a lock header is this system's own: every entry has a name, and
        // one without is refused.
        done = extract_7z(std::make_unique<io::OffsetReader>(std::move(*r)), dest, options, report, progress, "");
        break;
    }
    }
    if (!done) return fail(done.error());

    if (options.nested && depth < kMaxNestedDepth)
        if (auto ok = nested_pass(report, options, depth, progress); !ok) return fail(ok.error());
    return report;
}

}  // namespace

Result<ExtractReport> extract(const Path& archive, const Path& dest, const ExtractOptions& options) {
    ProgressTracker progress(options.progress);
    return progress.finish(extract_at(archive, dest, options, 0, progress));
}

Result<ExtractReport> extract_with(const Path& archive, const Path& dest, const ExtractOptions& options,
                                   ProgressTracker& progress) {
    return extract_at(archive, dest, options, 0, progress);
}

bool is_archive_file(const Path& path) {
    if (!path.has_filename()) return false;
    std::string name = path.filename().string();
    if (!text::utf8_valid(name)) return false;
    return from_name(name).has_value();
}

Result<io::OffsetReader> lock_reader(const Path& path) {
    auto f = io::File::open_archive(path);
    if (!f) return fail(Error::io(f.error()));
    if (auto pos = f->seek(static_cast<std::int64_t>(kLockHeaderSize), io::Whence::Set); !pos)
        return fail(Error::io(pos.error()));
    return io::OffsetReader(kLockHeaderSize, std::move(*f));
}

// ---------------------------------------------------------------- prepare

Result<std::optional<Path>> prepare(const Path& dest, std::string_view name, bool is_dir, const ExtractOptions& options,
                                    ExtractReport& report, bool legacy) {
    OutputFolders folders(dest);
    return prepare(folders, name, is_dir, options, report, legacy);
}

Result<std::optional<Path>> prepare(OutputFolders& folders, std::string_view name, bool is_dir,
                                    const ExtractOptions& options, ExtractReport& report, bool legacy) {
    const Path& dest = folders.dest();
    if (options.skip_junk && is_junk(name)) {
        ++report.skipped_junk;
        return std::optional<Path>{};
    }
    if (options.only && !selected(name, *options.only)) return std::optional<Path>{};

    // A NUL would cut the name short in every system call, so two stored names could meet.
    if (name.find('\0') != std::string_view::npos) return fail(Error::unsafe_path(std::string(name)));
    auto joined = safe_join(dest, name);
    if (!joined) return fail(joined.error());
    if (legacy) ++report.legacy_names;

    auto comps = fs::components_below(dest, *joined, name);
    if (!comps) return fail(comps.error());

    if (is_dir) {
        if (auto dir = folders.folder(*comps, name); !dir) return fail(dir.error());
        return std::optional<Path>{};
    }

    auto parent = folders.folder(std::span(*comps).first(comps->size() - 1), name);
    if (!parent) return fail(parent.error());
    // Overwrite writes over whatever file or link is there: nothing to look at first.
    if (options.on_conflict == ConflictPolicy::Overwrite) return std::optional<Path>{*joined};
    int dir_fd = (*parent)->fd.get();
    const std::string& leaf = comps->back();
    // A symbolic link at the member's own path counts as something there, dangling or not.
    if (!fs::exists_at(dir_fd, leaf)) return std::optional<Path>{*joined};
    if (options.on_conflict == ConflictPolicy::Skip) return std::optional<Path>{};
    Path renamed = *joined;
    std::uint64_t& n = folders.next_variant(*joined);
    renamed.replace_filename(free_variant(dir_fd, leaf, n));
    ++n;
    return std::optional<Path>{renamed};
}

}  // namespace kestravon
