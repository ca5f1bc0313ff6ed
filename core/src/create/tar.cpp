// Writing the TAR family and single compressed streams.
#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "codec/codec.hpp"
#include "create/create.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "tar/tar.hpp"
#include "threads.hpp"

namespace kestravon {

namespace {

constexpr std::size_t kBufferSize = 8192;

// The stream encoder of a compressed format, at the options' level, on `threads` threads;
// null for plain TAR.
io::IoResult<std::unique_ptr<codec::Encoder>> encoder_for(Format f, io::Writer& out, const CreateOptions& options,
                                                          unsigned threads) {
    std::unique_ptr<codec::Encoder> enc;
    switch (f) {
    case Format::TarGz:
    case Format::Gz:
        enc = codec::threaded_gzip_encoder(out, codec_level(options), threads);
        break;
    case Format::TarXz:
    case Format::Xz:
        enc = codec::threaded_xz_encoder(out, codec_level(options), threads);
        break;
    case Format::TarBz2:
    case Format::Bz2:
        enc = codec::threaded_bzip2_encoder(out, codec_level(options), threads);
        break;
    case Format::TarZst:
    case Format::Zst:
        enc = codec::threaded_zstd_encoder(out, zstd_codec_level(options), threads);
        break;
    default:
        return enc;
    }
    if (!enc) return io::io_fail(IoError::msg("the stream encoder could not be set up"));
    return enc;
}

tar::Header header_from(const fs::Status& st, const std::string& name, char type) {
    tar::Header h;
    h.path = name;
    h.type = type;
    h.mode = st.mode & 07777;
    h.uid = st.uid;
    h.gid = st.gid;
    h.mtime = st.mtime;
    return h;
}

// An input file's data, exactly `size` bytes of it; its failures name the file.
class InputData final : public io::Reader {
public:
    InputData(io::Reader& in, std::string_view name, std::uint64_t size) : in_(in), name_(name), left_(size) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        if (left_ == 0) return 0;
        auto n = in_.read(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_))));
        if (!n) return io::io_fail(about(std::move(n.error()), name_));
        if (*n == 0) return io::io_fail(about(IoError::msg("file shrank while it was being archived"), name_));
        left_ -= *n;
        return n;
    }

private:
    io::Reader& in_;
    std::string_view name_;
    std::uint64_t left_;
};

io::IoResult<void> append_entry(tar::Writer& writer, Walk& walk, std::size_t i, std::optional<Error>& failure) {
    const Walk::Entry& item = walk.entries[i];
    if (item.is_dir()) return writer.append(header_from(item.status, item.name, tar::kTypeDir), nullptr);
    if (item.kind == fs::Kind::Symlink) {
        auto h = header_from(item.status, item.name, tar::kTypeSymlink);
        h.linkpath = item.target;
        return writer.append(h, nullptr);
    }
    if (item.input_is_link) {
        // An input given as a link to a file is stored as that link.
        const Path& input = walk.inputs[item.input];
        auto st = fs::stat(input, false);
        if (!st) return io::io_fail(about(std::move(st.error()), item.name));
        if (st->kind == fs::Kind::Symlink) {
            auto target = fs::read_link_at(AT_FDCWD, input.native());
            if (!target) return io::io_fail(about(std::move(target.error()), item.name));
            auto h = header_from(*st, item.name, tar::kTypeSymlink);
            h.linkpath = std::move(*target);
            return writer.append(h, nullptr);
        }
    }
    auto file = walk.open(i);
    if (!file) {
        failure = std::move(file.error());
        return io::io_fail(IoError::msg("input failed"));
    }
    auto st = fs::stat(*file);
    if (!st) return io::io_fail(about(std::move(st.error()), item.name));
    auto h = header_from(*st, item.name, tar::kTypeFile);
    h.size = st->size;
    InputData data(*file, item.name, st->size);
    return writer.append(h, &data);
}

io::IoResult<void> write_tar_items(Walk& walk, const Path& temp, const CreateOptions& options,
                                   ProgressTracker& progress, std::optional<Error>& failure) {
    auto file = io::File::create(temp);
    if (!file) return tl::unexpected(file.error());
    io::BufferedWriter buffered(std::make_unique<io::File>(std::move(*file)), kBufferSize);
    auto enc = encoder_for(options.format, buffered, options, worker_count(options.threads));
    if (!enc) return tl::unexpected(enc.error());
    io::Writer& sink = *enc ? static_cast<io::Writer&>(**enc) : buffered;

    tar::Writer writer(sink);
    if (progress.active()) writer.on_data = [&](std::size_t n) { return progress.bytes(n); };
    for (std::size_t i = 0; i < walk.entries.size(); ++i) {
        if (!progress.member(walk.entries[i].name)) return io::io_fail(cancelled_io_error());
        if (auto ok = append_entry(writer, walk, i, failure); !ok) return ok;
    }
    if (auto ok = writer.finish(); !ok) return ok;
    if (*enc)
        if (auto ok = (*enc)->finish(); !ok) return ok;
    return buffered.flush();
}

io::IoResult<void> write_one_stream(const Path& input, const Path& temp, const CreateOptions& options,
                                    ProgressTracker& progress) {
    auto opened = io::File::open_read(input);
    if (!opened) return io::io_fail(about(std::move(opened.error()), input.filename().native()));
    if (!progress.member(input.filename().string())) return io::io_fail(cancelled_io_error());
    ProgressReader in(*opened, progress);
    auto file = io::File::create(temp);
    if (!file) return tl::unexpected(file.error());
    io::BufferedWriter buffered(std::make_unique<io::File>(std::move(*file)), kBufferSize);
    auto enc = encoder_for(options.format, buffered, options, worker_count(options.threads));
    if (!enc) return tl::unexpected(enc.error());
    if (!*enc) return io::io_fail(IoError::msg("not a single-stream format"));
    if (auto n = io::copy(in, **enc, kBufferSize); !n) return tl::unexpected(n.error());
    if (auto ok = (*enc)->finish(); !ok) return ok;
    return buffered.flush();
}

}  // namespace

Result<void> write_tar(Walk& walk, const Path& temp, const CreateOptions& options, ProgressTracker& progress) {
    std::optional<Error> failure;  // an input's own failure, already an Error
    if (auto ok = write_tar_items(walk, temp, options, progress, failure); !ok)
        return fail(failure ? std::move(*failure) : Error::io(ok.error()));
    return {};
}

Result<void> write_stream(const std::vector<Path>& inputs, const Path& temp, const CreateOptions& options,
                          ProgressTracker& progress) {
    static constexpr const char* kOneFile = "this format holds one file only; use TAR.GZ/ZIP/7z for folders";
    if (inputs.size() != 1) return fail(Error::other(kOneFile));
    auto st = fs::stat(inputs[0], true);
    if (!st || st->kind != fs::Kind::File) return fail(Error::other(kOneFile));
    if (auto ok = write_one_stream(inputs[0], temp, options, progress); !ok) return fail(Error::io(ok.error()));
    return {};
}

}  // namespace kestravon
