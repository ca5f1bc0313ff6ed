// Extraction internals shared by the format branches.
#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/output.hpp"
#include "io/io.hpp"
#include "progress.hpp"

namespace kestravon {

// Members are written through the safe output of the system layer.
using fs::MemberOutput;
using fs::OutputFolders;

// The per-member decision: junk filter, selection, path check, directories, conflict policy.
// Absent: do not write the member. A path: write the member's data there (with MemberOutput).
Result<std::optional<Path>> prepare(OutputFolders& folders, std::string_view name, bool is_dir,
                                    const ExtractOptions& options, ExtractReport& report, bool legacy);
// The first part of prepare(): whether the junk filter and the selection let the member through.
bool selected(std::string_view name, const ExtractOptions& options, ExtractReport& report);
// The rest of prepare(), for a member that selected() let through. Under Rename, with
// `numbered_at_commit`, a name taken is not looked for: the caller's output never replaces
// and passes over a name taken for the next free one, which is the same name prepare()
// would choose, found by the same numbering, without looking at the name first.
Result<std::optional<Path>> prepare_selected(OutputFolders& folders, std::string_view name, bool is_dir,
                                             const ExtractOptions& options, ExtractReport& report, bool legacy,
                                             bool numbered_at_commit = false);

// Opens a lock file positioned after its 16-byte header.
Result<io::OffsetReader> lock_reader(const Path& path);



// Limits on what a TAR-family listing may decode (the preview's budget). Past either the
// listing fails with the Io error "listing budget exceeded"; other formats read only their
// directory and are not limited.
struct ListBudget {
    std::uint64_t decoded_bytes = UINT64_MAX;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Workers for the stream's decoding where its parts decode apart (1: none).
    unsigned threads = 1;
};
Result<void> list_into(const Path& archive, const std::optional<std::string>& password, EntrySink& sink,
                       const ListBudget& budget);

// Per-format listing.
Result<void> list_zip(const Path& path, EntrySink& sink);
// An entry of a 7z archive stored without a name is named `unnamed` (unnamed_7z_entry of the
// archive's path), as a single compressed file is named after its archive.
Result<void> list_7z(std::unique_ptr<io::Reader> source, const std::optional<std::string>& password,
                     EntrySink& sink, const std::string& unnamed = "file");
Result<void> list_tar(const Path& path, Format format, EntrySink& sink, const ListBudget& budget = {});
// The entries are held in pieces, so that holding many of them never moves them.
Result<std::deque<Entry>> list_rar(const Path& path, const std::optional<std::string>& password);

// A listing's entries as they come, through a tracker: each is reported as a member and the
// stated count as the total; once the observer cancels, the sink takes no more.
class ProgressSink final : public EntrySink {
public:
    ProgressSink(EntrySink& inner, ProgressTracker& progress) : inner_(inner), progress_(progress) {}
    void entry(Entry&& e) override {
        if (stopped_) return;
        if (!progress_.member(e.name)) {
            stopped_ = true;
            return;
        }
        inner_.entry(std::move(e));
    }
    void expect(std::uint64_t n) override {
        progress_.totals(0, n);
        inner_.expect(n);
    }
    void restart() override { inner_.restart(); }
    bool stopped() const override { return stopped_; }

private:
    EntrySink& inner_;
    ProgressTracker& progress_;
    bool stopped_ = false;
};

// A sink that keeps every entry.
class CollectingSink final : public EntrySink {
public:
    void entry(Entry&& e) override { entries.push_back(std::move(e)); }
    void expect(std::uint64_t n) override { entries.reserve(static_cast<std::size_t>(n)); }
    void restart() override { entries.clear(); }
    std::vector<Entry> entries;
};

// The work of extract() and test_archive(), reporting to a tracker of the caller's (convert,
// lock, unlock and the test make one for all their passes).
Result<ExtractReport> extract_with(const Path& archive, const Path& dest, const ExtractOptions& options,
                                   ProgressTracker& progress);
// The members of `archive` decoded and checked as extract_with() would extract them (with
// options.nested, links, times and permissions off), but written nowhere; the report holds one
// empty path for each file that would be written (its count is the answer).
Result<ExtractReport> check_with(const Path& archive, const ExtractOptions& options, ProgressTracker& progress);
Result<std::uint64_t> test_archive_with(const Path& archive, const std::optional<std::string>& password,
                                        ProgressTracker& progress, std::uint32_t threads = 1);
// The same through a complete extraction into a throw-away folder, as lock reads its lock file
// back before it removes the source: what it writes must fit where temporary files go.
Result<std::uint64_t> extract_back_with(const Path& archive, const std::optional<std::string>& password,
                                        ProgressTracker& progress, std::uint32_t threads = 1);

// The name of a 7z entry stored without one: the archive's file name without its extension.
std::string unnamed_7z_entry(const Path& archive);

// Decodes the RAR member `name` (a file, as listed) into `out`; a failure of `out` ends the
// decoding as the Io error it gives. `entry` receives the member as listed.
Result<void> read_rar_member(const Path& archive, std::string_view name, const std::optional<std::string>& password,
                             Entry& entry, io::Writer& out, ProgressTracker& progress);

// Per-format extraction branches, for the members of one extraction's step
// (extract/member.hpp). They set the tracker's totals where the format knows them and report
// every member and the bytes written.
class MemberStep;
Result<void> extract_zip(const Path& archive, MemberStep& step);
// `reopen`, where given, opens the archive afresh: with several threads, the blocks of an
// archive of one file per block are then decoded on workers, each through its own opening.
using Reopen = std::function<io::IoResult<std::unique_ptr<io::Reader>>()>;
Result<void> extract_7z(std::unique_ptr<io::Reader> source, MemberStep& step, const std::string& unnamed,
                        const Reopen& reopen = {});
Result<void> extract_rar(const Path& archive, MemberStep& step);

}  // namespace kestravon
