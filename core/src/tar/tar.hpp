// The TAR engine: a reader over any sequential byte stream and a writer in the GNU variant.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/io.hpp"

namespace kestravon::tar {

inline constexpr std::size_t kBlock = 512;

// Entry types (the header's type flag).
inline constexpr char kTypeFile = '0';
inline constexpr char kTypeFileOld = '\0';
inline constexpr char kTypeHardLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeContiguous = '7';
inline constexpr char kTypeGnuLongName = 'L';
inline constexpr char kTypeGnuLongLink = 'K';
inline constexpr char kTypePaxLocal = 'x';
inline constexpr char kTypePaxGlobal = 'g';
inline constexpr char kTypeGnuSparse = 'S';  // old GNU sparse file

// A sparse member's data runs: `size` stored bytes belong at `offset` of the real file, and
// what lies between runs is a hole of zeros.
struct SparseRun {
    std::uint64_t offset = 0, size = 0;
};
// Sparse maps with more runs than this are refused: they are held in memory.
inline constexpr std::size_t kMaxSparseRuns = 1u << 20;

// Extension records larger than this are refused: they are held in memory.
inline constexpr std::uint64_t kMaxExtensionSize = 1u << 20;

// One member as the reader hands it out, with every extension record applied.
struct Header {
    std::string path;      // raw bytes: long name or PAX path first, else prefix "/" name
    std::string linkpath;  // raw bytes
    char type = kTypeFile;
    // Bytes of data that the member's data reader gives: the PAX size when one is given, and
    // the real (expanded) size of a sparse member.
    std::uint64_t size = 0;
    // The runs of a sparse member (a regular file then); empty for every other member.
    std::vector<SparseRun> sparse;
    bool is_sparse() const { return !sparse.empty(); }
    std::uint32_t mode = 0;
    std::uint64_t uid = 0, gid = 0;
    std::int64_t mtime = 0;        // seconds since 1970 (a PAX mtime record first)
    std::uint32_t mtime_ns = 0;    // from a PAX mtime record's fraction

    // A regular-type member whose name ends in "/" is a directory, as old writers stored them.
    bool is_file() const { return (type == kTypeFile || type == kTypeFileOld) && !names_dir(); }
    bool is_dir() const { return type == kTypeDir || ((type == kTypeFile || type == kTypeFileOld) && names_dir()); }

private:
    bool names_dir() const { return !path.empty() && path.back() == '/'; }
};

// Parses a numeric header field: octal digits (with leading spaces or zeros and a NUL or
// space terminator) or the GNU base-256 form (high bit of the first byte set).
std::optional<std::uint64_t> parse_number(std::span<const std::uint8_t> field);
std::optional<std::int64_t> parse_signed(std::span<const std::uint8_t> field);

// Reads members one after another. Reading stops at the first all-zero block.
class Reader {
public:
    explicit Reader(io::Reader& in) : in_(in) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Moves to the next member, skipping what is left of the current one's data.
    // Returns false at the end of the archive.
    io::IoResult<bool> next(Header& out);
    // The current member's data; ends after its size.
    io::Reader& data() { return data_; }

private:
    class Data final : public io::Reader {
    public:
        explicit Data(tar::Reader& owner) : owner_(owner) {}
        io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

    private:
        tar::Reader& owner_;
    };

    io::IoResult<void> skip_rest();
    // Reads the map at the start of a sparse member's data (the PAX 1.0 form).
    io::IoResult<void> read_sparse_map(Header& h, std::uint64_t& stored);
    // Reads the extension blocks of an old GNU sparse header.
    io::IoResult<void> read_sparse_extensions(std::vector<SparseRun>& runs);
    io::IoResult<std::string> read_record(std::uint64_t size);
    // Reads from the block looked at ahead first, then from the stream.
    io::IoResult<std::size_t> pull(std::span<std::uint8_t> out);
    // Reads until `out` is full or the stream ends; answers the bytes read.
    io::IoResult<std::size_t> fill(std::span<std::uint8_t> out);

    io::Reader& in_;
    Data data_{*this};
    std::uint64_t left_ = 0;     // data bytes of the current member not yet read
    std::uint64_t padding_ = 0;  // zero bytes after them, up to the block boundary
    // A sparse member: its runs, the next one, and the position in the expanded data.
    std::vector<SparseRun> runs_;
    std::size_t run_ = 0;
    std::uint64_t logical_ = 0, logical_size_ = 0;
    std::array<std::uint8_t, kBlock> ahead_{};  // a block read ahead, not yet handed on
    static constexpr std::size_t kSkipBuffer = 256 * 1024;
    std::unique_ptr<std::uint8_t[]> skip_buf_;  // for skipping long data, made when first needed
    std::size_t ahead_pos_ = 0, ahead_len_ = 0;
    bool done_ = false;
};

// Writes the GNU variant: names that do not fit the header go in GNU long-name records.
class Writer {
public:
    explicit Writer(io::Writer& out) : out_(out) {}

    // A directory entry named `name` with the metadata of the directory at `src`.
    io::IoResult<void> append_dir(std::string_view name, const Path& src);
    // An entry from `src` without following a final symbolic link: a regular file with its
    // contents, or a symbolic link with its target.
    io::IoResult<void> append_path(const Path& src, std::string_view name);
    // The two zero blocks that end the archive.
    io::IoResult<void> finish();

    // A header and, for a regular file, its data from `data` (exactly `h.size` bytes).
    io::IoResult<void> append(const Header& h, io::Reader* data);

    // When set, sees the size of each piece of member data written; answering false ends the
    // entry with the I/O error "cancelled".
    std::function<bool(std::size_t)> on_data;

private:
    io::IoResult<void> write_long(char type, std::string_view text);
    io::IoResult<void> write_header(const Header& h);

    io::Writer& out_;
    std::vector<std::uint8_t> buf_;  // member data on its way, allocated with the first
};

}  // namespace kestravon::tar
