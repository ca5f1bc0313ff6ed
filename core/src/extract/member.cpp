#include "extract/member.hpp"

#include <cerrno>

#include <unistd.h>

#include "extract/extract.hpp"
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
    const std::span<std::uint8_t> buf(buffer_.get(), kTransferBuffer);
    if (options_.data_fd >= 0) {
        // The member's data to the caller's descriptor: selected as for files, nothing written here.
        if (!progress_.member(m.name)) return fail(cancelled_error());
        if (m.is_dir || !selected(m.name, options_, report_)) return data.skip(buf);
        if (auto ok = data.open(); !ok) return ok;
        DescriptorOutput out(options_.data_fd);
        if (auto ok = data.pour(out, buf); !ok) return ok;
        report_.files.emplace_back(m.name);
        return {};
    }
    auto target = decide(m);
    if (!target) return fail(std::move(target.error()));
    if (!*target) return data.skip(buf);
    if (auto ok = data.open(); !ok) return ok;
    auto out = open(**target, m);
    if (!out) return fail(std::move(out.error()));
    if (auto ok = fill(*out, data, buf, budget_); !ok) return ok;
    done(std::move(**target), *out);
    return {};
}

Result<std::optional<Path>> MemberStep::decide(const Member& m) {
    if (!progress_.member(m.name)) return fail(cancelled_error());
    // A NUL would cut the name short on its way to the file system.
    if (m.name.find('\0') != std::string::npos) return fail(Error::unsafe_path(m.name));
    return prepare(folders_, m.name, m.is_dir, options_, report_, m.legacy);
}

Result<fs::MemberOutput> MemberStep::open(const Path& target, const Member& m) {
    auto out = fs::MemberOutput::open(folders_, target, m.name);
    if (out && options_.on_conflict == ConflictPolicy::Rename) {
        // A name taken since prepare() looked is never replaced: the next free one is chosen,
        // numbered on from where prepare() stopped for the member's own name.
        Path joined = target;
        if (auto j = safe_join(folders_.dest(), m.name)) joined = std::move(*j);
        out->never_replace([this, joined = std::move(joined), dir_fd = out->folder()->fd.get()] {
            std::uint64_t& n = folders_.next_variant(joined);
            std::string name = free_variant(joined.filename().string(),
                                            [dir_fd](const std::string& c) { return fs::exists_at(dir_fd, c); }, n);
            ++n;
            return name;
        });
    }
    // The nested pass finds an archive again only as the very file written here.
    if (out && options_.nested && is_archive_file(target)) out->note_identity();
    return out;
}

Result<void> MemberStep::fill(fs::MemberOutput& out, MemberData& data, std::span<std::uint8_t> buf,
                              std::uint64_t* budget) {
    if (data.holes()) out.leave_holes();
    if (budget) {
        BudgetedOutput limited(out, *budget);
        if (auto ok = data.pour(limited, buf); !ok) return ok;
    } else if (auto ok = data.pour(out, buf); !ok) {
        return ok;
    }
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

}  // namespace kestravon
