// Writing 7z archives: one LZMA2 block per file, optionally AES-encrypted, header optionally encrypted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/lzma.hpp"
#include "io/io.hpp"
#include "sevenz/aes.hpp"
#include "sevenz/archive.hpp"

namespace kestravon::sevenz {

struct WriterOptions {
    std::uint32_t level = 6;                // LZMA preset
    std::optional<std::string> password;    // content encrypted when present
    bool encrypt_header = false;            // with a password only
    unsigned cycles_power = 19;             // key derivation: 2^19 SHA-256 rounds
};

struct WriteEntry {
    std::string name;
    bool is_dir = false;
    std::optional<std::uint64_t> mtime, ctime, atime;  // Windows FILETIME
    std::optional<std::uint32_t> attributes;
};

// A file's block compressed before its entry is pushed (on another thread): what
// Writer::push_packed() takes.
struct PackedBlock {
    std::vector<std::uint8_t> lzma;  // the LZMA2 stream, not encrypted
    std::uint64_t unpack = 0;
    std::uint32_t crc = 0;
    std::uint32_t dict = 0;
};

// The block that Writer::push() makes of a file whose whole data is `data` at `level` with
// the same `size_hint`: the same bytes. Safe on any thread.
SzResult<PackedBlock> pack_block(std::span<const std::uint8_t> data, std::uint32_t level,
                                 std::optional<std::uint64_t> size_hint);

class Writer {
public:
    ~Writer();
    // Reserves the signature header at the writer's position 0..31.
    static SzResult<std::unique_ptr<Writer>> start(io::Writer& out, WriterOptions options);
    // Adds one entry; its data (when given) is compressed into a block of its own.
    // `size_hint` is the data's expected length (the file's size when the entry was made):
    // the encoder's dictionary is cut down to it, since a window longer than the data is
    // never used, only allocated and cleared. Data that turns out longer is still stored whole.
    SzResult<void> push(const WriteEntry& entry, io::Reader* data,
                        std::optional<std::uint64_t> size_hint = std::nullopt);
    // Adds one file entry whose data pack_block() compressed (encrypted here, in order, when
    // the archive has a password).
    SzResult<void> push_packed(const WriteEntry& entry, const PackedBlock& block);
    // push() with the data cut into chunks of three dictionaries of the level (a file smaller
    // than two of them, by `size_hint`, in two halves), each compressed on one of `threads`
    // workers as LZMA2 starting with a dictionary reset, the chunks joined into the block's one
    // LZMA2 stream. Data of one chunk or less is push()'s block.
    SzResult<void> push_chunked(const WriteEntry& entry, io::Reader* data, std::optional<std::uint64_t> size_hint,
                                unsigned threads);
    // Writes the header and then the signature header at position 0.
    SzResult<void> finish();

private:
    Writer(io::Writer& out, WriterOptions o);
    struct Block {
        std::uint64_t unpack = 0, lzma = 0, packed = 0;
        std::uint32_t crc = 0;
        std::uint32_t dict = 0;  // the LZMA2 dictionary the block was encoded with
        std::array<std::uint8_t, 16> iv{};
    };
    struct Member {
        WriteEntry entry;
        bool has_stream = false;
    };
    SzResult<void> write_raw(std::span<const std::uint8_t> data);
    // The parts of the header: the blocks, then the file list.
    void put_streams_info(std::vector<std::uint8_t>& h) const;
    void put_files_info(std::vector<std::uint8_t>& h) const;
    // The header as it is stored: encrypted, compressed when that is smaller, or as it is.
    SzResult<std::vector<std::uint8_t>> stored_header(std::vector<std::uint8_t> header);
    // The signature header at position 0, pointing at the header `next` stored at `next_off`.
    SzResult<void> write_start_header(const std::vector<std::uint8_t>& next, std::uint64_t next_off);
    // The folder record of a block: LZMA2, with AES in front when `encrypted`.
    std::vector<std::uint8_t> folder_record(const Block& b, bool encrypted) const;
    // The record that points at a header stored as a block at `packed_pos`.
    std::vector<std::uint8_t> encoded_header(const Block& b, std::uint64_t packed_pos, bool encrypted) const;
    // Headers up to this size are stored as they are.
    static constexpr std::size_t kMinPackedHeader = 128;
    SzResult<std::array<std::uint8_t, 16>> fresh_iv();

    io::Writer& out_;
    WriterOptions opt_;
    std::uint64_t pos_ = kSignatureHeaderSize;  // where the next packed byte goes
    std::array<std::uint8_t, 16> salt_{};
    AesKey key_{};
    std::vector<Block> blocks_;
    std::vector<Member> members_;
    std::unique_ptr<codec::Lzma2Encoder> enc_;
};

// The Unix-extension attribute word for a file mode.
std::uint32_t unix_attributes(std::uint32_t mode, bool is_dir);
// Seconds and nanoseconds since 1970 as FILETIME.
std::uint64_t filetime(std::int64_t seconds, std::uint32_t nanos);

}  // namespace kestravon::sevenz
