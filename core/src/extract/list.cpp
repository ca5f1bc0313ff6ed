// Listing: format dispatch, the TAR family and single streams.
#include "extract/extract.hpp"
#include "format.hpp"
#include "tar/tar.hpp"

namespace kestravon {

namespace {
constexpr std::size_t kListBuffer = 128 * 1024;
}  // namespace

Result<void> list_tar(const Path& path, Format format, EntrySink& sink) {
    auto stream = decoder(path, format);
    if (!stream) return fail(stream.error());
    // The TAR reader asks for one 512-byte header at a time and skips small members in
    // small reads; a large buffer lets the decompressor work in long runs instead.
    io::BufferedReader buffered(std::move(*stream), kListBuffer);
    tar::Reader reader(buffered);
    for (;;) {
        tar::Header h;
        auto more = reader.next(h);
        if (!more) return fail(Error::io(more.error()));
        if (!*more) return {};
        DecodedName name = decode_name(h.path);
        Entry e;
        e.name = std::move(name.text);
        // The real size: a PAX size record when there is one, else the header's field.
        e.size = h.size;
        e.is_dir = h.is_dir();
        e.legacy_name = name.legacy;
        e.mtime = FileTime{h.mtime, h.mtime_ns};
        e.mode = h.mode;
        if (h.type == tar::kTypeSymlink || h.type == tar::kTypeHardLink) {
            e.link = h.type == tar::kTypeSymlink ? LinkKind::Symbolic : LinkKind::Hard;
            e.link_target = decode_name(h.linkpath).text;
        }
        sink.entry(std::move(e));
    }
}

Result<std::vector<Entry>> list_tar(const Path& path, Format format) {
    CollectingSink sink;
    if (auto ok = list_tar(path, format, sink); !ok) return fail(std::move(ok.error()));
    return std::move(sink.entries);
}

Result<void> list_into(const Path& archive, const std::optional<std::string>& password, EntrySink& sink) {
    auto format = detect(archive);
    if (!format) return fail(format.error());
    switch (*format) {
    case Format::Zip:
        return list_zip(archive, sink);
    case Format::SevenZip: {
        auto f = io::File::open_read(archive);
        if (!f) return fail(Error::io(f.error()));
        return list_7z(std::make_unique<io::File>(std::move(*f)), password, sink);
    }
    case Format::Rar: {
        auto entries = list_rar(archive, password);
        if (!entries) return fail(std::move(entries.error()));
        for (auto& e : *entries) sink.entry(std::move(e));
        return {};
    }
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
    case Format::TarZst:
        return list_tar(archive, *format, sink);
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
    case Format::Zst: {
        Entry e;
        e.name = single_stream_name(archive);
        sink.entry(std::move(e));
        return {};
    }
    case Format::Lock: {
        auto f = io::File::open_read(archive);
        if (!f) return fail(Error::io(f.error()));
        if (auto pos = f->seek(static_cast<std::int64_t>(kLockHeaderSize), io::Whence::Set); !pos)
            return fail(Error::io(pos.error()));
        if (!password) return fail(Error::password_required());
        return list_7z(std::make_unique<io::OffsetReader>(kLockHeaderSize, std::move(*f)), password, sink);
    }
    }
    return fail(Error::unknown_format());
}

Result<std::vector<Entry>> list(const Path& archive, const std::optional<std::string>& password) {
    CollectingSink sink;
    if (auto ok = list_into(archive, password, sink); !ok) return fail(std::move(ok.error()));
    return std::move(sink.entries);
}

}  // namespace kestravon
