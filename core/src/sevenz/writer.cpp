/*
 * Writes a 7z archive front to back: room is left for the signature header, each file with data
 * becomes one LZMA2 block (AES on top when a password is set), and the header describing them goes
 * at the end. start() must come first and finish() last. Between them push(), push_packed() and
 * push_chunked() add a Member, plus a Block if there is data, so the n-th member with a stream
 * belongs to the n-th block. pos_ tracks where the next bytes land, and the offsets in the headers
 * are worked out from it. finish() seeks back to fill in the start.
 */
#include "sevenz/writer.hpp"

#include <cstring>

#include "codec/parallel.hpp"
#include "fs/fs.hpp"
#include "sevenz/reader.hpp"
#include "text/text.hpp"

namespace kestravon::sevenz {

// The mode goes in the high 16 bits and Windows-style flags in the low ones. A regular file of
// mode 0100644 (0x81A4) gives 0x81A48020. With 0100444 no write bit is left for anyone, so the
// read-only bit is added and the result is 0x81248021.
std::uint32_t unix_attributes(std::uint32_t mode, bool is_dir) {
    std::uint32_t a = 0x8000u | ((mode & 0xFFFFu) << 16) | 0x20u;
    if (is_dir) a |= 0x10u;
    if ((mode & 0222u) == 0) a |= 0x01u;
    return a;
}

// Counts in 100 ns ticks, dropping the remainder: 1 s and 250 ns is 10000002 ticks after the Unix
// epoch. The sum is signed so that times before 1970 work, with nanos still counting forward: -1 s
// and 500000000 ns is 5000000 ticks before it.
std::uint64_t filetime(std::int64_t seconds, std::uint32_t nanos) {
    std::int64_t ticks = seconds * 10000000 + static_cast<std::int64_t>(nanos / 100);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(kFiletimeUnixEpoch) + ticks);
}

namespace {

// Writes the variable-length integer of the 7z header. For 300 one extra byte is needed (300 is at
// least 2^7 but below 2^14), so the first byte is 0x80 with the high part 1 added, 0x81, followed
// by the low byte 0x2C.
void put_number(std::vector<std::uint8_t>& o, std::uint64_t v) {
    // Smallest form: n extra bytes after a first byte with n leading ones.
    int n = 0;
    while (n < 8 && v >= (std::uint64_t(1) << (7 * (n + 1)))) ++n;
    // Handled apart because the first byte has no room for value bits here, and the shift by 8 * n
    // below would be by 64, which is undefined for a 64-bit value.
    if (n == 8) {
        o.push_back(0xFF);
        for (int i = 0; i < 8; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return;
    }
    // The cast keeps the low byte, which leaves n ones at the top: n = 2 gives 0xFF00 >> 2 =
    // 0x3FC0, so 0xC0. The loop above ensures that the high part of v fits in the bits below them.
    std::uint8_t first = static_cast<std::uint8_t>(0xFF00u >> n);
    first = static_cast<std::uint8_t>(first | (v >> (8 * n)));
    o.push_back(first);
    for (int i = 0; i < n; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u32(std::vector<std::uint8_t>& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& o, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The first element goes in the top bit, and the last byte is padded with zeros: {1, 0, 1} gives
// 0xA0. An empty vector writes nothing.
void put_bits(std::vector<std::uint8_t>& o, const std::vector<bool>& bits) {
    std::uint8_t b = 0, mask = 0x80;
    for (bool x : bits) {
        if (x) b |= mask;
        mask >>= 1;
        if (mask == 0) {
            o.push_back(b);
            b = 0;
            mask = 0x80;
        }
    }
    if (mask != 0x80) o.push_back(b);
}

// Passes writes through and counts the bytes of those that succeeded. One placed before the cipher
// and one after it give the two sizes a block has to record.
class Counter final : public io::Writer {
public:
    explicit Counter(io::Writer& w) : w_(w) {}
    io::IoResult<void> write(std::span<const std::uint8_t> d) override {
        auto ok = w_.write(d);
        if (ok) n += d.size();
        return ok;
    }
    std::uint64_t n = 0;

private:
    io::Writer& w_;
};

// Compresses `in` into `out` through the archive's one encoder.
SzResult<void> feed(codec::Lzma2Encoder& enc, std::span<const std::uint8_t> in, io::Writer& out, bool finish) {
    auto ok = enc.feed(in, out, finish);
    if (ok) return {};
    if (ok.error().encoder) return sz_stream("LZMA2 encoder failed");
    return sz_stream("write failed: " + ok.error().io.text());
}

}  // namespace

Writer::Writer(io::Writer& out, WriterOptions o) : out_(out), opt_(std::move(o)) {}
Writer::~Writer() = default;


// The output must be seekable: the signature header holds the place, size and CRC of the final
// header, which are known only in finish(), so its space is skipped here.
SzResult<std::unique_ptr<Writer>> Writer::start(io::Writer& out, WriterOptions options) {
    std::unique_ptr<Writer> w(new Writer(out, std::move(options)));
    if (auto s = out.seek(static_cast<std::int64_t>(kSignatureHeaderSize), io::Whence::Set); !s)
        return sz_stream("cannot seek in the output: " + s.error().text());
    if (w->opt_.password) {
        // The salt must be drawn before the key is derived from it. Both then serve the whole
        // archive, so the derivation is paid for once, and blocks differ by their IV.
        if (auto ok = fs::random_bytes(w->salt_); !ok) return sz_stream("no random bytes for the salt: " + ok.error().text());
        w->key_ = derive_key(*w->opt_.password, w->opt_.cycles_power, w->salt_);
    } else {
        w->opt_.encrypt_header = false;
    }
    return w;
}

// Called once for each block written under the password, the header's own block included, since
// they share one key.
SzResult<std::array<std::uint8_t, 16>> Writer::fresh_iv() {
    std::array<std::uint8_t, 16> iv{};
    if (auto ok = fs::random_bytes(iv); !ok) return sz_stream("no random bytes for the IV: " + ok.error().text());
    return iv;
}

SzResult<void> Writer::write_raw(std::span<const std::uint8_t> data) {
    if (auto ok = out_.write(data); !ok) return sz_stream("write failed: " + ok.error().text());
    pos_ += data.size();
    return {};
}

// Streams the data in 64 KiB pieces through a chain: encoder, lz counter, AES if there is a
// password, packed counter, output. A directory, or an entry with null or empty data, is recorded
// as a member without a block.
SzResult<void> Writer::push(const WriteEntry& entry, io::Reader* data, std::optional<std::uint64_t> size_hint) {
    Member m{entry, false};
    if (entry.is_dir || !data) {
        members_.push_back(std::move(m));
        return {};
    }
    std::vector<std::uint8_t> buf(64 * 1024);
    // Filled as far as the data goes, not by a single read, because a short result is taken below
    // as proof that the data has ended.
    auto first = io::read_full(*data, buf);
    if (!first) return sz_stream("cannot read " + entry.name + ": " + first.error().text());
    if (*first == 0) {  // an empty file has no block
        members_.push_back(std::move(m));
        return {};
    }
    Block b;
    if (opt_.password) {
        auto iv = fresh_iv();
        if (!iv) return tl::unexpected(iv.error());
        b.iv = *iv;
    }
    Counter packed(out_);
    std::unique_ptr<AesEncoder> aes;
    if (opt_.password) aes = std::make_unique<AesEncoder>(packed, key_, b.iv);
    // lz counts what leaves the encoder and packed what reaches the output. Without a password the
    // two are the same.
    Counter lz(aes ? static_cast<io::Writer&>(*aes) : static_cast<io::Writer&>(packed));
    // The encoder is kept for later entries and for the header; init() sets it up anew for each
    // use.
    if (!enc_) enc_ = std::make_unique<codec::Lzma2Encoder>();
    codec::Lzma2Encoder& enc = *enc_;
    // A first read that did not fill the buffer holds all of the data.
    std::optional<std::uint64_t> expected = size_hint;
    if (*first < buf.size()) expected = *first;
    else if (expected && *expected < *first) expected.reset();  // the hint is stale: no cut
    // init() also sets b.dict, which folder_record() later writes as the block's dictionary
    // property.
    if (!enc.init(opt_.level, expected, b.dict, std::span<const std::uint8_t>(buf.data(), *first)))
        return sz_stream("LZMA2 encoder cannot start");
    std::size_t n = *first;
    for (;;) {
        auto chunk = std::span<const std::uint8_t>(buf.data(), n);
        // The CRC and the unpacked size are taken over the plain data, as that is what a reader
        // checks after decoding.
        b.crc = crc32_update(b.crc, chunk);
        b.unpack += n;
        if (auto ok = feed(enc, chunk, lz, false); !ok) return ok;
        auto r = data->read(buf);
        if (!r) return sz_stream("cannot read " + entry.name + ": " + r.error().text());
        n = *r;
        if (n == 0) break;
    }
    // The encoder has to be finished before the cipher, since this call can still send bytes into
    // it.
    if (auto ok = feed(enc, {}, lz, true); !ok) return ok;
    if (aes) {
        if (auto ok = aes->finish(); !ok) return sz_stream("write failed: " + ok.error().text());
    }
    b.lzma = lz.n;
    b.packed = packed.n;
    pos_ += packed.n;
    // The block and its member are added together, once the data is written, which keeps their
    // order in step. The header has no other link between a file and its block.
    blocks_.push_back(b);
    m.has_stream = true;
    members_.push_back(std::move(m));
    return {};
}

// Compresses data held in memory without touching a Writer: it uses its own encoder and a memory
// buffer, and leaves encryption to push_packed(). Empty data returns a block with unpack 0, which
// push_packed() takes as a file without a block.
SzResult<PackedBlock> pack_block(std::span<const std::uint8_t> data, std::uint32_t level,
                                 std::optional<std::uint64_t> size_hint) {
    PackedBlock b;
    if (data.empty()) return b;
    // As push() sees the data: its first read of kFirstRead bytes decides the dictionary.
    constexpr std::size_t kFirstRead = 64 * 1024;
    std::optional<std::uint64_t> expected = size_hint;
    // The same choice as in push(): 1000 bytes of data give an expected size of 1000 whatever the
    // hint says, while 100000 bytes with a hint of 500 drop the hint.
    if (data.size() < kFirstRead) expected = data.size();
    else if (expected && *expected < kFirstRead) expected.reset();
    codec::Lzma2Encoder enc;
    if (!enc.init(level, expected, b.dict, data.first(std::min(data.size(), kFirstRead))))
        return sz_stream("LZMA2 encoder cannot start");
    io::VectorWriter out;
    b.crc = crc32_update(0, data);
    b.unpack = data.size();
    if (auto ok = feed(enc, data, out, false); !ok) return tl::unexpected(ok.error());
    if (auto ok = feed(enc, {}, out, true); !ok) return tl::unexpected(ok.error());
    b.lzma = std::move(out.data);
    return b;
}

// Appends a block that pack_block() has compressed, encrypting it on the way if there is a
// password. The size, CRC and dictionary are copied from the packed block and not checked against
// its bytes.
SzResult<void> Writer::push_packed(const WriteEntry& entry, const PackedBlock& packed_block) {
    Member m{entry, false};
    if (packed_block.unpack == 0) {  // an empty file has no block
        members_.push_back(std::move(m));
        return {};
    }
    Block b;
    if (opt_.password) {
        auto iv = fresh_iv();
        if (!iv) return tl::unexpected(iv.error());
        b.iv = *iv;
    }
    Counter packed(out_);
    std::unique_ptr<AesEncoder> aes;
    if (opt_.password) aes = std::make_unique<AesEncoder>(packed, key_, b.iv);
    io::Writer& sink = aes ? static_cast<io::Writer&>(*aes) : static_cast<io::Writer&>(packed);
    if (auto ok = sink.write(packed_block.lzma); !ok) return sz_stream("write failed: " + ok.error().text());
    if (aes) {
        if (auto ok = aes->finish(); !ok) return sz_stream("write failed: " + ok.error().text());
    }
    b.unpack = packed_block.unpack;
    b.crc = packed_block.crc;
    b.dict = packed_block.dict;
    b.lzma = packed_block.lzma.size();
    b.packed = packed.n;
    pos_ += packed.n;
    blocks_.push_back(b);
    m.has_stream = true;
    members_.push_back(std::move(m));
    return {};
}

// Cuts the data into chunks that are compressed independently by separate encoders, then joins the
// results into a single LZMA2 stream in one block. To a reader it is an ordinary block.
// Directories and null data go through push().
SzResult<void> Writer::push_chunked(const WriteEntry& entry, io::Reader* data, std::optional<std::uint64_t> size_hint,
                                    unsigned threads) {
    if (entry.is_dir || !data) return push(entry, data, size_hint);
    const std::uint32_t level = opt_.level;
    const std::uint32_t level_dict = codec::lzma2_encoder_dict(level, std::nullopt);
    const std::uint32_t preset_dict = codec::lzma_preset_dict(level);
    if (level_dict == 0 || preset_dict == 0) return sz_stream("LZMA2 encoder cannot start");
    // Chunks of three of the preset's dictionaries (the level's may be smaller); a file of less
    // than two such chunks in two halves, so that it too is compressed on two workers. The cut
    // depends on the file's size alone.
    std::size_t chunk_size = std::size_t{3} * preset_dict;
    // With a hint of 1000000, half is 500000, which rounds up to 8 grains of 64 KiB: chunks of
    // 524288 and 475712 bytes. Rounding up keeps such a file at two chunks. A wrong hint moves the
    // cuts but loses no data, since reading goes on until the data ends.
    if (size_hint && *size_hint < 2 * chunk_size) {
        constexpr std::uint64_t kGrain = 64 * 1024;
        std::uint64_t half = (*size_hint + 1) / 2;
        chunk_size = static_cast<std::size_t>(std::max<std::uint64_t>(kGrain, (half + kGrain - 1) / kGrain * kGrain));
    }
    Member m{entry, false};
    Block b;
    if (opt_.password) {
        auto iv = fresh_iv();
        if (!iv) return tl::unexpected(iv.error());
        b.iv = *iv;
    }
    Counter packed(out_);
    std::unique_ptr<AesEncoder> aes;
    if (opt_.password) aes = std::make_unique<AesEncoder>(packed, key_, b.iv);
    Counter lz(aes ? static_cast<io::Writer&>(*aes) : static_cast<io::Writer&>(packed));

    // What one job returns. ok stays false on any failure, and the caller's thread turns that into
    // an error.
    struct Chunk {
        std::vector<std::uint8_t> lzma;  // without the end marker
        bool ok = false;
    };
    // As many workers as their encoders and chunks fit (the stream stays the same).
    threads = codec::threads_within_memory(threads, codec::lzma2_encoder_memory(level, level_dict) + 2 * chunk_size);
    codec::OrderedJobs<Chunk> jobs(threads, threads);
    bool first_chunk = true;
    // Writes the next finished chunk to the block. The results have to come back in the order the
    // jobs were given, as their bytes are simply joined.
    auto take = [&]() -> SzResult<void> {
        Chunk c = jobs.take();
        if (!c.ok) return sz_stream("LZMA2 encoder failed");
        if (auto ok = lz.write(c.lzma); !ok) return sz_stream("write failed: " + ok.error().text());
        return {};
    };
    for (;;) {
        // A new buffer for each round, shared with the job, because the job may still be reading
        // it when this loop has moved on.
        auto chunk = std::make_shared<std::vector<std::uint8_t>>(chunk_size);
        auto n = io::read_full(*data, *chunk);
        if (!n) return sz_stream("cannot read " + entry.name + ": " + n.error().text());
        chunk->resize(*n);
        // Reached when the data is an exact multiple of the chunk size: the last full chunk did
        // not show the end, so one more read comes back empty.
        if (*n == 0 && !first_chunk) break;
        if (first_chunk) {
            if (*n == 0) {  // an empty file has no block
                members_.push_back(std::move(m));
                return {};
            }
            // The block's dictionary as push() chooses it; each chunk's fits in it.
            std::optional<std::uint64_t> expected = size_hint;
            if (*n < 64 * 1024) expected = *n;
            else if (expected && *expected < 64 * 1024) expected.reset();
            // A first chunk that is not full is the whole file, so its true size replaces the
            // hint.
            if (*n < chunk_size) expected = *n;
            // Fixed by the first chunk and left alone afterwards, because the folder record has
            // room for one dictionary for the whole stream.
            b.dict = codec::lzma2_encoder_dict(level, expected);
            first_chunk = false;
        }
        // Done here and not in the jobs, as the CRC runs on from one chunk to the next in file
        // order.
        b.crc = crc32_update(b.crc, *chunk);
        b.unpack += *n;
        // Makes room by writing out finished chunks first, which bounds how many are held in
        // memory.
        while (jobs.full())
            if (auto ok = take(); !ok) return ok;
        const std::uint32_t dict = b.dict;
        // Everything is captured by value and the encoder is the job's own, so jobs share neither
        // enc_ nor this function's locals.
        jobs.give([chunk, level, dict] {
            Chunk c;
            codec::Lzma2Encoder enc;
            std::uint32_t used = 0;
            // The chunk's dictionary: the block's, cut to the chunk.
            if (!enc.init(level, std::min<std::uint64_t>(chunk->size(), dict), used, *chunk) || used > dict) return c;
            io::VectorWriter out;
            if (!enc.feed(*chunk, out, false) || !enc.feed({}, out, true)) return c;
            // An LZMA2 stream ends with a zero control byte. Left in place, it would make a
            // decoder stop after this chunk and miss those that follow.
            if (out.data.empty() || out.data.back() != 0) return c;
            out.data.pop_back();  // the end marker: the next chunk follows
            c.lzma = std::move(out.data);
            c.ok = true;
            return c;
        });
        if (*n < chunk_size) break;
    }
    while (!jobs.empty())
        if (auto ok = take(); !ok) return ok;
    // One end marker closes the joined stream. It goes through lz so that it is counted and, with
    // a password, encrypted like the rest.
    const std::uint8_t end = 0;
    if (auto ok = lz.write(std::span(&end, 1)); !ok) return sz_stream("write failed: " + ok.error().text());
    if (aes) {
        if (auto ok = aes->finish(); !ok) return sz_stream("write failed: " + ok.error().text());
    }
    b.lzma = lz.n;
    b.packed = packed.n;
    pos_ += packed.n;
    blocks_.push_back(b);
    m.has_stream = true;
    members_.push_back(std::move(m));
    return {};
}

// Describes how a block is decoded. LZMA2 is coder 0 and AES coder 1, and code that lists the
// coders' unpack sizes must keep to that order.
std::vector<std::uint8_t> Writer::folder_record(const Block& b, bool encrypted) const {
    std::vector<std::uint8_t> o;
    const bool enc = encrypted;
    put_number(o, enc ? 2 : 1);
    // LZMA2: its output is the block's result.
    o.push_back(0x21);  // id size 1, with properties
    o.push_back(0x21);
    o.push_back(1);
    o.push_back(codec::lzma2_dict_prop(b.dict));
    if (enc) {
        // AES: its output feeds LZMA2's input (bind pair 0 <- 1); its input is the packed stream.
        o.push_back(0x24);
        for (std::uint8_t x : {0x06, 0xF1, 0x07, 0x01}) o.push_back(x);
        auto props = aes_props(opt_.cycles_power, salt_, b.iv);
        put_number(o, props.size());
        o.insert(o.end(), props.begin(), props.end());
        put_number(o, 0);  // in index
        put_number(o, 1);  // out index
    }
    return o;
}

// Builds the small header that stands in for the real one and tells a reader where the packed
// header lies and how to decode it. packed_pos is an absolute position and must not be below
// kSignatureHeaderSize, as the format counts from the end of the signature header.
std::vector<std::uint8_t> Writer::encoded_header(const Block& b, std::uint64_t packed_pos, bool encrypted) const {
    std::vector<std::uint8_t> e;
    e.push_back(kEncodedHeader);
    e.push_back(kPackInfo);
    put_number(e, packed_pos - kSignatureHeaderSize);
    put_number(e, 1);
    e.push_back(kSize);
    put_number(e, b.packed);
    e.push_back(kEnd);
    e.push_back(kUnPackInfo);
    e.push_back(kFolder);
    put_number(e, 1);
    e.push_back(0);
    auto rec = folder_record(b, encrypted);
    e.insert(e.end(), rec.begin(), rec.end());
    e.push_back(kCodersUnPackSize);
    put_number(e, b.unpack);
    // The output size of coder 1: AES gives back the LZMA2 stream, so this is b.lzma, counted
    // before the cipher, and not b.packed.
    if (encrypted) put_number(e, b.lzma);
    e.push_back(kCRC);
    e.push_back(1);
    put_u32(e, b.crc);
    e.push_back(kEnd);
    e.push_back(kEnd);
    return e;
}

void Writer::put_streams_info(std::vector<std::uint8_t>& h) const {
    h.push_back(kMainStreamsInfo);
    h.push_back(kPackInfo);
    // The first block starts right after the signature header, and the others follow without gaps.
    // Only the sizes are stored, so a reader adds them up to find each block.
    put_number(h, 0);
    put_number(h, blocks_.size());
    h.push_back(kSize);
    for (const auto& b : blocks_) put_number(h, b.packed);
    h.push_back(kEnd);
    h.push_back(kUnPackInfo);
    h.push_back(kFolder);
    put_number(h, blocks_.size());
    h.push_back(0);
    for (const auto& b : blocks_) {
        auto rec = folder_record(b, opt_.password.has_value());
        h.insert(h.end(), rec.begin(), rec.end());
    }
    h.push_back(kCodersUnPackSize);
    for (const auto& b : blocks_) {
        // Sizes in the coder order of folder_record(): LZMA2's output, then that of AES.
        put_number(h, b.unpack);
        if (opt_.password) put_number(h, b.lzma);
    }
    h.push_back(kEnd);
    // No file count per block is written, which in 7z means one file in each. The CRCs here are
    // therefore those of whole blocks, and the 1 says that none is missing.
    h.push_back(kSubStreamsInfo);
    h.push_back(kCRC);
    h.push_back(1);
    for (const auto& b : blocks_) put_u32(h, b.crc);
    h.push_back(kEnd);
    h.push_back(kEnd);
}

namespace {

// The size before the body lets a reader step over a property it does not know.
void put_property(std::vector<std::uint8_t>& h, std::uint8_t id, const std::vector<std::uint8_t>& body) {
    h.push_back(id);
    put_number(h, body.size());
    h.insert(h.end(), body.begin(), body.end());
}

// One column of optional values (times, attributes): left out when no member has one; else
// which members have one (or "all"), the External byte, and the values one after another.
template <class Value, class Put>
void put_column(std::vector<std::uint8_t>& h, std::uint8_t id, std::size_t n, Value value, Put put) {
    std::vector<bool> def(n);
    bool any = false, all = true;
    for (std::size_t i = 0; i < n; ++i) {
        def[i] = value(i).has_value();
        any = any || def[i];
        all = all && def[i];
    }
    if (!any) return;
    std::vector<std::uint8_t> body;
    body.push_back(all ? 1 : 0);
    if (!all) put_bits(body, def);
    body.push_back(0);
    for (std::size_t i = 0; i < n; ++i)
        if (def[i]) put(body, *value(i));
    put_property(h, id, body);
}

}  // namespace

// Writes the file list as columns, one property after another, with members in the order they were
// added.
void Writer::put_files_info(std::vector<std::uint8_t>& h) const {
    const std::size_t n = members_.size();
    h.push_back(kFilesInfo);
    put_number(h, n);
    std::vector<bool> empty_stream(n), empty_file;
    bool any_empty = false, any_empty_file = false;
    for (std::size_t i = 0; i < n; ++i) {
        empty_stream[i] = !members_[i].has_stream;
        if (empty_stream[i]) {
            any_empty = true;
            // This vector has one bit for each member without a stream, not for each member. For a
            // file with data, a directory and an empty file, empty_stream is 0,1,1 (0x60) and
            // empty_file is 0,1 (0x40); the second is what tells the empty file from the
            // directory.
            empty_file.push_back(!members_[i].entry.is_dir);
            any_empty_file = any_empty_file || !members_[i].entry.is_dir;
        }
    }
    if (any_empty) {
        std::vector<std::uint8_t> body;
        put_bits(body, empty_stream);
        put_property(h, kEmptyStream, body);
        if (any_empty_file) {
            std::vector<std::uint8_t> ef;
            put_bits(ef, empty_file);
            put_property(h, kEmptyFile, ef);
        }
    }
    // Starts with the External byte, 0 for names stored right here. Each name then ends with a
    // zero UTF-16 unit, two bytes.
    std::vector<std::uint8_t> names{0};
    for (const auto& m : members_) {
        std::string u = text::utf8_to_utf16le(m.entry.name);
        names.insert(names.end(), u.begin(), u.end());
        names.push_back(0);
        names.push_back(0);
    }
    put_property(h, kName, names);
    put_column(h, kCTime, n, [&](std::size_t i) { return members_[i].entry.ctime; }, put_u64);
    put_column(h, kATime, n, [&](std::size_t i) { return members_[i].entry.atime; }, put_u64);
    put_column(h, kMTime, n, [&](std::size_t i) { return members_[i].entry.mtime; }, put_u64);
    put_column(h, kWinAttributes, n, [&](std::size_t i) { return members_[i].entry.attributes; }, put_u32);
    h.push_back(kEnd);
}

// Returns the bytes finish() puts at the end: the header itself, or an encoded header pointing to
// a packed copy that has been written by then. With a password but encrypt_header off, names and
// sizes remain readable.
SzResult<std::vector<std::uint8_t>> Writer::stored_header(std::vector<std::uint8_t> next) {
    // A header of 2 bytes is just its start and end marks, which happens with no members; finish()
    // then drops it, so no block is written for it.
    if (opt_.encrypt_header && opt_.password && next.size() > 2) {
        // The header becomes a block of its own: LZMA2, then AES.
        Block b;
        auto iv = fresh_iv();
        if (!iv) return tl::unexpected(iv.error());
        b.iv = *iv;
        b.unpack = next.size();
        b.crc = crc32_update(0, next);
        // Kept before pos_ moves on, since the encoded header needs the start of this block.
        const std::uint64_t header_pos = pos_;
        Counter packed(out_);
        AesEncoder aes(packed, key_, b.iv);
        Counter lz(aes);
        if (!enc_) enc_ = std::make_unique<codec::Lzma2Encoder>();
        codec::Lzma2Encoder& enc = *enc_;
        if (!enc.init(opt_.level, next.size(), b.dict, true)) return sz_stream("LZMA2 encoder cannot start");
        if (auto ok = feed(enc, next, lz, true); !ok) return tl::unexpected(ok.error());
        if (auto ok = aes.finish(); !ok) return sz_stream("write failed: " + ok.error().text());
        b.lzma = lz.n;
        b.packed = packed.n;
        pos_ += packed.n;
        return encoded_header(b, header_pos, true);
    }
    if (next.size() > kMinPackedHeader) {
        // The header (names, sizes, times) is stored compressed when that saves space: most
        // of it is names and times that repeat from one member to the next.
        Block b;
        b.unpack = next.size();
        b.crc = crc32_update(0, next);
        // Packed into memory first, because whether it is worth writing is known only once its
        // size is.
        io::VectorWriter packed;
        if (!enc_) enc_ = std::make_unique<codec::Lzma2Encoder>();
        if (!enc_->init(opt_.level, next.size(), b.dict, true)) return sz_stream("LZMA2 encoder cannot start");
        if (auto ok = feed(*enc_, next, packed, true); !ok) return tl::unexpected(ok.error());
        b.lzma = b.packed = packed.data.size();
        auto e = encoded_header(b, pos_, false);
        // The encoded header counts as part of the cost. If nothing is gained, the output and pos_
        // are untouched and the plain header is returned.
        if (packed.data.size() + e.size() < next.size()) {
            if (auto ok = write_raw(packed.data); !ok) return tl::unexpected(ok.error());
            return e;
        }
    }
    return next;
}

// Fills the space start() left. This moves the output position back to the front, so nothing may
// be appended afterwards.
SzResult<void> Writer::write_start_header(const std::vector<std::uint8_t>& next, std::uint64_t next_off) {
    std::vector<std::uint8_t> sh(kSignature.begin(), kSignature.end());
    sh.push_back(0);
    sh.push_back(4);
    // Built apart because its CRC comes before it in the file. The parts are 6 signature bytes, 2
    // version bytes, 4 for the CRC and 20 for the offset, size and header CRC, 32 in total.
    std::vector<std::uint8_t> start;
    put_u64(start, next_off);
    put_u64(start, next.size());
    put_u32(start, crc32_update(0, next));
    put_u32(sh, crc32_update(0, start));
    sh.insert(sh.end(), start.begin(), start.end());
    if (auto s = out_.seek(0, io::Whence::Set); !s) return sz_stream("cannot seek in the output: " + s.error().text());
    if (auto ok = out_.write(sh); !ok) return sz_stream("write failed: " + ok.error().text());
    return {};
}

// Must be called once, after the last entry. Blocks are left out when no member has data, and the
// file list when there are no members.
SzResult<void> Writer::finish() {
    std::vector<std::uint8_t> h;
    h.push_back(kHeader);
    if (!blocks_.empty()) put_streams_info(h);
    if (!members_.empty()) put_files_info(h);
    h.push_back(kEnd);
    auto stored = stored_header(std::move(h));
    if (!stored) return tl::unexpected(stored.error());
    std::vector<std::uint8_t> next = std::move(*stored);
    if (members_.empty()) next.clear();  // an empty archive has no header at all
    // Read after stored_header(), which may have written a packed header and moved pos_, and
    // before write_raw() moves it again.
    const std::uint64_t next_off = next.empty() ? 0 : pos_ - kSignatureHeaderSize;
    if (auto ok = write_raw(next); !ok) return ok;
    return write_start_header(next, next_off);
}

}  // namespace kestravon::sevenz
