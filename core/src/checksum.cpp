// Integrity test (every member decoded and checked as extraction would, nothing written) and
// SHA-256 of a file.
#include <array>
#include <memory>
#include <vector>

#include "crypto/crypto.hpp"
#include "extract/extract.hpp"
#include "fs/fs.hpp"
#include "io/io.hpp"
#include "io/transfer.hpp"
#include "progress.hpp"

namespace kestravon {
namespace {

constexpr std::size_t kReadSize = 1024 * 1024;
constexpr std::size_t kBufferSize = 8192;

}  // namespace

Result<std::uint64_t> test_archive(const Path& archive, const std::optional<std::string>& password) {
    return test_archive(archive, password, ProgressObserver());
}

Result<std::uint64_t> test_archive(const Path& archive, const std::optional<std::string>& password,
                                   const ProgressObserver& observer) {
    return test_archive(archive, password, observer, 1);
}

Result<std::uint64_t> test_archive(const Path& archive, const std::optional<std::string>& password,
                                   const ProgressObserver& observer, std::uint32_t threads) {
    ProgressTracker progress(observer);
    return progress.finish(test_archive_with(archive, password, progress, threads));
}

Result<std::uint64_t> test_archive_with(const Path& archive, const std::optional<std::string>& password,
                                        ProgressTracker& progress, std::uint32_t threads) {
    ExtractOptions options;
    options.password = password;
    options.threads = threads;
    // Everything else stays at its default: all members, no junk filter, no nested pass, Rename.
    // Every member is decoded and checked, none written: an archive larger than the free
    // space is tested as well as any other.
    auto report = check_with(archive, options, progress);
    if (!report) return fail(std::move(report.error()));
    return static_cast<std::uint64_t>(report->files.size());
}

Result<std::uint64_t> extract_back_with(const Path& archive, const std::optional<std::string>& password,
                                        ProgressTracker& progress, std::uint32_t threads) {
    auto scratch = fs::TempDir::make();
    if (!scratch) return fail(Error::io(scratch.error()));
    ExtractOptions options;
    options.password = password;
    options.threads = threads;
    auto report = extract_with(archive, scratch->path(), options, progress);
    if (!report) return fail(std::move(report.error()));
    return static_cast<std::uint64_t>(report->files.size());
}

Result<std::string> sha256(const Path& file) { return sha256(file, ProgressObserver()); }

Result<std::string> sha256(const Path& file, const ProgressObserver& observer) {
    ProgressTracker progress(observer);
    auto opened = io::File::open_read(file);
    if (!opened) return fail(Error::io(opened.error()));
    io::advise_sequential(*opened);
    if (progress.active()) {
        auto st = fs::stat(*opened);
        bool regular = st && st->kind == fs::Kind::File;
        progress.totals(regular ? st->size : 0, 1);
        if (!progress.member(file.filename().string())) return fail(cancelled_error());
    }
    io::BufferedReader reader(std::make_unique<io::File>(std::move(*opened)), kBufferSize);

    crypto::Sha256 digest;
    if (!digest.ok()) return fail(Error::other("cannot start the SHA-256 computation"));

    std::vector<std::uint8_t> buffer(kReadSize);
    for (;;) {
        auto n = reader.read(buffer);
        if (!n) return fail(Error::io(n.error()));
        if (*n == 0) break;
        if (!digest.update(std::span(buffer.data(), *n)))
            return fail(Error::other("cannot compute the SHA-256 digest"));
        if (!progress.bytes(*n)) return fail(cancelled_error());
    }

    std::array<std::uint8_t, 32> sum;
    if (!digest.finish(sum)) return fail(Error::other("cannot compute the SHA-256 digest"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t b : sum) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return progress.finish(Result<std::string>(std::move(text)));
}

}  // namespace kestravon
