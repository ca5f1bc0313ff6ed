#include "extract/member.hpp"

#include "extract/extract.hpp"

namespace kestravon {

namespace {

// Member data moves through one buffer of this size per extraction: large enough that the
// decoders work in long runs.
constexpr std::size_t kTransferBuffer = 256 * 1024;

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

Result<void> MemberStep::operator()(const Member& m, MemberData& data) {
    const std::span<std::uint8_t> buf(buffer_.get(), kTransferBuffer);
    auto target = decide(m);
    if (!target) return fail(std::move(target.error()));
    if (!*target) return data.skip(buf);
    if (auto ok = data.open(); !ok) return ok;
    auto out = open(**target, m);
    if (!out) return fail(std::move(out.error()));
    if (auto ok = fill(*out, data, buf); !ok) return ok;
    done(std::move(**target));
    return {};
}

Result<std::optional<Path>> MemberStep::decide(const Member& m) {
    if (!progress_.member(m.name)) return fail(cancelled_error());
    // A NUL would cut the name short on its way to the file system.
    if (m.name.find('\0') != std::string::npos) return fail(Error::unsafe_path(m.name));
    return prepare(folders_, m.name, m.is_dir, options_, report_, m.legacy);
}

Result<fs::MemberOutput> MemberStep::open(const Path& target, const Member& m) {
    return fs::MemberOutput::open(folders_, target, m.name);
}

Result<void> MemberStep::fill(fs::MemberOutput& out, MemberData& data, std::span<std::uint8_t> buf) {
    if (data.holes()) out.leave_holes();
    if (auto ok = data.pour(out, buf); !ok) return ok;
    if (auto ok = out.commit(); !ok) return fail(Error::io(std::move(ok.error())));
    return {};
}

void MemberStep::done(Path target) { report_.files.push_back(std::move(target)); }

}  // namespace kestravon
