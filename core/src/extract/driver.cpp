// Placeholder until the extraction driver lands.
#include "extract/extract.hpp"

namespace kestravon {
Result<ExtractReport> extract(const Path&, const Path&, const ExtractOptions&) { return fail(Error::other("extraction is not available yet")); }
bool is_archive_file(const Path&) { return false; }
Result<std::optional<Path>> prepare(const Path&, std::string_view, bool, const ExtractOptions&, ExtractReport&, bool) {
    return fail(Error::other("extraction is not available yet"));
}
Result<io::OffsetReader> lock_reader(const Path&) { return fail(Error::other("extraction is not available yet")); }
Result<MemberOutput> MemberOutput::open(const Path&, const Path&, std::string_view) { return fail(Error::other("extraction is not available yet")); }
MemberOutput::MemberOutput(MemberOutput&&) noexcept = default;
MemberOutput::~MemberOutput() { (void)dir_fd_; (void)committed_; }
io::IoResult<void> MemberOutput::write(std::span<const std::uint8_t>) { return io::io_fail(IoError::msg("unavailable")); }
io::IoResult<void> MemberOutput::commit() { return io::io_fail(IoError::msg("unavailable")); }
}  // namespace kestravon
