// Placeholder until the stream codecs land.
#include "codec/codec.hpp"

namespace kestravon::codec {
// Decoders pass ownership of the given reader straight back, so its bytes arrive unchanged;
// encoders produce no object at all.
std::unique_ptr<io::Reader> gzip_decoder(std::unique_ptr<io::Reader> in) { return in; }
std::unique_ptr<io::Reader> deflate_decoder(std::unique_ptr<io::Reader> in) { return in; }
std::unique_ptr<io::Reader> xz_decoder(std::unique_ptr<io::Reader> in) { return in; }
std::unique_ptr<io::Reader> bzip2_decoder(std::unique_ptr<io::Reader> in) { return in; }
// The reader is moved into a successful IoResult, so even a null one comes back as a value, not an
// error.
io::IoResult<std::unique_ptr<io::Reader>> zstd_decoder(std::unique_ptr<io::Reader> in) { return in; }
// Null for every level, with nothing written to the Writer, so callers must test the pointer
// before use.
std::unique_ptr<Encoder> gzip_encoder(io::Writer&, int) { return nullptr; }
std::unique_ptr<Encoder> deflate_encoder(io::Writer&, int) { return nullptr; }
std::unique_ptr<Encoder> xz_encoder(io::Writer&, int) { return nullptr; }
std::unique_ptr<Encoder> bzip2_encoder(io::Writer&, int) { return nullptr; }
std::unique_ptr<Encoder> zstd_encoder(io::Writer&, int) { return nullptr; }
}  // namespace kestravon::codec
