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
// `threads`: above 1 the decompressing is done on a worker thread of its own, ahead of the
// reader (the same bytes and failures), and a decoder that can use several workers uses that many.
// `content_checks`: false skips the checks of the content that cost as much as a copy of it
// (Zstandard's checksums) for a reader that never gets to them, a listing; every other fault
// of the data still fails.
Result<std::unique_ptr<io::Reader>> decoder(const Path& path, Format format, codec::StreamEndSwitch end = {},
                                            unsigned threads = 1, bool content_checks = true);
// Whether the decompressed stream starts with a ustar header.
bool inner_is_tar(const Path& path, Format single_stream);

// Standard input as an archive. While a StdinSession is open, detect() and decoder() read
// descriptor 0 when they are given stdin_token(): every opening starts from the first byte
// again, from a copy of what the openings before it read (detection and the TAR probe read a
// few KiB), and goes on from the descriptor past it, so that a pipe is read once, as its
// bytes arrive. Only the first kStdinReplayLimit bytes are kept: an opening after more was
// read fails. Other openings of the token (a ZIP's, a 7z's) fail; those formats are spooled.
inline constexpr std::size_t kStdinReplayLimit = 1 << 20;
const Path& stdin_token();
class StdinSession {
public:
    StdinSession();
    ~StdinSession();
    StdinSession(const StdinSession&) = delete;
    StdinSession& operator=(const StdinSession&) = delete;
    // The whole of standard input from its first byte, as one reader (once).
    std::unique_ptr<io::Reader> whole();
};

inline bool is_tar_family(Format f) { return f >= Format::Tar && f <= Format::TarZst; }
inline bool is_single_stream(Format f) { return f >= Format::Gz && f <= Format::Zst; }
// A compressed TAR archive or a single compressed stream: decoder() decompresses it.
inline bool is_compressed_stream(Format f) { return (is_tar_family(f) && f != Format::Tar) || is_single_stream(f); }

// The 16-byte magic that opens every lock file.
inline constexpr char kLockMagic[] = "KESTRAVON-LOCK1\n";
inline constexpr std::size_t kLockHeaderSize = 16;

}  // namespace kestravon
