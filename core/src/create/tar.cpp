// Writing the TAR family and single compressed streams.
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

io::IoResult<void> write_tar_items(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                                   ProgressTracker& progress) {
    auto file = io::File::create(temp);
    if (!file) return tl::unexpected(file.error());
    io::BufferedWriter buffered(std::make_unique<io::File>(std::move(*file)), kBufferSize);
    auto enc = encoder_for(options.format, buffered, options, worker_count(options.threads));
    if (!enc) return tl::unexpected(enc.error());
    io::Writer& sink = *enc ? static_cast<io::Writer&>(**enc) : buffered;

    tar::Writer writer(sink);
    if (progress.active()) writer.on_data = [&](std::size_t n) { return progress.bytes(n); };
    for (const auto& item : items) {
        if (!progress.member(item.name)) return io::io_fail(cancelled_io_error());
        auto ok = item.is_dir ? writer.append_dir(item.name, item.path) : writer.append_path(item.path, item.name);
        if (!ok) return ok;
    }
    if (auto ok = writer.finish(); !ok) return ok;
    if (*enc)
        if (auto ok = (*enc)->finish(); !ok) return ok;
    return buffered.flush();
}

io::IoResult<void> write_one_stream(const Path& input, const Path& temp, const CreateOptions& options,
                                    ProgressTracker& progress) {
    auto opened = io::File::open_read(input);
    if (!opened) return tl::unexpected(opened.error());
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

Result<void> write_tar(const std::vector<Item>& items, const Path& temp, const CreateOptions& options,
                       ProgressTracker& progress) {
    if (auto ok = write_tar_items(items, temp, options, progress); !ok) return fail(Error::io(ok.error()));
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
