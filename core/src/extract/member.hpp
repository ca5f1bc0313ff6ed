// The member step every container's extraction shares: a container yields each member and its
// data; the step announces the member, decides with prepare(), writes the data through the
// safe output and reports it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

// The step for the members of one extraction. A sequential extraction calls it once per
// member in archive order. A driver that decodes several members at once calls its parts:
// decide() and open() in archive order on one thread, fill() and commit() for any number of
// members at a time (each with its own buffer), and done() in archive order again.
class MemberStep {
public:
    MemberStep(const Path& dest, const ExtractOptions& options, ExtractReport& report, ProgressTracker& progress);

    // One member: announced, decided, written and reported.
    Result<void> operator()(const Member& m, MemberData& data);

    // Announces the member and decides where it goes (absent: it is not written).
    Result<std::optional<Path>> decide(const Member& m);
    // The member's output at `target`, a path decide() returned.
    Result<fs::MemberOutput> open(const Path& target, const Member& m);
    // The member's data into its output, then the output moved into place.
    static Result<void> fill(fs::MemberOutput& out, MemberData& data, std::span<std::uint8_t> buf);
    // The member at `target` is written.
    void done(Path target);

    const ExtractOptions& options() const { return options_; }
    ProgressTracker& progress() { return progress_; }

private:
    fs::OutputFolders folders_;
    const ExtractOptions& options_;
    ExtractReport& report_;
    ProgressTracker& progress_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace kestravon
