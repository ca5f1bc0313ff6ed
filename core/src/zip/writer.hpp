// Writing ZIP archives: local headers, entry data (Deflate, optionally WinZip AES-256),
// the central directory and the end records, ZIP64 where sizes or offsets need it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "codec/codec.hpp"
#include "io/io.hpp"
#include "zip/crypto.hpp"
#include "zip/format.hpp"

namespace kestravon::zip {

struct EntrySettings {
    std::uint16_t method = kDeflate;  // kStored or kDeflate
    int level = 6;
    std::uint32_t dos_time = 0;       // date in the upper 16 bits
    std::uint32_t unix_mode = 0100644;  // file type and permission bits
    // The modification time for an extended-timestamp field (UTC seconds); none when absent or
    // outside the field's range.
    std::optional<std::int64_t> unix_time;
    bool large_file = false;          // ZIP64 sizes in the local header
    std::optional<std::string_view> password;  // WinZip AES-256 when present; borrowed
    // Threads that compress the entry's streamed data: with 2 or more it is cut into pieces
    // compressed at once and joined into one Deflate stream.
    unsigned threads = 1;
};

// An entry's data compressed before its entry is written (on another thread): what
// Writer::write_packed() takes.
struct PackedData {
    std::vector<std::uint8_t> deflate;  // the raw Deflate stream
    std::uint64_t size = 0;             // uncompressed bytes
    std::uint32_t crc = 0;              // of the uncompressed bytes
};

// The Deflate stream that Writer gives `data` at `level` when it is an entry's whole data
// (write_whole() for `whole`, write() otherwise), with its size and CRC. Safe on any thread;
// each thread keeps one compressor for all its calls.
io::IoResult<PackedData> pack(std::span<const std::uint8_t> data, int level, bool whole);

class Writer {
public:
    // Writes into `out`, which is seekable and positioned at its start; it is borrowed.
    explicit Writer(io::Writer& out);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // A stored, unencrypted directory entry (the name ends with "/").
    ZipResult<void> add_directory(std::string_view name, const EntrySettings& settings);
    // Starts a file entry; its bytes follow through write().
    ZipResult<void> start_file(std::string_view name, const EntrySettings& settings);
    ZipResult<void> write(std::span<const std::uint8_t> data);
    // All of the open file entry's data in one call, instead of write(); nothing may have
    // been written to the entry before, nor after. A whole small file is compressed in one
    // pass, which is much faster than the streaming encoder where the build has a one-shot
    // Deflate compressor; otherwise this is write().
    ZipResult<void> write_whole(std::span<const std::uint8_t> data);
    // All of the open Deflate entry's data, compressed already by pack(), instead of write();
    // nothing may have been written to the entry before, nor after.
    ZipResult<void> write_packed(const PackedData& data);
    // Completes the last entry and writes the central directory and end records.
    ZipResult<void> finish();

private:
    class EntrySink;
    ZipResult<void> start_encoder();
    ZipResult<void> begin_entry(std::string_view name, const EntrySettings& s, bool is_dir);
    ZipResult<void> end_entry();
    io::IoResult<void> emit(std::span<const std::uint8_t> data);
    ZipResult<void> write_local_header();
    ZipResult<void> spill();

    io::Writer& out_;
    std::uint64_t pos_ = 0;  // bytes written so far
    std::vector<std::uint8_t> central_;
    std::uint64_t count_ = 0;
    std::unordered_set<std::string> names_;

    // The entry being written.
    struct Current {
        bool open = false;
        bool is_dir = false;
        std::string name;
        EntrySettings settings;
        std::uint64_t offset = 0;       // of the local header
        std::uint64_t size = 0;         // uncompressed bytes
        std::uint64_t compressed = 0;   // bytes after the local header
        std::uint32_t crc = 0;
        bool header_written = false;    // false while the data is still held back in `staged_`
        bool whole = false;             // the data came through write_whole()
        std::size_t aes_field_at = 0;   // position of the AES extra field in the local header
        std::size_t header_len = 0;
    } cur_;
    std::vector<std::uint8_t> header_;  // the local header of the current entry
    std::vector<std::uint8_t> staged_;        // small entries' data, written with a final header
    std::unique_ptr<codec::Encoder> encoder_;  // made with the entry's first streamed bytes
    std::unique_ptr<codec::WholeDeflate> one_shot_;  // one compressor for every whole entry
    std::unique_ptr<EntrySink> sink_;
    std::unique_ptr<AesStream> aes_;
    std::optional<IoError> sink_error_;
};

}  // namespace kestravon::zip
