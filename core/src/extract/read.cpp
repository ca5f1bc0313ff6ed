// Members read in place: one member's data as a stream, or in memory, without extracting.
// Each format reaches the member through its engine's reader; the failures are those that
// extracting the member would give.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "error.hpp"
#include "extract/extract.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "sevenz/reader.hpp"
#include "tar/tar.hpp"
#include "text/text.hpp"
#include "volumes.hpp"
#include "zip/reader.hpp"

namespace kestravon {

// What every format's reader holds: the member as listed and the progress of the reading.
struct Reader::State {
    explicit State(const ReadOptions& options) : observer(options.progress), progress(observer) {}
    virtual ~State() = default;
    // The member's next bytes; 0 at its end once its checks have passed.
    virtual Result<std::size_t> next(std::span<std::uint8_t> out) = 0;

    Entry entry;
    ProgressObserver observer;
    ProgressTracker progress;
    bool finished = false;
    std::unique_ptr<ArchiveSet> set;  // the joined parts of an archive given as one of them
};

namespace {

Error not_found() {
    ZipError e;
    e.kind = ZipError::Kind::FileNotFound;
    return from_zip(std::move(e));
}

Error over_limit(std::uint64_t size, std::uint64_t limit) {
    ZipError e;
    e.kind = ZipError::Kind::SizeOverLimit;
    e.size = size;
    e.limit = limit;
    return from_zip(std::move(e));
}

// ---------------------------------------------------------------- ZIP

struct ZipState final : Reader::State {
    using State::State;
    Result<std::size_t> next(std::span<std::uint8_t> out) override {
        auto n = data->read(out);
        // As in extraction: a read failure of encrypted data is a wrong password.
        if (!n) return fail(entry.encrypted ? Error::wrong_password() : Error::io(std::move(n.error())));
        return *n;
    }
    std::unique_ptr<io::File> file;
    std::optional<zip::Archive> archive;
    std::unique_ptr<io::Reader> data;
};

Result<std::unique_ptr<Reader::State>> open_zip(const Path& path, std::string_view name, const ReadOptions& options) {
    auto state = std::make_unique<ZipState>(options);
    auto file = io::File::open_archive(path);
    if (!file) return fail(Error::io(std::move(file.error())));
    state->file = std::make_unique<io::File>(std::move(*file));
    auto archive = zip::Archive::open(*state->file, zip_disk_starts(*state->file));
    if (!archive) return fail(from_zip(std::move(archive.error())));
    state->archive.emplace(std::move(*archive));
    zip::Archive& a = *state->archive;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::string n = a.name(i);
        if (n != name || zip::Archive::is_dir_name(n)) continue;
        auto ce = a.locate(i);
        if (!ce) return fail(from_zip(std::move(ce.error())));
        state->entry.name = std::move(n);
        state->entry.size = (*ce)->size;
        state->entry.encrypted = (*ce)->encrypted();
        state->progress.totals(state->entry.size, 1);
        if (!state->progress.member(state->entry.name)) return fail(cancelled_error());
        std::optional<std::span<const std::uint8_t>> password;
        if (state->entry.encrypted) {
            if (!options.password) return fail(Error::password_required());
            password = std::span(reinterpret_cast<const std::uint8_t*>(options.password->data()), options.password->size());
        }
        auto data = a.open_entry(i, password);
        if (!data) return fail(from_zip(std::move(data.error())));
        state->data = std::move(*data);
        return std::unique_ptr<Reader::State>(std::move(state));
    }
    return fail(not_found());
}

// ---------------------------------------------------------------- 7z and lock files

struct SevenZState final : Reader::State {
    using State::State;
    Result<std::size_t> next(std::span<std::uint8_t> out) override {
        auto n = data->read(out);
        if (!n) return fail(entry.encrypted ? Error::wrong_password() : from_7z(n.error().text()));
        return *n;
    }
    std::unique_ptr<sevenz::Reader> archive;
    std::unique_ptr<io::Reader> data;
};

Result<std::unique_ptr<Reader::State>> open_7z(std::unique_ptr<io::Reader> source, std::string_view name,
                                               const ReadOptions& options) {
    auto state = std::make_unique<SevenZState>(options);
    auto opened = sevenz::Reader::open(std::move(source), options.password.value_or(std::string()));
    if (!opened) return fail(from_7z(opened.error()));
    state->archive = std::move(*opened);
    const auto& files = state->archive->files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const sevenz::FileEntry& f = files[i];
        if (f.is_dir || f.is_anti || f.name != name) continue;
        state->entry.name = f.name;
        state->entry.size = f.size;
        state->entry.encrypted = state->archive->is_encrypted(i);
        if (state->entry.encrypted && !options.password) return fail(Error::password_required());
        // Decoding a solid block up to the member counts as reading.
        state->progress.totals(f.size, 1);
        if (!state->progress.member(f.name)) return fail(cancelled_error());
        auto data = state->archive->open_file(i);
        if (!data) return fail(state->entry.encrypted ? Error::wrong_password() : from_7z(data.error()));
        state->data = std::move(*data);
        return std::unique_ptr<Reader::State>(std::move(state));
    }
    return fail(not_found());
}

// ---------------------------------------------------------------- TAR family and single streams

struct StreamState final : Reader::State {
    using State::State;
    Result<std::size_t> next(std::span<std::uint8_t> out) override {
        io::Reader& from = tar ? tar->data() : *stream;
        auto n = from.read(out);
        if (!n) return fail(Error::io(std::move(n.error())));
        if (*n == 0 && tar && check_end) {
            // The stream's own checks come at its end, after the archive's last member. Once
            // the archive's end blocks are read, what follows the compressed member they are
            // in is not part of the archive; a TAR fault after the member read leaves the
            // whole stream to be checked.
            check_end = false;
            for (;;) {
                tar::Header h;
                auto more = tar->next(h);
                if (!more) break;
                if (!*more) {
                    end->after_member = true;
                    break;
                }
            }
            if (auto ok = io::drain(*stream); !ok) return fail(Error::io(std::move(ok.error())));
        }
        return *n;
    }
    std::unique_ptr<io::Reader> stream;
    std::unique_ptr<tar::Reader> tar;
    std::shared_ptr<codec::StreamEnd> end = std::make_shared<codec::StreamEnd>();
    bool check_end = false;
};

Result<std::unique_ptr<Reader::State>> open_stream(const Path& path, Format format, std::string_view name,
                                                   const ReadOptions& options) {
    auto state = std::make_unique<StreamState>(options);
    bool is_tar = format == Format::Tar || format == Format::TarGz || format == Format::TarXz ||
                  format == Format::TarBz2 || format == Format::TarZst;
    if (!is_tar) {
        std::string single = single_stream_name(path);
        if (single != name) return fail(not_found());
        auto stream = decoder(path, format);
        if (!stream) return fail(stream.error());
        state->stream = std::move(*stream);
        state->entry.name = std::move(single);
        state->progress.totals(0, 1);
        if (!state->progress.member(state->entry.name)) return fail(cancelled_error());
        return std::unique_ptr<Reader::State>(std::move(state));
    }
    auto stream = decoder(path, format, state->end);
    if (!stream) return fail(stream.error());
    state->stream = std::move(*stream);
    state->tar = std::make_unique<tar::Reader>(*state->stream);
    state->check_end = options.check_stream_end && format != Format::Tar;
    for (;;) {
        tar::Header h;
        auto more = state->tar->next(h);
        if (!more) return fail(Error::io(std::move(more.error())));
        if (!*more) break;
        // Only regular files have data to read; links and special entries are never followed.
        if (!h.is_file()) continue;
        DecodedName decoded = decode_name(h.path);
        if (!state->progress.member(decoded.text)) return fail(cancelled_error());
        if (decoded.text != name) continue;
        state->entry.name = std::move(decoded.text);
        state->entry.size = h.size;
        state->entry.legacy_name = decoded.legacy;
        state->progress.totals(h.size, 1);
        return std::unique_ptr<Reader::State>(std::move(state));
    }
    return fail(not_found());
}

// ---------------------------------------------------------------- RAR

// The RAR engine hands data over through a callback, so a member opened as a stream is decoded
// first into a temporary file without a name, which goes away with the reader.
struct RarState final : Reader::State {
    using State::State;
    Result<std::size_t> next(std::span<std::uint8_t> out) override {
        auto n = file.read(out);
        if (!n) return fail(Error::io(std::move(n.error())));
        return *n;
    }
    io::File file;
};

Result<std::unique_ptr<Reader::State>> open_rar(const Path& path, std::string_view name, const ReadOptions& options) {
    auto state = std::make_unique<RarState>(options);
    auto file = fs::unnamed_temp_file();
    if (!file) return fail(Error::io(std::move(file.error())));
    state->file = std::move(*file);
    if (auto ok = read_rar_member(path, name, options.password, state->entry, state->file, state->progress); !ok)
        return fail(state->progress.failure(std::move(ok.error())));
    if (auto pos = state->file.seek(0, io::Whence::Set); !pos) return fail(Error::io(std::move(pos.error())));
    return std::unique_ptr<Reader::State>(std::move(state));
}

// Keeps a member's data in memory up to a limit; past it, the data is refused and the limit's
// error kept.
class CappedBuffer final : public io::Writer {
public:
    CappedBuffer(std::vector<std::uint8_t>& out, std::uint64_t limit) : out_(out), limit_(limit) {}
    io::IoResult<void> write(std::span<const std::uint8_t> data) override {
        if (data.size() > limit_ - out_.size()) {
            over = over_limit(out_.size() + data.size(), limit_);
            return io::io_fail(IoError::msg("over the size limit"));
        }
        out_.insert(out_.end(), data.begin(), data.end());
        return {};
    }
    std::optional<Error> over;

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t limit_;
};

Result<std::unique_ptr<Reader::State>> open_state(const Path& archive, std::string_view name,
                                                  const ReadOptions& options) {
    auto format = detect(archive);
    if (!format) return fail(format.error());
    switch (*format) {
    case Format::Zip:
        return open_zip(archive, name, options);
    case Format::SevenZip: {
        auto f = io::File::open_archive(archive);
        if (!f) return fail(Error::io(f.error()));
        return open_7z(std::make_unique<io::File>(std::move(*f)), name, options);
    }
    case Format::Lock: {
        if (!options.password) return fail(Error::password_required());
        auto r = lock_reader(archive);
        if (!r) return fail(r.error());
        return open_7z(std::make_unique<io::OffsetReader>(std::move(*r)), name, options);
    }
    case Format::Rar:
        return open_rar(archive, name, options);
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
    case Format::TarZst:
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
    case Format::Zst:
        return open_stream(archive, *format, name, options);
    }
    return fail(Error::unknown_format());
}

}  // namespace

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

const Entry& Reader::entry() const noexcept { return state_->entry; }

Result<std::size_t> Reader::read(std::span<std::uint8_t> out) {
    State& s = *state_;
    if (s.finished) return std::size_t{0};
    if (s.progress.cancelled()) return fail(cancelled_error());
    if (out.empty()) return std::size_t{0};
    auto n = s.next(out);
    if (!n) return fail(s.progress.failure(std::move(n.error())));
    if (*n == 0) {
        s.finished = true;
        return s.progress.finish(Result<std::size_t>(std::size_t{0}));
    }
    if (!s.progress.bytes(*n)) return fail(cancelled_error());
    return n;
}

Result<Reader> open_member(const Path& archive, std::string_view name, const ReadOptions& options) {
    auto set = open_set(archive);
    if (!set) return fail(std::move(set.error()));
    auto state = open_state(*set ? (*set)->path() : archive, name, options);
    if (!state) return fail(std::move(state.error()));
    (*state)->set = std::move(*set);
    return Reader(std::move(*state));
}

Result<std::vector<std::uint8_t>> read_member(const Path& archive, std::string_view name, std::uint64_t max_size,
                                              const ReadOptions& options) {
    std::vector<std::uint8_t> out;
    auto format = detect(archive);
    if (format && *format == Format::Rar) {
        // Straight from the engine into memory.
        ProgressTracker progress(options.progress);
        Entry entry;
        CappedBuffer keep(out, max_size);
        auto ok = read_rar_member(archive, name, options.password, entry, keep, progress);
        if (!ok) return fail(keep.over ? std::move(*keep.over) : progress.failure(std::move(ok.error())));
        return progress.finish(Result<std::vector<std::uint8_t>>(std::move(out)));
    }
    auto reader = open_member(archive, name, options);
    if (!reader) return fail(std::move(reader.error()));
    const std::uint64_t stated = reader->entry().size;
    if (stated > max_size) return fail(over_limit(stated, max_size));
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated, 64u << 20)));
    constexpr std::size_t kPiece = 64 * 1024;
    for (;;) {
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(max_size - out.size(), kPiece));
        // One byte more than the room left shows whether the data goes past the limit.
        std::size_t ask = room + 1;
        std::size_t at = out.size();
        out.resize(at + ask);
        auto n = reader->read(std::span(out).subspan(at, ask));
        if (!n) return fail(std::move(n.error()));
        out.resize(at + *n);
        if (*n == 0) break;
        if (out.size() > max_size) return fail(over_limit(out.size(), max_size));
    }
    out.shrink_to_fit();
    return out;
}

}  // namespace kestravon
