// The extraction driver: format dispatch, the per-member decision, safe member output and
// the nested-archive pass.
#include <algorithm>

#include "extract/extract.hpp"
#include "extract/member.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "fs/output.hpp"
#include "names.hpp"
#include "pattern.hpp"
#include "tar/tar.hpp"
#include "volumes.hpp"
#include "text/text.hpp"
#include "threads.hpp"

namespace kestravon {

namespace {

// Nested archives are extracted this many levels deep; deeper ones stay as files, so an
// archive that holds a copy of itself cannot fill the disk.
constexpr int kMaxNestedDepth = 8;

// The nested budget is a multiple of the archive's size, but at least of this: a small
// archive holding an ordinary compressed one always expands.
constexpr std::uint64_t kNestedBudgetBase = std::uint64_t(1) << 20;

std::string free_variant(int dir_fd, const std::string& leaf, std::uint64_t& n) {
    return kestravon::free_variant(leaf, [dir_fd](const std::string& c) { return fs::exists_at(dir_fd, c); }, n);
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

Result<void> extract_tar(const Path& archive, Format format, MemberStep& step) {
    auto end = std::make_shared<codec::StreamEnd>();
    auto stream = decoder(archive, format, end, worker_count(step.options().threads));
    if (!stream) return fail(stream.error());
    tar::Reader reader(**stream);
    step.expect_hard_links();
    for (;;) {
        tar::Header h;
        auto more = reader.next(h);
        if (!more) return fail(Error::io(more.error()));
        if (!*more) {
            // A compressed stream's own checks (CRC, sizes, checksums) come at its end, after
            // the archive's end blocks: the member holding them is read to its end so that
            // damaged data is never reported as a success. What follows that member (padding,
            // other bytes) is not part of the archive.
            if (format != Format::Tar) {
                end->after_member = true;
                if (auto ok = io::drain(**stream); !ok) return fail(Error::io(ok.error()));
            }
            return {};
        }
        // Devices, FIFOs and every other special entry are skipped, never created; links too
        // unless they are asked for.
        bool link = step.options().restore_links && (h.type == tar::kTypeSymlink || h.type == tar::kTypeHardLink);
        if (!h.is_file() && !h.is_dir() && !link) continue;
        DecodedName name = decode_name(h.path);
        // "./" heads an archive made of a folder's contents: the destination itself.
        if (h.is_dir() && names_destination(name.text)) continue;
        Member m;
        m.name = std::move(name.text);
        m.is_dir = h.is_dir();
        m.legacy = name.legacy;
        m.size = link ? 0 : h.size;
        m.mtime = FileTime{h.mtime, h.mtime_ns};
        m.mode = h.mode & 07777;
        if (link) {
            m.link = h.type == tar::kTypeSymlink ? LinkKind::Symbolic : LinkKind::Hard;
            m.link_target = decode_name(h.linkpath).text;
        }
        TarData data(reader.data(), step.progress(), h.is_sparse());
        if (auto ok = step(m, data); !ok) return ok;
    }
}

// The data of a single compressed stream, decoded only when it is written.
class SingleData final : public PieceData {
public:
    SingleData(const Path& archive, Format format, ProgressTracker& progress, std::uint32_t threads)
        : archive_(archive), format_(format), progress_(progress), threads_(threads) {}

    Result<void> open() override {
        auto stream = decoder(archive_, format_, {}, worker_count(threads_));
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
    std::uint32_t threads_;
    std::unique_ptr<io::Reader> stream_;
};

// `name` is the archive's name, which names the member.
Result<void> extract_single(const Path& archive, const Path& name, Format format, MemberStep& step) {
    step.progress().totals(0, 1);
    SingleData data(archive, format, step.progress(), step.options().threads);
    Member m;
    m.name = single_stream_name(name);
    return step(m, data);
}

// Where an extraction reads its archive and writes its members.
struct ExtractSource {
    Path archive;                     // where the archive is opened
    Path name;                        // its name (for detection by name and the single stream's member)
    Path dest;                        // the destination, as reported
    std::optional<fs::DirFd> root;    // the destination when it is open already (a nested folder)
    bool check_only = false;          // decode and check every member, write none (`dest` untouched)
};

Result<ExtractReport> extract_at(ExtractSource source, const ExtractOptions& options, int depth,
                                 ProgressTracker& progress, std::uint64_t* budget);

// What the nested pass of an extraction of `archive` may write in all (absent: no bound).
std::optional<std::uint64_t> nested_budget(const Path& archive, const ExtractOptions& options) {
    if (options.nested_budget == 0) return std::nullopt;
    auto st = fs::stat(archive, true);
    std::uint64_t size = std::max(st ? st->size : 0, kNestedBudgetBase);
    std::uint64_t ratio = options.nested_budget;
    return size > UINT64_MAX / ratio ? UINT64_MAX : size * ratio;
}

// The stem of an inner archive's name: the name without the format's extension.
std::string nested_stem(const std::string& n, Format f) {
    const std::string endings[] = {std::string(".") + extension(f), ".tgz", ".txz", ".tbz2", ".tzst"};
    for (const auto& e : endings)
        if (ends_with_ignore_case(n, e)) return n.substr(0, n.size() - e.size());
    return n;
}

// An inner archive opened again, exactly as the extraction wrote it: its folder reached from the
// destination's descriptor without following a link, and both the folder and the file the very
// ones written (by identity). Anything else (a folder or file swapped since, a link) fails.
struct ReopenedArchive {
    fs::DirFd folder;
    io::File file;
};

io::IoResult<ReopenedArchive> reopen(const fs::OpenFolder& root, const WrittenArchive& a) {
    auto folder = fs::open_dirs_at(root.fd.get(), a.folder);
    if (!folder) return tl::unexpected(folder.error());
    auto folder_id = fs::identity(folder->get());
    if (!folder_id) return tl::unexpected(folder_id.error());
    if (*folder_id != a.folder_id) return io::io_fail(IoError::msg("the folder was replaced"));
    auto file = fs::open_read_nofollow(folder->get(), a.leaf.c_str());
    if (!file) return tl::unexpected(file.error());
    auto id = fs::identity(file->fd());
    if (!id) return tl::unexpected(id.error());
    if (*id != a.id) return io::io_fail(IoError::msg("the file was replaced"));
    return ReopenedArchive{std::move(*folder), std::move(*file)};
}

// Creates the nested folder for `stem` in `folder` under the first free name (as unique_path
// numbers it) and opens it without following a link. A name taken in the meantime is passed over.
io::IoResult<std::pair<std::string, fs::DirFd>> make_nested_folder(const fs::DirFd& folder, const std::string& stem) {
    auto taken = [&](const std::string& c) { return fs::exists_at(folder.get(), c); };
    std::uint64_t n = 2;
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::string name = stem.empty() ? kestravon::free_variant("file", taken, n)
                           : (attempt == 0 && !taken(stem)) ? stem
                                                            : kestravon::free_variant(stem, taken, n);
        auto made = fs::make_dir_at(folder.get(), name);
        if (!made) {
            if (made.error().code == EEXIST) continue;
            return tl::unexpected(made.error());
        }
        auto opened = fs::open_dir_at(folder.get(), name);
        if (!opened) return tl::unexpected(opened.error());
        return std::make_pair(std::move(name), std::move(*opened));
    }
    return io::io_fail(IoError::msg("too many folders of that name exist"));
}

// Extracts the archives among the members written into folders beside them. Each is found
// again through the destination's descriptor; one that is not exactly as written, or that does
// not extract, stays a file. An extracted one is removed from the folder it was written to.
// Once the nested output has used up `budget` (where there is one), the archives left stay files.
Result<void> nested_pass(MemberStep& step, ExtractReport& report, const ExtractOptions& options, int depth,
                         ProgressTracker& progress, std::uint64_t* budget) {
    if (step.archives().empty()) return {};
    auto root = step.root();
    if (!root) return fail(std::move(root.error()));
    for (const WrittenArchive& a : step.archives()) {
        if (budget && *budget == 0) break;
        const Path& p = a.path;
        std::string n = p.filename().string();
        auto f = from_name(n);
        if (!f) continue;
        auto reopened = reopen(**root, a);
        if (!reopened) continue;  // the archive stays where it is
        auto made = make_nested_folder(reopened->folder, nested_stem(n, *f));
        if (!made) continue;
        ExtractOptions nested;
        nested.password = options.password;
        nested.skip_junk = options.skip_junk;
        nested.nested = true;
        nested.on_conflict = options.on_conflict;
        nested.restore_times = options.restore_times;
        nested.restore_permissions = options.restore_permissions;
        nested.restore_links = options.restore_links;
        progress.next_pass();
        ExtractSource inner_source{fs::descriptor_path(reopened->file.fd()), p, p.parent_path() / made->first,
                                   std::move(made->second)};
        auto inner = extract_at(std::move(inner_source), nested, depth + 1, progress, budget);
        if (!inner && progress.cancelled()) return fail(cancelled_error());
        if (!inner) continue;  // the archive stays as a file
        // Removed only while its name is still the file written (and read) here.
        if (auto id = fs::identity_at(reopened->folder.get(), a.leaf); id && *id == a.id) {
            if (auto gone = fs::remove_at(reopened->folder.get(), a.leaf); !gone)
                return fail(Error::io(std::move(gone.error())));
            report.files.remove_if([&](const Path& q) { return q == p; });
        }
        report.files.insert(report.files.end(), inner->files.begin(), inner->files.end());
        report.legacy_names += inner->legacy_names;
        report.skipped_links += inner->skipped_links;
    }
    return {};
}

Result<ExtractReport> extract_at(ExtractSource source, const ExtractOptions& options, int depth,
                                 ProgressTracker& progress, std::uint64_t* budget) {
    // An archive given as one part of a set: the set, joined, for as long as this runs.
    std::unique_ptr<ArchiveSet> set;
    if (depth == 0) {
        auto opened = open_set(source.archive);
        if (!opened) return fail(std::move(opened.error()));
        set = std::move(*opened);
        if (set) {
            source.archive = set->path();
            source.name = set->name();
        }
    }
    if (!source.root && !source.check_only && options.data_fd < 0)
        if (auto ok = fs::create_dirs(source.dest); !ok) return fail(Error::io(ok.error()));
    ExtractReport report;
    auto format = detect(source.archive, source.name);
    if (!format) return fail(format.error());
    const Path& archive = source.archive;
    std::optional<MemberStep> stepping;
    if (source.root)
        stepping.emplace(source.dest, std::move(*source.root), options, report, progress);
    else
        stepping.emplace(source.dest, options, report, progress);
    MemberStep& step = *stepping;
    if (depth > 0) step.limit(budget);
    if (source.check_only) step.check_only();

    Result<void> done;
    switch (*format) {
    case Format::Zip:
        done = extract_zip(archive, step);
        break;
    case Format::SevenZip: {
        auto f = io::File::open_archive(archive);
        if (!f) return fail(Error::io(f.error()));
        const Reopen reopen = [&archive]() -> io::IoResult<std::unique_ptr<io::Reader>> {
            auto again = io::File::open_archive(archive);
            if (!again) return tl::unexpected(std::move(again.error()));
            return std::unique_ptr<io::Reader>(std::make_unique<io::File>(std::move(*again)));
        };
        done = extract_7z(std::make_unique<io::File>(std::move(*f)), step, unnamed_7z_entry(source.name), reopen);
        break;
    }
    case Format::Rar:
        done = extract_rar(archive, step);
        break;
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
    case Format::TarZst:
        done = extract_tar(archive, *format, step);
        break;
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
    case Format::Zst:
        done = extract_single(archive, source.name, *format, step);
        break;
    case Format::Lock: {
        if (!options.password) return fail(Error::password_required());
        auto r = lock_reader(archive);
        if (!r) return fail(r.error());
        // The archive behind a lock header is this system's own: every entry has a name, and
        // one without is refused.
        done = extract_7z(std::make_unique<io::OffsetReader>(std::move(*r)), step, "");
        break;
    }
    }
    if (!done) return fail(done.error());
    // Links come once every other member is written, so that nothing is written through one.
    if (options.restore_links)
        if (auto ok = step.make_links(); !ok) return fail(ok.error());

    if (options.nested && options.data_fd < 0 && depth < kMaxNestedDepth) {
        std::optional<std::uint64_t> outer_budget;
        if (depth == 0) {
            outer_budget = nested_budget(source.archive, options);
            budget = outer_budget ? &*outer_budget : nullptr;
        }
        if (auto ok = nested_pass(step, report, options, depth, progress, budget); !ok) return fail(ok.error());
    }
    // Folders last: writing into a folder changes its time, and a read-only one takes nothing more.
    if (options.restore_times || options.restore_permissions)
        if (auto ok = step.restore_folders(); !ok) return fail(ok.error());
    return report;
}

}  // namespace

Result<ExtractReport> extract(const Path& archive, const Path& dest, const ExtractOptions& options) {
    if (options.data_fd >= 0 && options.threads != 1) {
        // The members' data goes out in archive order, one member at a time.
        ExtractOptions one = options;
        one.threads = 1;
        return extract(archive, dest, one);
    }
    ProgressTracker progress(options.progress);
    return progress.finish(extract_at(ExtractSource{archive, archive, dest, std::nullopt}, options, 0, progress, nullptr));
}

Result<ExtractReport> extract_with(const Path& archive, const Path& dest, const ExtractOptions& options,
                                   ProgressTracker& progress) {
    return extract_at(ExtractSource{archive, archive, dest, std::nullopt}, options, 0, progress, nullptr);
}

Result<ExtractReport> check_with(const Path& archive, const ExtractOptions& options, ProgressTracker& progress) {
    // A destination that no system call can use, should one be tried: nothing is written.
    ExtractSource source{archive, archive, Path("/dev/null/check"), std::nullopt, true};
    return extract_at(std::move(source), options, 0, progress, nullptr);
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

Result<std::optional<Path>> prepare(OutputFolders& folders, std::string_view name, bool is_dir,
                                    const ExtractOptions& options, ExtractReport& report, bool legacy) {
    if (!selected(name, options, report)) return std::optional<Path>{};
    return prepare_selected(folders, name, is_dir, options, report, legacy);
}

bool selected(std::string_view name, const ExtractOptions& options, ExtractReport& report) {
    if (options.skip_junk && is_junk(name)) {
        ++report.skipped_junk;
        return false;
    }
    if (options.only && !select_by(*options.only, name, &report.only_matches)) return false;
    if (options.exclude && excluded_by(*options.exclude, name)) return false;
    return true;
}

Result<std::optional<Path>> prepare_selected(OutputFolders& folders, std::string_view name, bool is_dir,
                                             const ExtractOptions& options, ExtractReport& report, bool legacy,
                                             bool numbered_at_commit) {
    const Path& dest = folders.dest();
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
    if (numbered_at_commit && options.on_conflict == ConflictPolicy::Rename) return std::optional<Path>{*joined};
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
