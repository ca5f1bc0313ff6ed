// Detection internals: the stream decoders per format and the TAR probe.
#pragma once

#include <memory>

#include "codec/codec.hpp"
#include "io/io.hpp"

namespace kestravon {

// detect() of the archive opened at `path` whose own name is `name` (the two differ where the
// archive is reached through a descriptor).
Result<Format> detect(const Path& path, const Path& name);

// Opens `path` as a byte stream: decompressing for the TAR family and single streams,
// the buffered file itself for the others. The reader of a compressed TAR archive sets `end`
// once the archive's end blocks have been read: what follows the compressed member they are
// in is then not part of the archive, and no error.
Result<std::unique_ptr<io::Reader>> decoder(const Path& path, Format format, codec::StreamEndSwitch end = {});
// Whether the decompressed stream starts with a ustar header.
bool inner_is_tar(const Path& path, Format single_stream);

inline bool is_tar_family(Format f) { return f >= Format::Tar && f <= Format::TarZst; }
inline bool is_single_stream(Format f) { return f >= Format::Gz && f <= Format::Zst; }

// The 16-byte magic that opens every lock file.
inline constexpr char kLockMagic[] = "KESTRAVON-LOCK1\n";
inline constexpr std::size_t kLockHeaderSize = 16;

}  // namespace kestravon
