// Reading 7z archives: the header, the file list, and a walk over every entry's data.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/crc32.hpp"
#include "codec/lzma.hpp"
#include "io/io.hpp"
#include "sevenz/aes.hpp"
#include "sevenz/archive.hpp"

namespace kestravon::sevenz {

using CoderPool = codec::LzmaPool;

// Where the properties of the header's file list lie in the decoded header. The header is
// checked whole when it is read; the file records are then read from these places one at a time.
struct FileTable {
    // One column of optional values (times, attributes): which files have one, and the values
    // of those files one after another.
    struct Column {
        bool present = false;
        std::span<const std::uint8_t> defined;  // bit vector; empty: every file has a value
        std::span<const std::uint8_t> values;
    };
    std::uint64_t count = 0;
    std::uint64_t num_empty = 0;  // files without data
    std::span<const std::uint8_t> empty_stream, empty_file, anti;  // bit vectors, first file in the top bit
    std::uint64_t empty_file_bits = 0, anti_bits = 0;
    bool has_names = false;
    std::span<const std::uint8_t> names;  // UTF-16LE, each name ended by a zero unit
    Column times[3];                      // creation, access, modification
    // Every attribute property in turn: a later one replaces the values it has.
    std::vector<Column> attributes;
};

// Reads the file records of a header one after another, in file-list order.
class FileCursor {
public:
    FileCursor(const FileTable& table, const StreamsInfo& streams);
    std::uint64_t count() const { return t_->count; }
    // The next file: every field of `f` but its name, and its name as UTF-16LE bytes (a view
    // into the header, without the terminator). False after the last file.
    bool next(FileEntry& f, std::span<const std::uint8_t>& name);

private:
    const FileTable* t_;
    const StreamsInfo* s_;
    std::uint64_t i_ = 0, empty_ = 0, sub_ = 0, folder_ = 0, in_folder_ = 0;
    std::size_t name_pos_ = 0;
    std::size_t time_pos_[3] = {0, 0, 0};
    std::vector<std::size_t> attr_pos_;
};

class Reader {
public:
    // What open() makes of the file list: every record in files() (for extraction), or only
    // the places of the records in the header, read one at a time through cursor() (for
    // listing: no memory per file beyond the header itself).
    enum class FileList { Build, Stream };
    // Reads the signature header and the header (decoding it when it is stored encoded).
    // An empty password means none was given.
    static SzResult<std::unique_ptr<Reader>> open(std::unique_ptr<io::Reader> source, std::string password,
                                                  FileList mode = FileList::Build);

    // The file records (FileList::Stream only; valid while the reader lives).
    FileCursor cursor() const { return FileCursor(table_, main_); }
    // The data of the files of this block is encrypted.
    bool folder_encrypted(std::uint64_t folder) const {
        return folder < main_.folders.size() && main_.folders[folder].encrypted;
    }

    // The block's coders by name, in the header's order ("BCJ LZMA2", "LZMA2 AES").
    std::string folder_method(std::uint64_t folder) const;
    // The bytes the block takes in the archive, when it holds one file only.
    std::optional<std::uint64_t> folder_packed_alone(std::uint64_t folder) const;

    // The file records (FileList::Build only).
    const std::vector<FileEntry>& files() const { return files_; }
    // The workers a block's decoder may use where its method decodes in parallel (BZip2 blocks,
    // the pieces of an LZMA2 stream); above 1, the walk also decodes each block ahead of its
    // step on a thread of its own. 1 unless set.
    void set_threads(unsigned threads) { threads_ = threads < 1 ? 1 : threads; }
    // The file's data lies in an encrypted block.
    bool is_encrypted(std::size_t file) const;

    // An entry's data as the walk hands it over: exactly its size, CRC-checked at its end.
    class EntryReader : public io::Reader {
    public:
        // The step wants none of this entry's data (and has read none of it): it is decoded
        // only when a later entry of its block is read, and not at all otherwise.
        virtual void pass() = 0;
    };
    // The data of an entry that has none.
    class NoData final : public EntryReader {
    public:
        io::IoResult<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
        void pass() override {}
    };
    // What the walk hands each entry: the entry and its data. Returning false stops the walk;
    // an error ends it with that error.
    using Step = std::function<SzResult<bool>(const FileEntry&, EntryReader& data)>;
    // Entries with data block by block, then the entries without data in file-list order. A
    // block is decoded once, front to back, as far as its last entry that is not passed over:
    // a block whose entries are all passed over is never opened. A failure of the block
    // (opening it, or the data of an entry passed over before the one read) ends the walk
    // with that failure, whatever the step makes of it.
    SzResult<void> walk(const Step& step);
    // The decoded sizes of the independent pieces of block `folder`'s LZMA2 stream, walking its
    // chunk headers without decoding; absent when the block is not one unencrypted LZMA2
    // stream (alone or under a branch filter) read straight from the archive.
    SzResult<std::optional<std::vector<std::uint64_t>>> lzma2_pieces(std::size_t folder);

    // The data of file `i` alone (FileList::Build): exactly its size, CRC-checked at its end.
    // Its block is decoded from the start and the files before it in the block passed over.
    // The returned reader reads through this one, which must outlive it.
    SzResult<std::unique_ptr<io::Reader>> open_file(std::size_t i);
    // The same read from `source`, an opening of this archive of its own (borrowed: it must
    // outlive the returned reader), with decoders from `pool` (may be null). Readers opened
    // this way on different sources may be read on different threads at once.
    // `threads`: the workers its block's decoder may use where the method decodes in parallel
    // (0: those set_threads() gave).
    SzResult<std::unique_ptr<io::Reader>> open_file(std::size_t i, io::Reader& source, CoderPool* pool,
                                                    unsigned threads = 0) const;

private:
    Reader() = default;
    SzResult<void> read_header(std::vector<std::uint8_t> header, FileList mode);
    SzResult<std::unique_ptr<io::Reader>> folder_stream(const StreamsInfo& si, std::size_t folder, io::Reader& src,
                                                        CoderPool* pool = nullptr, unsigned threads = 0) const;
    // The stream of block `folder` from the last dictionary reset at or before its output offset
    // `at` (`start` receives where that is): absent unless the block is one unencrypted LZMA2
    // stream with such a reset past its start.
    SzResult<std::optional<std::unique_ptr<io::Reader>>> folder_stream_at(std::size_t folder, std::uint64_t at,
                                                                          std::uint64_t& start, CoderPool* pool) const;
    SzResult<std::vector<std::uint8_t>> decode_encoded_header(const StreamsInfo& si);

    std::unique_ptr<io::Reader> src_;
    std::uint64_t file_size_ = 0;
    std::uint64_t count_cap_ = 0;  // no count in the header may exceed this
    unsigned threads_ = 1;
    std::string password_;
    mutable KeyCache keys_;
    StreamsInfo main_;
    std::vector<std::uint64_t> main_pack_offsets_;  // where each packed stream of main_ starts
    std::vector<FileEntry> files_;
    std::vector<std::size_t> first_in_folder_;  // the first file of each block (FileList::Build)
    std::vector<std::uint8_t> header_;  // the decoded header, kept for FileList::Stream
    FileTable table_;
};

// CRC-32 as the format uses it.
using codec::crc32_update;

}  // namespace kestravon::sevenz
