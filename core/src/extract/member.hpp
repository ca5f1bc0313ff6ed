// The member step every container's extraction shares: a container yields each member and its
// data; the step announces the member, decides with prepare(), writes the data through the
// safe output and reports it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/output.hpp"
#include "io/io.hpp"
#include "progress.hpp"

namespace kestravon {

// One member as its container yields it.
struct Member {
    std::string name;        // as stored, in UTF-8
    bool is_dir = false;
    bool legacy = false;     // the name was decoded from a legacy encoding
    std::uint64_t size = 0;  // as the container states it (0 where it does not)
    // What the container says of the member besides its data, where it says it.
    std::optional<FileTime> mtime;
    std::optional<std::uint32_t> mode;  // permission bits (07777)
    LinkKind link = LinkKind::None;
    // A link's target; absent for a symbolic link that keeps its target as its data.
    std::optional<std::string> link_target;
};

// A member's data as its container yields it.
class MemberData {
public:
    virtual ~MemberData() = default;
    // The member is not written: pass its data by where the container must (a solid block
    // stays in step), through `buf`.
    virtual Result<void> skip(std::span<std::uint8_t> buf) {
        (void)buf;
        return {};
    }
    // The member is written: the container's own checks and set-up before its output opens.
    virtual Result<void> open() { return {}; }
    // All of the data into `out`, through `buf`. A failure of `out` is the file system's (Io);
    // a failure of the data is the container's own.
    virtual Result<void> pour(io::Writer& out, std::span<std::uint8_t> buf) = 0;
    // Pieces of zeros in the data are holes, to be left as holes in the output.
    virtual bool holes() const { return false; }
};

// Data read piece by piece: each piece goes to the output as it comes.
class PieceData : public MemberData {
public:
    Result<void> pour(io::Writer& out, std::span<std::uint8_t> buf) final;

protected:
    // The next piece into `buf` (0 at the end), failures in the container's terms.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// A member that is an archive, as the nested pass finds it again: its folder below the
// destination, by name and by identity, and the file's own identity.
struct WrittenArchive {
    Path path;                        // as reported
    std::vector<std::string> folder;  // the components of its folder below the destination
    std::string leaf;                 // its name in that folder
    fs::FileId folder_id, id;
};

// The step for the members of one extraction. A sequential extraction calls it once per
// member in archive order. A driver that decodes several members at once calls its parts:
// decide() and open() in archive order on one thread, fill() and commit() for any number of
// members at a time (each with its own buffer), and done() in archive order again.
class MemberStep {
public:
    MemberStep(const Path& dest, const ExtractOptions& options, ExtractReport& report, ProgressTracker& progress);
    // The same for a destination that is open already (`root` is the folder at `dest`).
    MemberStep(const Path& dest, fs::DirFd root, const ExtractOptions& options, ExtractReport& report,
               ProgressTracker& progress);

    // One member: announced, decided, written and reported.
    Result<void> operator()(const Member& m, MemberData& data);

    // A member whose data is yet to be written into its open output (see begin()).
    struct Started {
        Path target;
        fs::MemberOutput out;
    };
    // One member up to its data: announced, decided and, when it is a file to write, its data
    // opened and its output open (returned, for write() and finish()); any other member
    // (skipped, a folder, a link, one checked only) is dealt with here in full (absent).
    Result<std::optional<Started>> begin(const Member& m, MemberData& data);
    // The member's data into its output, without moving the output into place: on any
    // thread, each with its own buffer. A budget is as for fill().
    static Result<void> write(fs::MemberOutput& out, MemberData& data, std::span<std::uint8_t> buf,
                              std::uint64_t* budget = nullptr);
    // A member begin() started, whose data write() wrote: moved into place and reported.
    Result<void> finish(const Member& m, Started& started);
    // Whether members may be written on other threads: no budget, no links to note, every
    // member written to its own file.
    bool concurrent() const { return !budget_ && !check_only_ && options_.data_fd < 0 && !hard_links_; }

    // Announces the member and decides where it goes (absent: it is not written).
    Result<std::optional<Path>> decide(const Member& m);
    // The member's output at `target`, a path decide() returned.
    Result<fs::MemberOutput> open(const Path& target, const Member& m);
    // The member's data into its output, then the output moved into place. With a budget,
    // writing more than is left of it fails (Io) and what is written is taken from it.
    static Result<void> fill(fs::MemberOutput& out, MemberData& data, std::span<std::uint8_t> buf,
                             std::uint64_t* budget = nullptr);
    // The member at `target` is written, through `out`.
    void done(Path target, const fs::MemberOutput& out);

    // What the members may still write, shared with other steps (the nested pass's budget).
    void limit(std::uint64_t* budget) { budget_ = budget; }
    // Members are decoded and checked but written nowhere: each name is checked as it would be
    // joined to the destination (which is never touched), each file's data decoded to its
    // end, and the report lists the files that would be written.
    void check_only() { check_only_ = true; }

    const ExtractOptions& options() const { return options_; }
    const Path& dest() const { return folders_.dest(); }
    ProgressTracker& progress() { return progress_; }
    // The destination's folder, the one every member was written below.
    Result<std::shared_ptr<fs::OpenFolder>> root() { return folders_.root(); }
    // With the nested option: the members written that are archives, in the order of the report.
    const std::vector<WrittenArchive>& archives() const { return archives_; }

    // The archive may hold hard links (TAR, RAR): with restore_links, the files written are
    // noted, for a hard link to find the one it is to.
    void expect_hard_links() { hard_links_ = true; }
    // With restore_links: makes the links met on the way, once every other member is written.
    Result<void> make_links();
    // With restore_times or restore_permissions: gives the folders that were members their
    // times and bits, the deepest first, once nothing more is written into them.
    Result<void> restore_folders();

private:
    // A file this extraction wrote: its folder below the destination, its name and identity.
    struct WrittenFile {
        std::vector<std::string> folder;
        std::string leaf;
        fs::FileId id;
    };
    // A link met on the way, made by make_links().
    struct PendingLink {
        Member member;
        std::string target;                 // a symbolic link's target as stored
        std::optional<WrittenFile> source;  // the file a hard link is to
        bool dropped = false;               // replaced by a later member
    };
    struct FolderFacts {
        std::vector<std::string> comps;
        std::optional<std::uint32_t> mode;
        std::optional<fs::Stamp> mtime;
    };
    Result<void> defer_link(const Member& m, MemberData& data, std::span<std::uint8_t> buf);
    // Under Overwrite, a member at (or below) a pending link's path replaces that link.
    void supersede(const Path& joined);
    Result<void> make_link(const PendingLink& link);
    Result<void> copy_file(const Member& m, const Path& target, int src_dir, const WrittenFile& src);
    // The bits to give a member with the stored `mode` (absent: leave them as created).
    std::optional<std::uint32_t> bits(const std::optional<std::uint32_t>& mode);
    std::optional<fs::Stamp> stamp(const std::optional<FileTime>& t) const;
    void record(const Member& m, const Path& target, const fs::MemberOutput& out);
    // A Rename policy's source of free names beside `target`, in the folder `dir_fd`.
    std::function<std::string()> next_names(const Member& m, const Path& target, int dir_fd);

    std::vector<PendingLink> links_;
    std::unordered_map<std::string, std::size_t> link_at_;  // joined path -> index in links_
    std::unordered_map<std::string, WrittenFile> written_;  // the member's joined path -> the file
    std::vector<FolderFacts> folder_facts_;
    std::optional<std::uint32_t> umask_;
    bool hard_links_ = false;

private:
    Result<void> check(const Member& m, MemberData& data, std::span<std::uint8_t> buf);

    bool check_only_ = false;
    fs::OutputFolders folders_;
    std::vector<WrittenArchive> archives_;
    const ExtractOptions& options_;
    ExtractReport& report_;
    ProgressTracker& progress_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t* budget_ = nullptr;
};

}  // namespace kestravon
