#include "extract/member.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/extract.hpp"
#include "fs/fs.hpp"
#include "fs/path_components.hpp"
#include "names.hpp"

namespace kestravon {

namespace {

// Member data moves through one buffer of this size per extraction: large enough that the
// decoders work in long runs.
constexpr std::size_t kTransferBuffer = 256 * 1024;

// Passes writes on while the budget lasts.
class BudgetedOutput final : public io::Writer {
public:
    BudgetedOutput(io::Writer& out, std::uint64_t& left) : out_(out), left_(left) {}
    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (data.size() > left_) {
            left_ = 0;
            return io::io_fail(IoError::msg("nested output budget exceeded"));
        }
        left_ -= data.size();
        return out_.write(data);
    }

private:
    io::Writer& out_;
    std::uint64_t& left_;
};

// Writes to a descriptor the caller owns.
class DescriptorOutput final : public io::Writer {
public:
    explicit DescriptorOutput(int fd) : fd_(fd) {}
    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return io::os_fail(errno);
            data = data.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_;
};

// The longest symbolic link target taken from a member's data.
constexpr std::size_t kMaxLinkTarget = 4096;

// Keeps a link's target (a member's data) in memory; past the limit the data is passed over
// (and the target is too long).
class TargetBuffer final : public io::Writer {
public:
    explicit TargetBuffer(std::string& out) : out_(out) {}
    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (over || data.size() > kMaxLinkTarget - out_.size()) {
            over = true;
            return {};
        }
        out_.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }
    bool over = false;

private:
    std::string& out_;
};

// The target of a symbolic link `depth` folders below the destination, as the link is made:
// relative, its ".." first and no "." or ".." after a name, and leading no higher than the
// destination. Absent for an absolute target, one that leads outside, or one with a NUL.
// Made this way, every link leads (through real folders, or other such links) to a place
// inside the destination: seen lexically and on disk alike.
std::optional<std::string> contained_target(std::size_t depth, std::string_view target) {
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t ups = 0;
    std::size_t at = 0;
    while (at <= target.size()) {
        std::size_t end = target.find('/', at);
        if (end == std::string_view::npos) end = target.size();
        std::string_view c = target.substr(at, end - at);
        at = end + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (parts.size() > ups) {
                parts.pop_back();
            } else {
                ++ups;
                parts.push_back(c);
            }
            continue;
        }
        parts.push_back(c);
    }
    if (ups > depth) return std::nullopt;
    std::string made;
    for (auto c : parts) {
        if (!made.empty()) made += '/';
        made += c;
    }
    if (made.empty()) made.push_back('.');  // (assigning a literal trips a false -Wrestrict of g++ 12)
    return made;
}

}  // namespace

Result<void> PieceData::pour(io::Writer& out, std::span<std::uint8_t> buf) {
    for (;;) {
        auto n = read(buf);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) return {};
        // The output's failure (a full disk) is the file system's, whatever the member.
        if (auto ok = out.write(buf.first(*n)); !ok) return fail(Error::io(std::move(ok.error())));
    }
}

MemberStep::MemberStep(const Path& dest, const ExtractOptions& options, ExtractReport& report,
                       ProgressTracker& progress)
    : folders_(dest), options_(options), report_(report), progress_(progress),
      buffer_(new std::uint8_t[kTransferBuffer]) {}

MemberStep::MemberStep(const Path& dest, fs::DirFd root, const ExtractOptions& options, ExtractReport& report,
                       ProgressTracker& progress)
    : folders_(dest, std::move(root)), options_(options), report_(report), progress_(progress),
      buffer_(new std::uint8_t[kTransferBuffer]) {}

Result<void> MemberStep::operator()(const Member& m, MemberData& data) {
    auto started = begin(m, data);
    if (!started) return fail(std::move(started.error()));
    if (!*started) return {};
    const std::span<std::uint8_t> buf(buffer_.get(), kTransferBuffer);
    if (auto ok = write((*started)->out, data, buf, budget_); !ok) return ok;
    return finish(m, **started);
}

Result<std::optional<MemberStep::Started>> MemberStep::begin(const Member& m, MemberData& data) {
    using Out = std::optional<Started>;
    auto none = [](Result<void> r) -> Result<Out> {
        if (!r) return fail(std::move(r.error()));
        return Out{};
    };
    const std::span<std::uint8_t> buf(buffer_.get(), kTransferBuffer);
    if (!progress_.member(m.name)) return fail(cancelled_error());
    // A NUL would cut the name short on its way to the file system.
    if (m.name.find('\0') != std::string::npos) return fail(Error::unsafe_path(m.name));
    if (!selected(m.name, options_, report_)) return none(data.skip(buf));
    if (check_only_) return none(check(m, data, buf));
    if (options_.data_fd >= 0) {
        // The member's data to the caller's descriptor; nothing is written here. Folders and
        // links have no data of their own to give.
        if (m.is_dir || m.link != LinkKind::None) return none(data.skip(buf));
        if (auto ok = data.open(); !ok) return fail(std::move(ok.error()));
        DescriptorOutput out(options_.data_fd);
        if (auto ok = data.pour(out, buf); !ok) return fail(std::move(ok.error()));
        report_.files.emplace_back(m.name);
        return Out{};
    }
    if (m.link != LinkKind::None && options_.restore_links) return none(defer_link(m, data, buf));
    // The output opened below numbers on past a name taken when it is linked (see open()).
    auto target = prepare_selected(folders_, m.name, m.is_dir, options_, report_, m.legacy, true);
    if (!target) return fail(std::move(target.error()));
    if (!link_at_.empty())
        if (auto joined = safe_join(folders_.dest(), m.name)) supersede(*joined);
    if (m.is_dir) {
        auto mode = bits(m.mode);
        auto mtime = stamp(m.mtime);
        if (mode || mtime) {
            auto joined = safe_join(folders_.dest(), m.name);
            if (!joined) return fail(std::move(joined.error()));
            auto comps = fs::components_below(folders_.dest(), *joined, m.name);
            if (!comps) return fail(std::move(comps.error()));
            folder_facts_.push_back(FolderFacts{std::move(*comps), mode, mtime});
        }
    }
    if (!*target) return none(data.skip(buf));
    if (auto ok = data.open(); !ok) return fail(std::move(ok.error()));
    auto out = open(**target, m);
    if (!out) return fail(std::move(out.error()));
    if (data.holes()) out->leave_holes();
    return Out{Started{std::move(**target), std::move(*out)}};
}

Result<void> MemberStep::write(fs::MemberOutput& out, MemberData& data, std::span<std::uint8_t> buf,
                               std::uint64_t* budget) {
    if (data.holes()) out.leave_holes();
    if (budget) {
        BudgetedOutput limited(out, *budget);
        return data.pour(limited, buf);
    }
    return data.pour(out, buf);
}

Result<void> MemberStep::finish(const Member& m, Started& started) {
    if (auto ok = started.out.commit(); !ok) return fail(Error::io(std::move(ok.error())));
    if (options_.restore_links && hard_links_) record(m, started.target, started.out);
    done(std::move(started.target), started.out);
    return {};
}

namespace {
// Takes a member's data and keeps none of it.
class Discard final : public io::Writer {
public:
    io::IoResult<void> write(std::span<const std::uint8_t>) override { return {}; }
};
}  // namespace

Result<void> MemberStep::check(const Member& m, MemberData& data, std::span<std::uint8_t> buf) {
    const Path& dest = folders_.dest();
    auto joined = safe_join_text(dest, m.name);
    if (!joined) return fail(std::move(joined.error()));
    if (m.legacy) ++report_.legacy_names;
    // The components below the destination are plain names (safe_join made them so, and a
    // NUL was refused before): a name the file system cannot take fails as creating it would.
    std::string_view below(*joined);
    below.remove_prefix(std::min(below.size(), dest.native().size()));
    if (!for_each_component(below, [](std::string_view c) { return c.size() <= 255; }))
        return fail(Error::io(IoError::os(ENAMETOOLONG)));
    if (m.is_dir) return data.skip(buf);
    if (auto ok = data.open(); !ok) return ok;
    Discard nowhere;
    if (auto ok = data.pour(nowhere, buf); !ok) return ok;
    // Counted, not named: an empty path per file (a path made for each is a good part of a tiny
    // member's cost, and the test reads the count alone).
    report_.files.emplace_back();
    return {};
}

Result<std::optional<Path>> MemberStep::decide(const Member& m) {
    if (!progress_.member(m.name)) return fail(cancelled_error());
    // A NUL would cut the name short on its way to the file system.
    if (m.name.find('\0') != std::string::npos) return fail(Error::unsafe_path(m.name));
    return prepare(folders_, m.name, m.is_dir, options_, report_, m.legacy);
}

Result<fs::MemberOutput> MemberStep::open(const Path& target, const Member& m) {
    const auto mode = bits(m.mode);
    auto out = fs::MemberOutput::open(folders_, target, m.name, mode);
    if (out && options_.on_conflict == ConflictPolicy::Rename) {
        // A name taken since prepare() looked is never replaced: the next free one is chosen,
        // numbered on from where prepare() stopped for the member's own name.
        out->never_replace(next_names(m, target, out->folder()->fd.get()));
    }
    // The nested pass finds an archive again only as the very file written here; a hard link
    // is made only to the very file written.
    if (out && ((options_.nested && is_archive_file(target)) || (options_.restore_links && hard_links_)))
        out->note_identity();
    if (out) out->restore(mode, stamp(m.mtime));
    return out;
}

Result<void> MemberStep::fill(fs::MemberOutput& out, MemberData& data, std::span<std::uint8_t> buf,
                              std::uint64_t* budget) {
    if (auto ok = write(out, data, buf, budget); !ok) return ok;
    if (auto ok = out.commit(); !ok) return fail(Error::io(std::move(ok.error())));
    return {};
}

void MemberStep::done(Path target, const fs::MemberOutput& out) {
    if (target.filename() != out.leaf()) target.replace_filename(out.leaf());  // chosen again at commit
    if (options_.nested && is_archive_file(target)) {
        // A folder whose identity cannot be taken is never found again: the archive stays a file.
        auto comps = fs::components_below(folders_.dest(), target, out.leaf());
        auto folder_id = fs::identity(out.folder()->fd.get());
        if (comps && folder_id) {
            comps->pop_back();
            archives_.push_back(WrittenArchive{target, std::move(*comps), out.leaf(), *folder_id, out.id()});
        }
    }
    report_.files.push_back(std::move(target));
}

std::function<std::string()> MemberStep::next_names(const Member& m, const Path& target, int dir_fd) {
    Path joined = target;
    if (auto j = safe_join(folders_.dest(), m.name)) joined = std::move(*j);
    return [this, joined = std::move(joined), dir_fd] {
        std::uint64_t& n = folders_.next_variant(joined);
        std::string name =
            free_variant(joined.filename().string(), [dir_fd](const std::string& c) { return fs::exists_at(dir_fd, c); }, n);
        ++n;
        return name;
    };
}

// ---------------------------------------------------------------- what is restored

std::optional<std::uint32_t> MemberStep::bits(const std::optional<std::uint32_t>& mode) {
    if (!options_.restore_permissions || !mode) return std::nullopt;
    if (!umask_) umask_ = fs::process_umask();
    return *mode & 0777 & ~*umask_;
}

std::optional<fs::Stamp> MemberStep::stamp(const std::optional<FileTime>& t) const {
    if (!options_.restore_times || !t) return std::nullopt;
    return fs::Stamp{t->seconds, t->nanoseconds};
}

void MemberStep::record(const Member& m, const Path& target, const fs::MemberOutput& out) {
    auto joined = safe_join(folders_.dest(), m.name);
    auto comps = fs::components_below(folders_.dest(), target, m.name);
    if (!joined || !comps) return;
    comps->pop_back();
    written_[joined->native()] = WrittenFile{std::move(*comps), out.leaf(), out.id()};
}

void MemberStep::supersede(const Path& joined) {
    if (link_at_.empty() || options_.on_conflict != ConflictPolicy::Overwrite) return;
    const std::size_t root = folders_.dest().native().size();
    for (Path p = joined; p.native().size() > root; p = p.parent_path()) {
        if (auto it = link_at_.find(p.native()); it != link_at_.end()) {
            links_[it->second].dropped = true;
            link_at_.erase(it);
        }
        if (!p.has_parent_path()) break;
    }
}

Result<void> MemberStep::defer_link(const Member& m, MemberData& data, std::span<std::uint8_t> buf) {
    // The link's own name is checked now, as a file's would be.
    auto joined = safe_join(folders_.dest(), m.name);
    if (!joined) return fail(std::move(joined.error()));
    if (auto comps = fs::components_below(folders_.dest(), *joined, m.name); !comps) return fail(std::move(comps.error()));
    PendingLink link{m, {}, std::nullopt, false};
    if (m.link == LinkKind::Symbolic && !m.link_target) {
        // The target is the member's data.
        if (auto ok = data.open(); !ok) return ok;
        TargetBuffer keep(link.target);
        if (auto ok = data.pour(keep, buf); !ok) return ok;
        if (keep.over) {
            ++report_.skipped_links;
            return {};
        }
    } else {
        if (auto ok = data.skip(buf); !ok) return ok;
        if (m.link_target) link.target = *m.link_target;
    }
    if (m.link == LinkKind::Hard) {
        // To the file this extraction wrote for that member, as it is now.
        auto to = safe_join(folders_.dest(), link.target);
        auto it = to ? written_.find(to->native()) : written_.end();
        if (it == written_.end()) {
            ++report_.skipped_links;
            return {};
        }
        link.source = it->second;
    }
    supersede(*joined);  // an earlier link of the same name
    link_at_[joined->native()] = links_.size();
    links_.push_back(std::move(link));
    return {};
}

Result<void> MemberStep::make_links() {
    for (const PendingLink& link : links_) {
        if (link.dropped) continue;
        if (progress_.cancelled()) return fail(cancelled_error());
        if (auto ok = make_link(link); !ok) return ok;
    }
    links_.clear();
    link_at_.clear();
    return {};
}

Result<void> MemberStep::make_link(const PendingLink& link) {
    const Member& m = link.member;
    const Path& dest = folders_.dest();
    std::optional<std::string> text;
    if (m.link == LinkKind::Symbolic) {
        auto joined = safe_join(dest, m.name);
        if (!joined) return fail(std::move(joined.error()));
        auto comps = fs::components_below(dest, *joined, m.name);
        if (!comps) return fail(std::move(comps.error()));
        text = contained_target(comps->size() - 1, link.target);
        if (!text) {
            ++report_.skipped_links;
            return {};
        }
    }
    auto target = prepare_selected(folders_, m.name, false, options_, report_, m.legacy);
    if (!target) return fail(std::move(target.error()));
    if (!*target) return {};
    auto comps = fs::components_below(dest, **target, m.name);
    if (!comps) return fail(std::move(comps.error()));
    auto parent = folders_.folder(std::span(*comps).first(comps->size() - 1), m.name);
    if (!parent) return fail(std::move(parent.error()));
    std::shared_ptr<fs::OpenFolder> folder = std::move(*parent);
    const int dir_fd = folder->fd.get();
    std::function<std::string()> next;
    if (options_.on_conflict == ConflictPolicy::Rename) next = next_names(m, **target, dir_fd);
    Path reported = **target;

    if (text) {
        auto placed = fs::place_link(
            folders_, dir_fd, comps->back(), [&](const char* tmp) { return ::symlinkat(text->c_str(), dir_fd, tmp); },
            next);
        if (!placed) return fail(Error::io(std::move(placed.error())));
        // Where the system gives a link no time of its own, it keeps the time of its making.
        if (auto t = stamp(m.mtime)) (void)fs::restore_link_time(dir_fd, *placed, *t);
        reported.replace_filename(*placed);
        report_.files.push_back(std::move(reported));
        return {};
    }

    // A hard link, to the file written as it still is.
    const WrittenFile& src = *link.source;
    auto root = folders_.root();
    if (!root) return fail(std::move(root.error()));
    auto src_dir = fs::open_dirs_at((*root)->fd.get(), src.folder);
    auto id = src_dir ? fs::identity_at(src_dir->get(), src.leaf) : io::IoResult<fs::FileId>(tl::unexpected(IoError::os(ENOENT)));
    if (!id || *id != src.id) {
        ++report_.skipped_links;
        return {};
    }
    int refused = 0;
    auto placed = fs::place_link(
        folders_, dir_fd, comps->back(),
        [&](const char* tmp) {
            int r = ::linkat(src_dir->get(), src.leaf.c_str(), dir_fd, tmp, 0);
            if (r != 0 && errno != EEXIST) refused = errno;
            return r;
        },
        next);
    if (!placed) {
        // A file system without hard links (or not across these folders) gets a copy.
        if (refused == EXDEV || refused == EPERM || refused == EMLINK || refused == ENOTSUP || refused == EOPNOTSUPP)
            return copy_file(m, **target, src_dir->get(), src);
        return fail(Error::io(std::move(placed.error())));
    }
    // The name linked may have been swapped for another file meanwhile: that link is undone.
    if (auto made = fs::identity_at(dir_fd, *placed); !made || *made != src.id) {
        (void)fs::remove_at(dir_fd, *placed);
        ++report_.skipped_links;
        return {};
    }
    reported.replace_filename(*placed);
    report_.files.push_back(std::move(reported));
    return {};
}

Result<void> MemberStep::copy_file(const Member& m, const Path& target, int src_dir, const WrittenFile& src) {
    auto in = fs::open_read_nofollow(src_dir, src.leaf.c_str());
    if (!in) return fail(Error::io(std::move(in.error())));
    auto st = fs::stat(*in);
    if (!st) return fail(Error::io(std::move(st.error())));
    if (fs::FileId{st->dev, st->ino} != src.id) {
        ++report_.skipped_links;
        return {};
    }
    Member copy = m;
    copy.link = LinkKind::None;
    auto out = open(target, copy);
    if (!out) return fail(std::move(out.error()));
    // The copy is what the file is: its bits and time as they were given it.
    out->restore(st->mode & 0777, fs::Stamp{st->mtime, st->mtime_ns});
    const std::span<std::uint8_t> buf(buffer_.get(), kTransferBuffer);
    for (;;) {
        auto n = in->read(buf);
        if (!n) return fail(Error::io(std::move(n.error())));
        if (*n == 0) break;
        if (auto ok = out->write(buf.first(*n)); !ok) return fail(Error::io(std::move(ok.error())));
    }
    if (auto ok = out->commit(); !ok) return fail(Error::io(std::move(ok.error())));
    done(target, *out);
    return {};
}

Result<void> MemberStep::restore_folders() {
    if (folder_facts_.empty()) return {};
    auto root = folders_.root();
    if (!root) return fail(std::move(root.error()));
    std::stable_sort(folder_facts_.begin(), folder_facts_.end(),
                     [](const FolderFacts& a, const FolderFacts& b) { return a.comps.size() > b.comps.size(); });
    // The folders of the last walk stay open (up to a depth), so that a folder beside or below
    // the one before it is reached from their common parent: the deepest folders come first,
    // so none of the folders kept open has been given its own bits yet.
    constexpr std::size_t kKeptLevels = 64;
    std::vector<std::string> names;  // the folders kept open; walk[i] is names[0..i]
    std::vector<fs::DirFd> walk;
    for (const FolderFacts& f : folder_facts_) {
        std::size_t keep = 0;
        while (keep < names.size() && keep < f.comps.size() && names[keep] == f.comps[keep]) ++keep;
        names.resize(keep);
        walk.resize(keep);
        // Reached without following a link; a folder no longer there is passed over.
        fs::DirFd deeper;  // below the folders kept open
        bool gone = false;
        for (std::size_t i = keep; i < f.comps.size(); ++i) {
            const int at = i == 0 ? (*root)->fd.get() : i <= walk.size() ? walk[i - 1].get() : deeper.get();
            auto dir = fs::open_dir_at(at, f.comps[i]);
            if (!dir) {
                gone = true;
                break;
            }
            if (walk.size() == i && i < kKeptLevels) {
                names.push_back(f.comps[i]);
                walk.push_back(std::move(*dir));
            } else {
                deeper = std::move(*dir);
            }
        }
        if (gone) continue;
        if (f.comps.empty()) {
            auto dir = fs::open_dirs_at((*root)->fd.get(), f.comps);
            if (!dir) continue;
            deeper = std::move(*dir);
        }
        const int fd = deeper.get() >= 0 ? deeper.get() : walk.back().get();
        if (auto ok = fs::restore_at_fd(fd, f.mode, f.mtime); !ok) return fail(Error::io(std::move(ok.error())));
    }
    folder_facts_.clear();
    return {};
}

}  // namespace kestravon
