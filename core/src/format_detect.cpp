// Recognising a file's format from its first bytes, and the stream decoders per format.
#include <array>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include <poll.h>
#include <unistd.h>

#include "codec/ahead.hpp"
#include "codec/codec.hpp"
#include "format.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace {

constexpr std::size_t kHeadSize = 512;
constexpr std::size_t kProbeSize = 512;
constexpr std::size_t kFileBuffer = 8192;

struct Signature {
    std::size_t offset;
    std::string_view bytes;
    Format result;
};

using namespace std::string_view_literals;

// Tested in this order; the compressed kinds name their single-stream variant and are probed for TAR.
constexpr std::array<Signature, 11> kSignatures{{
    {0, std::string_view(kLockMagic, kLockHeaderSize), Format::Lock},
    {0, "\x50\x4B\x03\x04"sv, Format::Zip},
    {0, "\x50\x4B\x05\x06"sv, Format::Zip},
    {0, "\x50\x4B\x07\x08"sv, Format::Zip},
    {0, "\x37\x7A\xBC\xAF\x27\x1C"sv, Format::SevenZip},
    {0, "\x52\x61\x72\x21\x1A\x07"sv, Format::Rar},
    {0, "\x1F\x8B"sv, Format::Gz},
    {0, "\xFD\x37\x7A\x58\x5A\x00"sv, Format::Xz},
    {0, "\x42\x5A\x68"sv, Format::Bz2},
    {0, "\x28\xB5\x2F\xFD"sv, Format::Zst},
    {257, "ustar"sv, Format::Tar},
}};

Format tar_variant(Format single) {
    switch (single) {
    case Format::Gz: return Format::TarGz;
    case Format::Xz: return Format::TarXz;
    case Format::Bz2: return Format::TarBz2;
    case Format::Zst: return Format::TarZst;
    default: return single;
    }
}

// The last component of a path as UTF-8 text, if it has one. Trailing separators and "."
// components are passed over; a path that ends in ".." or is only a root has none.
std::optional<std::string> last_component(const Path& path) {
    std::string last;
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") continue;
        last = s;
    }
    if (last.empty() || last == ".." || last.find('/') != std::string::npos) return std::nullopt;
    if (!text::utf8_valid(last)) return std::nullopt;
    return last;
}

constexpr int kStdinPollMs = 100;

std::atomic<bool>& stdin_interrupted() {
    static std::atomic<bool> flag{false};
    return flag;
}

// What a StdinSession has read of descriptor 0 so far (its first kStdinReplayLimit bytes).
struct StdinState {
    std::mutex lock;
    bool active = false;
    std::vector<std::uint8_t> seen;
    std::uint64_t read = 0;  // bytes read from the descriptor in all
    bool ended = false;
};

StdinState& stdin_state() {
    static StdinState state;
    return state;
}

// One opening of standard input: the bytes kept, then the descriptor.
class StdinReader final : public io::Reader {
public:
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        StdinState& s = stdin_state();
        std::lock_guard<std::mutex> hold(s.lock);
        if (pos_ != s.read && pos_ >= s.seen.size())
            return io::io_fail(IoError::msg("standard input cannot be read again from its start"));
        if (out.empty()) return 0;
        if (pos_ < s.read) {
            std::size_t n = std::min(out.size(), static_cast<std::size_t>(s.seen.size() - pos_));
            std::memcpy(out.data(), s.seen.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (s.ended) return 0;
        // Waits a little at a time, so that interrupt_stdin() (from a signal handler, say)
        // ends a wait for input that would otherwise never end.
        for (;;) {
            if (stdin_interrupted().load(std::memory_order_relaxed)) return io::os_fail(ECANCELED);
            pollfd p{STDIN_FILENO, POLLIN, 0};
            int ready = ::poll(&p, 1, kStdinPollMs);
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return io::os_fail(errno);
        }
        ssize_t n;
        do n = ::read(STDIN_FILENO, out.data(), out.size());
        while (n < 0 && errno == EINTR && !stdin_interrupted().load(std::memory_order_relaxed));
        if (n < 0) return io::os_fail(errno == EINTR ? ECANCELED : errno);
        if (n == 0) {
            s.ended = true;
            return 0;
        }
        auto got = static_cast<std::size_t>(n);
        if (s.seen.size() == s.read && s.seen.size() < kStdinReplayLimit)
            s.seen.insert(s.seen.end(), out.data(), out.data() + std::min(got, kStdinReplayLimit - s.seen.size()));
        s.read += got;
        pos_ += got;
        return got;
    }

private:
    std::uint64_t pos_ = 0;
};

bool is_stdin(const Path& path) { return stdin_state().active && path == stdin_token(); }

// The archive at `path` opened for reading from its first byte.
Result<std::unique_ptr<io::Reader>> open_source(const Path& path) {
    if (is_stdin(path)) return std::unique_ptr<io::Reader>(std::make_unique<StdinReader>());
    auto file = io::File::open_archive(path);
    if (!file) return fail(Error::io(file.error()));
    return std::unique_ptr<io::Reader>(std::make_unique<io::File>(std::move(*file)));
}

}  // namespace

// A name no file can have (it holds a NUL), whose last component names a single stream read
// from standard input "stdin.out".
const Path& stdin_token() {
    static const Path token(std::string(1, '\0') + "standard-input/stdin");
    return token;
}

StdinSession::StdinSession() {
    StdinState& s = stdin_state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.active = true;
    s.seen.clear();
    s.read = 0;
    s.ended = false;
}

StdinSession::~StdinSession() {
    StdinState& s = stdin_state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.active = false;
    s.seen.clear();
    s.seen.shrink_to_fit();
}

void interrupt_stdin() noexcept { stdin_interrupted().store(true, std::memory_order_relaxed); }

std::unique_ptr<io::Reader> StdinSession::whole() { return std::make_unique<StdinReader>(); }

Result<Format> detect(const Path& path) { return detect(path, path); }

Result<Format> detect(const Path& path, const Path& name) {
    std::array<std::uint8_t, kHeadSize> head{};
    std::size_t n;
    {
        auto file = open_source(path);
        if (!file) return fail(file.error());
        auto got = io::read_full(**file, head);
        if (!got) return fail(Error::io(got.error()));
        n = *got;
    }
    std::optional<Format> by_name;
    if (auto last = last_component(name)) by_name = from_name(*last);

    for (const auto& sig : kSignatures) {
        if (n < sig.offset + sig.bytes.size()) continue;
        if (std::memcmp(head.data() + sig.offset, sig.bytes.data(), sig.bytes.size()) != 0) continue;
        if (is_single_stream(sig.result)) return inner_is_tar(path, sig.result) ? tar_variant(sig.result) : sig.result;
        return sig.result;
    }
    if (by_name) return *by_name;
    return fail(Error::unknown_format());
}

namespace {

Result<std::unique_ptr<io::Reader>> open_decoder(const Path& path, Format format, codec::StreamEndSwitch end,
                                                 unsigned threads, bool content_checks) {
    auto file = open_source(path);
    if (!file) return fail(file.error());
    std::unique_ptr<io::Reader> buffered = std::make_unique<io::BufferedReader>(std::move(*file), kFileBuffer);
    switch (format) {
    case Format::TarGz:
    case Format::Gz: return codec::gzip_decoder(std::move(buffered), std::move(end));
    case Format::TarXz:
    case Format::Xz: return codec::threaded_xz_decoder(std::move(buffered), std::move(end), threads);
    case Format::TarBz2:
    case Format::Bz2: return codec::threaded_bzip2_decoder(std::move(buffered), std::move(end), threads);
    case Format::TarZst:
    case Format::Zst: {
        auto z = content_checks ? codec::zstd_decoder(std::move(buffered), std::move(end))
                                : codec::unchecked_zstd_decoder(std::move(buffered), std::move(end));
        if (!z) return fail(Error::io(z.error()));
        return std::move(*z);
    }
    case Format::Zip:
    case Format::SevenZip:
    case Format::Rar:
    case Format::Tar:
    case Format::Lock: break;
    }
    return buffered;
}

}  // namespace

Result<std::unique_ptr<io::Reader>> decoder(const Path& path, Format format, codec::StreamEndSwitch end,
                                            unsigned threads, bool content_checks) {
    if (threads <= 1 || !is_compressed_stream(format))
        return open_decoder(path, format, std::move(end), threads, content_checks);
    // Decoding goes to a worker of its own, ahead of the reader.
    std::optional<Error> failed;
    auto ahead = codec::read_ahead(
        [&](codec::StreamEndSwitch inner) -> io::IoResult<std::unique_ptr<io::Reader>> {
            auto opened = open_decoder(path, format, std::move(inner), threads, content_checks);
            if (!opened) {
                failed = std::move(opened.error());
                return io::io_fail(IoError::msg("the stream does not open"));
            }
            return std::move(*opened);
        },
        std::move(end));
    if (failed) return fail(std::move(*failed));
    if (!ahead) return fail(Error::io(std::move(ahead.error())));
    return std::move(*ahead);
}

bool inner_is_tar(const Path& path, Format single_stream) {
    auto r = decoder(path, single_stream);
    if (!r) return false;
    std::array<std::uint8_t, kProbeSize> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = (*r)->read(std::span(buf).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    return got > 261 && std::memcmp(buf.data() + 257, "ustar", 5) == 0;
}

std::string single_stream_name(const Path& path) {
    std::string name = last_component(path).value_or("file");
    auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
    if (ends(".gz") || ends(".xz")) return name.substr(0, name.size() - 3);
    if (ends(".bz2") || ends(".zst")) return name.substr(0, name.size() - 4);
    return name + ".out";
}

}  // namespace kestravon
