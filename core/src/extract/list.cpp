// Listing: format dispatch, the TAR family and single streams.
#include "extract/extract.hpp"
#include "format.hpp"
#include "tar/tar.hpp"

namespace kestravon {

Result<std::vector<Entry>> list_tar(const Path& path, Format format) {
    auto stream = decoder(path, format);
    if (!stream) return fail(stream.error());
    tar::Reader reader(**stream);
    std::vector<Entry> entries;
    for (;;) {
        tar::Header h;
        auto more = reader.next(h);
        if (!more) return fail(Error::io(more.error()));
        if (!*more) return entries;
        DecodedName name = decode_name(h.path);
        Entry e;
        e.name = std::move(name.text);
        // The real size: a PAX size record when there is one, else the header's field.
        e.size = h.size;
        e.is_dir = h.is_dir();
        e.legacy_name = name.legacy;
        entries.push_back(std::move(e));
    }
}

Result<std::vector<Entry>> list(const Path& archive, const std::optional<std::string>& password) {
    auto format = detect(archive);
    if (!format) return fail(format.error());
    switch (*format) {
    case Format::Zip:
        return list_zip(archive);
    case Format::SevenZip: {
        auto f = io::File::open_read(archive);
        if (!f) return fail(Error::io(f.error()));
        return list_7z(std::make_unique<io::File>(std::move(*f)), password);
    }
    case Format::Rar:
        return list_rar(archive, password);
    case Format::Tar:
    case Format::TarGz:
    case Format::TarXz:
    case Format::TarBz2:
    case Format::TarZst:
        return list_tar(archive, *format);
    case Format::Gz:
    case Format::Xz:
    case Format::Bz2:
    case Format::Zst: {
        Entry e;
        e.name = single_stream_name(archive);
        return std::vector<Entry>{std::move(e)};
    }
    case Format::Lock: {
        auto f = io::File::open_read(archive);
        if (!f) return fail(Error::io(f.error()));
        if (auto pos = f->seek(static_cast<std::int64_t>(kLockHeaderSize), io::Whence::Set); !pos)
            return fail(Error::io(pos.error()));
        if (!password) return fail(Error::password_required());
        return list_7z(std::make_unique<io::OffsetReader>(kLockHeaderSize, std::move(*f)), password);
    }
    }
    return fail(Error::unknown_format());
}

}  // namespace kestravon
