// A decoded stream read ahead on a worker thread: the worker decodes into a small ring of
// buffers while the caller reads the ones already filled, so that decoding overlaps whatever
// the caller does with the bytes (parsing a TAR archive, writing its files).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "codec/codec.hpp"
#include "io/io.hpp"

namespace kestravon::codec {

// The ring's default shape: four buffers of 1 MiB.
inline constexpr std::size_t kAheadBuffers = 4;
inline constexpr std::size_t kAheadBufferSize = std::size_t{1} << 20;

// Opens the decoder that is to be read ahead, handing it the switch it is to test (null when
// the stream is to go on to its last byte).
using OpenDecoder = std::function<io::IoResult<std::unique_ptr<io::Reader>>(StreamEndSwitch)>;

// The stream that `open` (called at once, on the calling thread) decodes, read ahead. The
// caller reads the same bytes as from the decoder itself, and its failures at the same
// places: every byte decoded before a failure first, the failure then (again on every later
// read); an exception the decoder throws comes out of the read that reaches it. `end` works
// as on the decoder: once set, the stream ends with the member it is in, and whatever the
// worker decoded past that member, a failure included, is never seen.
//
// The worker starts with the first read. Dropping the reader stops it and waits for it: at
// once if it waits for room in the ring, else after the decoder's current call (which
// decodes at most a quarter of a buffer). Memory: the ring and the decoder, whatever the
// stream's length.
io::IoResult<std::unique_ptr<io::Reader>> read_ahead(const OpenDecoder& open, StreamEndSwitch end,
                                                     std::size_t buffers = kAheadBuffers,
                                                     std::size_t buffer_size = kAheadBufferSize);
// Any stream read ahead the same way.
std::unique_ptr<io::Reader> read_ahead(std::unique_ptr<io::Reader> in, std::size_t buffers = kAheadBuffers,
                                       std::size_t buffer_size = kAheadBufferSize);

}  // namespace kestravon::codec
