// The few facts the RAR engine reads from the archive's own headers: which RAR version, whether
// the file is a volume of a set, whether its headers are encrypted, whether a volume is the last
// one, how the next volume is named, and whether a RAR 5 member is encrypted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "io/io.hpp"

namespace kestravon::rar {

struct ArchiveInfo {
    int version = 0;              // 4 (RAR 1.5 to 4.x) or 5
    std::uint64_t start = 0;      // offset of the signature (after a self-extracting stub)
    bool volume = false;          // the file is one volume of a set
    bool encrypted_headers = false;
    bool main_header_ok = false;  // the header after the signature is there and intact
};

// Reads the signature and the main (or encryption) header. Absent: not a RAR archive.
io::IoResult<std::optional<ArchiveInfo>> read_info(io::File& file);

// Whether the volume in `file` says another volume follows it, from its end-of-archive header.
// Absent when the file does not end with a readable end-of-archive header.
std::optional<bool> has_next_volume(io::File& file, int version);

// Whether the RAR 5 blocks from `start` on in `file` lead, header by intact header, to an
// end-of-archive header (whatever follows it: padding, another archive, any bytes).
bool reaches_end_header5(io::File& file, std::uint64_t start);

// Whether the headers of the volume in `file` from `start` on pass their checksums, block by
// block up to its end header or its end (RAR 4: the file and service headers). Encrypted
// headers are not looked at; a volume cut short is left to the reader to report.
bool headers_intact(io::File& file, int version, std::uint64_t start);
// False when the file's RAR 5 main archive header passes its checksum but an extra record in
// it runs past its record or the header: the UnRAR library reads such fields past their end
// while it opens the archive, before any other check can be made.
bool main_extra_sound(io::File& file);

// The name of the volume after `path`: name.partN.rar counts up keeping N's width; name.rar is
// followed by name.r00, and name.rNN by name.rNN+1. Absent when the name follows neither scheme.
std::optional<Path> next_volume_name(const Path& path);

// What the engine reads itself from a member's file header.
struct MemberFacts {
    bool encrypted = false;
    // The CRC32 of a stored member's data when its header holds one and the data is whole
    // in this volume; the decoder checks compressed data itself but not stored data.
    std::optional<std::uint32_t> stored_crc;
};

// Reads blocks from `pos` on in `file` (a volume of `size` bytes) up to the first header of a
// member (a file header that does not continue one from the previous volume).
enum class Walk { Found, Unknown, EndOfVolume };
Walk member_facts(io::File& file, int version, std::uint64_t pos, std::uint64_t size, MemberFacts& facts);

}  // namespace kestravon::rar
