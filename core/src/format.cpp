/*
 * Recognises an archive format from a file name's suffix and gives the extension and display name
 * of a format. from_name walks a suffix table from top to bottom, while the reverse lookups index
 * plain arrays with the enum's integer value, so those arrays must follow the enum's order.
 */
#include <array>
#include <utility>

#include "kestravon/kestravon.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace {

// The first match wins, so a compound suffix has to stand before its own tail: "a.tar.gz" ends in
// both ".tar.gz" and ".gz", and the order makes it TarGz.
constexpr std::array<std::pair<std::string_view, Format>, 20> kSuffixes{{
    {".tar.gz", Format::TarGz},   {".tgz", Format::TarGz},      {".tar.xz", Format::TarXz},
    {".txz", Format::TarXz},      {".tar.bz2", Format::TarBz2}, {".tbz2", Format::TarBz2},
    {".tbz", Format::TarBz2},     {".tar.zst", Format::TarZst}, {".tar.zstd", Format::TarZst},
    {".tzst", Format::TarZst},    {".zip", Format::Zip},        {".7z", Format::SevenZip},
    {".rar", Format::Rar},        {".tar", Format::Tar},        {".gz", Format::Gz},
    {".xz", Format::Xz},          {".bz2", Format::Bz2},        {".zst", Format::Zst},
    {".zstd", Format::Zst},       {".klock", Format::Lock},
}};

constexpr const char* kExtensions[] = {"zip", "7z",      "rar", "tar", "tar.gz", "tar.xz", "tar.bz2",
                                       "tar.zst", "gz", "xz",  "bz2", "zst",    "klock"};
// Null for the zip, 7z and klock positions, so a caller of display_name must be ready for a null
// pointer.
constexpr const char* kDisplayNames[] = {nullptr,  nullptr, "RAR",   "TAR",      "TAR.GZ", "TAR.XZ",  "TAR.BZ2",
                                         "TAR.ZST", "GZIP",  "XZ",    "BZIP2",    "Zstandard", nullptr};

}  // namespace

std::optional<Format> from_name(std::string_view name) {
    std::string lower = text::to_lower(name);
    std::string_view l = lower;
    for (const auto& [suffix, format] : kSuffixes)
        if (l.size() >= suffix.size() && l.substr(l.size() - suffix.size()) == suffix) return format;
    return std::nullopt;
}

const char* extension(Format f) noexcept { return kExtensions[static_cast<int>(f)]; }
const char* display_name(Format f) noexcept { return kDisplayNames[static_cast<int>(f)]; }

}  // namespace kestravon
