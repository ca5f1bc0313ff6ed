// The extraction driver: format dispatch, the per-member decision, safe member output and
// the nested-archive pass.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/extract.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "names.hpp"
#include "path_components.hpp"
#include "tar/tar.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace {

// Nested archives are extracted this many levels deep; deeper ones stay as files, so an
// archive that holds a copy of itself cannot fill the disk.
constexpr int kMaxNestedDepth = 8;

// Member data moves through one buffer of this size per extraction.
constexpr std::size_t kTransferBuffer = 256 * 1024;

Error io_error(int code) { return Error::io(IoError::os(code)); }

// An owned directory descriptor.
class DirFd {
public:
    DirFd() = default;
    explicit DirFd(int fd) : fd_(fd) {}
    DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    DirFd& operator=(DirFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~DirFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// The components of `target` below `dest`. `target` is `dest` joined with plain names, as
// safe_join and unique_path make it; anything else is refused.
Result<std::vector<std::string>> components_below(const Path& dest, const Path& target, std::string_view member) {
    const std::string& d = dest.native();
    const std::string& t = target.native();
    if (t.size() <= d.size() || t.compare(0, d.size(), d) != 0) return fail(Error::unsafe_path(std::string(member)));
    std::string_view rest(t);
    rest.remove_prefix(d.size());
    if (!d.empty() && d.back() != '/' && rest.front() != '/') return fail(Error::unsafe_path(std::string(member)));
    std::vector<std::string> comps;
    bool plain = for_each_component(rest, [&](std::string_view c) {
        if (c == "." || c == ".." || c.find('\0') != std::string_view::npos) return false;
        comps.emplace_back(c);
        return true;
    });
    if (!plain || comps.empty()) return fail(Error::unsafe_path(std::string(member)));
    return comps;
}

Result<DirFd> open_dest(const Path& dest) {
    int fd;
    do fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(io_error(errno));
    return DirFd(fd);
}

// Steps from `dir` into the directory `name`, creating it when missing. A symbolic link
// there is never followed: passing through one is an unsafe path.
Result<DirFd> step_into(const DirFd& dir, const std::string& name, std::string_view member) {
    auto open_dir = [&] {
        int fd;
        do fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        return fd;
    };
    // Most members land in folders that exist already: open first, create only when missing.
    int fd = open_dir();
    if (fd >= 0) return DirFd(fd);
    if (errno == ENOENT) {
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(io_error(errno));
        fd = open_dir();
        if (fd >= 0) return DirFd(fd);
    }
    int err = errno;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(Error::unsafe_path(std::string(member)));
    return fail(io_error(err));
}

bool exists_nofollow(int dir_fd, const std::string& name) {
    struct stat st;
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The first free "stem (n).ext" beside `leaf`, where a symbolic link (even a dangling one)
// counts as taken.
std::string free_variant(int dir_fd, const std::string& leaf, std::uint64_t& n) {
    return kestravon::free_variant(leaf, [dir_fd](const std::string& c) { return exists_nofollow(dir_fd, c); }, n);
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

// Writes one member's data through MemberOutput; the path goes into the report once committed.
// `buf` is the transfer buffer, one for all members.
Result<void> write_member(OutputFolders& folders, const Path& target, std::string_view member, io::Reader& stored,
                          std::span<std::uint8_t> buf, ExtractReport& report, ProgressTracker& progress) {
    auto out = MemberOutput::open(folders, target, member);
    if (!out) return fail(out.error());
    ProgressReader data(stored, progress);
    for (;;) {
        auto n = data.read(buf);
        if (!n) return fail(Error::io(n.error()));
        if (*n == 0) break;
        if (auto ok = out->write(buf.first(*n)); !ok) return fail(Error::io(ok.error()));
    }
    if (auto ok = out->commit(); !ok) return fail(Error::io(ok.error()));
    report.files.push_back(target);
    return {};
}

Result<void> extract_tar(const Path& archive, Format format, const Path& dest, const ExtractOptions& options,
                         ExtractReport& report, ProgressTracker& progress) {
    auto stream = decoder(archive, format);
    if (!stream) return fail(stream.error());
    tar::Reader reader(**stream);
    OutputFolders folders(dest);
    std::vector<std::uint8_t> buf(kTransferBuffer);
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
        if (!progress.member(name.text)) return fail(cancelled_error());
        // "./" heads an archive made of a folder's contents: the destination itself.
        if (h.is_dir() && names_destination(name.text)) continue;
        auto target = prepare(folders, name.text, h.is_dir(), options, report, name.legacy);
        if (!target) return fail(target.error());
        if (!*target) continue;
        if (auto ok = write_member(folders, **target, name.text, reader.data(), buf, report, progress); !ok)
            return ok;
    }
}

Result<void> extract_single(const Path& archive, Format format, const Path& dest, const ExtractOptions& options,
                            ExtractReport& report, ProgressTracker& progress) {
    std::string name = single_stream_name(archive);
    progress.totals(0, 1);
    if (!progress.member(name)) return fail(cancelled_error());
    OutputFolders folders(dest);
    auto target = prepare(folders, name, false, options, report, false);
    if (!target) return fail(target.error());
    if (!*target) return {};
    auto stream = decoder(archive, format);
    if (!stream) return fail(stream.error());
    std::vector<std::uint8_t> buf(kTransferBuffer);
    return write_member(folders, **target, name, **stream, buf, report, progress);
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
        if (::unlink(p.c_str()) != 0) return fail(io_error(errno));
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
        auto f = io::File::open_read(archive);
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
        done = extract_7z(std::make_unique<io::OffsetReader>(std::move(*r)), dest, options, report, progress,
                          unnamed_7z_entry(archive));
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
    auto f = io::File::open_read(path);
    if (!f) return fail(Error::io(f.error()));
    if (auto pos = f->seek(static_cast<std::int64_t>(kLockHeaderSize), io::Whence::Set); !pos)
        return fail(Error::io(pos.error()));
    return io::OffsetReader(kLockHeaderSize, std::move(*f));
}

// ---------------------------------------------------------------- OutputFolders

struct OpenFolder {
    DirFd fd;
};

namespace {

// Folders kept open below the destination at most: deeper ones are walked for each member.
constexpr std::size_t kMaxOpenLevels = 64;
// Random bytes drawn at once for temporary names (one name takes six or a few more).
constexpr std::size_t kRandomPool = 1024;

}  // namespace

OutputFolders::OutputFolders(Path dest) : dest_(std::move(dest)) {}

OutputFolders::~OutputFolders() = default;

Result<std::shared_ptr<OpenFolder>> OutputFolders::folder(std::span<const std::string> comps, std::string_view member) {
    if (dirs_.empty()) {
        auto d = open_dest(dest_);
        if (!d) return fail(d.error());
        dirs_.push_back(std::make_shared<OpenFolder>(OpenFolder{std::move(*d)}));
    }
    // The folders this walk shares with the last one stay open; the others are let go.
    std::size_t keep = 0;
    while (keep < names_.size() && keep < comps.size() && names_[keep] == comps[keep]) ++keep;
    names_.resize(keep);
    dirs_.resize(keep + 1);
    std::shared_ptr<OpenFolder> cur = dirs_.back();
    for (std::size_t i = keep; i < comps.size(); ++i) {
        auto next = step_into(cur->fd, comps[i], member);
        if (!next) return fail(next.error());
        cur = std::make_shared<OpenFolder>(OpenFolder{std::move(*next)});
        if (names_.size() == i && names_.size() < kMaxOpenLevels) {
            names_.push_back(comps[i]);
            dirs_.push_back(cur);
        }
    }
    return cur;
}

io::IoResult<std::string> OutputFolders::temp_name() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".tmp";
    // Rejection sampling keeps the letters uniform: 62 * 4 = 248.
    while (name.size() < 10) {
        if (random_used_ == random_.size()) {
            random_.resize(kRandomPool);
            if (auto ok = fs::random_bytes(random_); !ok) {
                random_.clear();
                random_used_ = 0;
                return tl::unexpected(ok.error());
            }
            random_used_ = 0;
        }
        std::uint8_t b = random_[random_used_++];
        if (b < 248) name += kAlphabet[b % 62];
    }
    return name;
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

    auto comps = components_below(dest, *joined, name);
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
    if (!exists_nofollow(dir_fd, leaf)) return std::optional<Path>{*joined};
    if (options.on_conflict == ConflictPolicy::Skip) return std::optional<Path>{};
    Path renamed = *joined;
    std::uint64_t& n = folders.next_variant(*joined);
    renamed.replace_filename(free_variant(dir_fd, leaf, n));
    ++n;
    return std::optional<Path>{renamed};
}

// ---------------------------------------------------------------- MemberOutput

Result<MemberOutput> MemberOutput::open(const Path& dest, const Path& target, std::string_view member) {
    OutputFolders folders(dest);
    return open(folders, target, member);
}

Result<MemberOutput> MemberOutput::open(OutputFolders& folders, const Path& target, std::string_view member) {
    if (member.find('\0') != std::string_view::npos) return fail(Error::unsafe_path(std::string(member)));
    auto comps = components_below(folders.dest(), target, member);
    if (!comps) return fail(comps.error());
    auto parent = folders.folder(std::span(*comps).first(comps->size() - 1), member);
    if (!parent) return fail(parent.error());

    MemberOutput out;
    out.dir_ = std::move(*parent);
    out.leaf_ = comps->back();
    for (int attempt = 0; attempt < 65536; ++attempt) {
        auto tmp = folders.temp_name();
        if (!tmp) return fail(Error::io(tmp.error()));
        int fd;
        do fd = ::openat(out.dir_->fd.get(), tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            out.file_ = io::File(fd);
            out.tmp_name_ = std::move(*tmp);
            return out;
        }
        if (errno != EEXIST) return fail(io_error(errno));
    }
    return fail(Error::io(IoError::msg("too many temporary files exist")));
}

MemberOutput::MemberOutput(MemberOutput&& o) noexcept
    : dir_(std::move(o.dir_)), file_(std::move(o.file_)), tmp_name_(std::move(o.tmp_name_)), leaf_(std::move(o.leaf_)),
      committed_(o.committed_) {
    o.tmp_name_.clear();
    o.committed_ = true;
}

MemberOutput::~MemberOutput() {
    file_ = io::File();
    if (!committed_ && dir_ && !tmp_name_.empty()) ::unlinkat(dir_->fd.get(), tmp_name_.c_str(), 0);
}

io::IoResult<void> MemberOutput::write(std::span<const std::uint8_t> data) {
    if (!file_.valid()) return io::io_fail(IoError::msg("member output is closed"));
    return file_.write(data);
}

io::IoResult<void> MemberOutput::commit() {
    if (committed_ || !file_.valid()) return io::io_fail(IoError::msg("member output is closed"));
    if (auto ok = file_.close(); !ok) return ok;
    // renameat replaces a file or a symbolic link at the target itself, never a link's target.
    int dir_fd = dir_->fd.get();
    if (::renameat(dir_fd, tmp_name_.c_str(), dir_fd, leaf_.c_str()) != 0) return io::os_fail(errno);
    committed_ = true;
    return {};
}

}  // namespace kestravon
