// Reading ZIP archives: the end records, the central directory, local headers and
// entry data (decrypted, decompressed and checked).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/io.hpp"
#include "zip/format.hpp"

namespace kestravon::zip {

// One central-directory record, with the ZIP64 and AES extra fields applied.
struct CentralEntry {
    std::uint64_t local_offset = 0;  // absolute position of the local header
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;        // where the next entry or the central directory begins
    std::uint64_t data_offset = 0;  // set once the local header has been read
    std::uint32_t next = 0;         // the entry that begins at `limit`, or kNoEntry
    std::uint32_t record = 0;       // where the entry's name is in what the reader keeps of the directory
    std::uint32_t crc = 0;
    std::uint32_t external_attr = 0;
    std::uint32_t dos_time = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;       // the actual method (from the AES field for method 99)
    std::uint16_t stored_method = 0;
    std::uint16_t version_made_by = 0;
    std::uint16_t name_len = 0;
    std::uint16_t extra_len = 0;
    std::uint16_t aes_version = 0;  // 1 or 2 for WinZip AES entries, else 0
    std::uint8_t aes_strength = 0;
    // The modification time of an NTFS (0x000a) or extended-timestamp (0x5455) field, when
    // the record has one: seconds since 1970 (UTC) and nanoseconds.
    bool has_ext_time = false;
    std::uint32_t ext_time_ns = 0;
    std::int64_t ext_time = 0;

    bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
    bool is_aes() const { return aes_version != 0; }
};

inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

// Where the central directory is, from the end records.
struct DirectoryBounds {
    std::uint64_t cd_start = 0;  // absolute position of the first record
    std::uint64_t cd_size = 0;
    std::uint64_t count = 0;     // entries the end record announces
    std::uint64_t base = 0;      // added to every stored offset (data in front of the archive)
    bool zip64 = false;
};
// `disks`: where each part of an archive split by its writer starts in `file`, which holds
// the parts one after another; every offset then counts within the part its record names.
// Empty for an archive of one part.
using DiskStarts = std::span<const std::uint64_t>;
ZipResult<DirectoryBounds> find_directory(io::File& file, std::uint64_t file_size, DiskStarts disks = {});

// Parses the central-directory record at `r`, of which `avail` bytes are at hand; fills
// `ce` (but its `record`) and returns the record's length.
ZipResult<std::size_t> parse_central(const std::uint8_t* r, std::size_t avail, std::uint64_t base, CentralEntry& ce,
                                     DiskStarts disks = {});

// The entry's modification time: the NTFS or extended-timestamp field, else the DOS time
// taken as local time.
FileTime entry_mtime(const CentralEntry& ce);
// The Unix mode of an entry made on a Unix host (file type and permission bits), or 0.
std::uint32_t unix_mode(const CentralEntry& ce);
// The method's name ("Deflate", ...; "Method N" for one without a name).
std::string method_name(std::uint16_t method);

// The whole data of an unencrypted entry whose data has been located (data_offset set) and
// holds at most `cap` bytes, checked like any entry's data; absent otherwise or on a fault.
std::optional<std::string> read_small(io::File& file, const CentralEntry& ce, std::size_t cap);

// An entry's name as text, and whether it was read from a legacy code page.
struct EntryName {
    std::string text;
    bool legacy = false;
};

// An entry's name as text: UTF-8 (repaired) with bit 11; else the Unicode Path extra field
// when its CRC matches the stored name; else the stored bytes when they are valid UTF-8;
// else, as a legacy name, the bytes decoded with `legacy_encoding` (a web encoding name),
// or code page 437 when it is empty.
EntryName entry_name(std::uint16_t flags, std::string_view raw, std::span<const std::uint8_t> extra,
                     std::string_view legacy_encoding = {});
// Whether the name is read from a legacy code page (the last case above).
bool is_legacy_name(std::uint16_t flags, std::string_view raw, std::span<const std::uint8_t> extra);
// The legacy code page of an archive's names, from all its legacy names together: the
// detector's answer where it is one that ZIP writers use for names, else empty (code page 437).
std::string legacy_encoding_of(std::string_view joined_names);

// Whether an entry is a directory: its name ends with "/" or a backslash, or it has no
// data and the MS-DOS directory attribute (0x10) is set, as DOS and Windows writers mark them.
bool is_dir_entry(const CentralEntry& ce, std::string_view name);

// Passes every entry of an archive to `each`, in directory order, with its name, reading the
// central directory and the local headers through windows of fixed size, so that memory
// does not grow with the number of entries. It handles the usual layout, where the local
// headers come in the order of the central directory, and makes every check that
// Archive::open and Archive::locate make. It gives up (returns false) at the first thing it
// does not handle or that is wrong: the entries passed on so far are then to be dropped and
// the archive read through Archive, which reports the fault or handles the layout.
// `expect` learns the entry count that the end record states before the first entry.
bool scan_in_order(io::File& file, const std::function<void(std::uint64_t)>& expect,
                   const std::function<void(const CentralEntry&, std::string&&)>& each);

class Archive {
public:
    // Reads the end records and the whole central directory. The file is borrowed and
    // must outlive the archive.
    static ZipResult<Archive> open(io::File& file, DiskStarts disks = {});

    std::size_t size() const { return entries_.size(); }
    const CentralEntry& entry(std::size_t i) const { return entries_[i]; }
    // The stored name bytes.
    std::string_view raw_name(std::size_t i) const;
    // The name as text, as entry_name reads it with the archive's legacy code page.
    std::string name(std::size_t i) const { return decoded_name(i).text; }
    EntryName decoded_name(std::size_t i) const;
    bool is_dir(std::size_t i) const { return is_dir_entry(entries_[i], name(i)); }
    static bool is_dir_name(std::string_view name) {
        return !name.empty() && (name.back() == '/' || name.back() == '\\');
    }

    // Reads entry i's local header and locates its data.
    ZipResult<const CentralEntry*> locate(std::size_t i);

    // Opens entry i's data for reading. A password is needed for encrypted entries:
    // none gives "Password required to decrypt file", a rejected one the invalid-password
    // error. Read failures (CRC, sizes, authentication) come from the returned reader.
    // `threads`: the workers a method that decodes in parallel (bzip2) may use.
    ZipResult<std::unique_ptr<io::Reader>> open_entry(std::size_t i,
                                                      std::optional<std::span<const std::uint8_t>> password,
                                                      unsigned threads = 1);

private:
    explicit Archive(io::File& f) : file_(&f) {}
    ZipResult<void> read_directory(std::uint64_t file_size, DiskStarts disks);
    ZipResult<void> check_layout(std::uint64_t cd_start);
    std::string describe(std::size_t i) const;
    std::span<const std::uint8_t> extra_of(const CentralEntry& ce) const {
        return {cd_.data() + ce.record + ce.name_len, ce.extra_len};
    }
    tl::unexpected<ZipError> overlap_error(std::size_t i) const;
    // The bytes [pos, pos + len) of the file through the read-ahead window, which is read
    // afresh from `pos` when it does not hold them; null when the file ends before them or
    // a read fails (the caller reads them itself, and names the fault).
    const std::uint8_t* ahead(std::uint64_t pos, std::size_t len);

    io::File* file_;
    std::uint64_t file_size_ = 0;
    // Read ahead for the local headers and data of small entries, which mostly lie one after
    // another: one read serves many entries.
    std::vector<std::uint8_t> ahead_;
    std::uint64_t ahead_pos_ = 0;
    std::size_t ahead_len_ = 0;
    std::vector<std::uint8_t> cd_;  // each entry's name and extra field, where its `record` says
    std::vector<CentralEntry> entries_;
    std::string legacy_encoding_;  // empty: code page 437
};

}  // namespace kestravon::zip
