// Reading 7z archives: the header, the file list, and a walk over every entry's data.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/io.hpp"
#include "sevenz/aes.hpp"
#include "sevenz/archive.hpp"

namespace kestravon::sevenz {

class CoderPool;

class Reader {
public:
    // Reads the signature header and the header (decoding it when it is stored encoded).
    // An empty password means none was given.
    static SzResult<std::unique_ptr<Reader>> open(std::unique_ptr<io::Reader> source, std::string password);

    const std::vector<FileEntry>& files() const { return files_; }
    // Moves file i's name out (listing hands the names on instead of copying them).
    std::string take_name(std::size_t file) { return std::move(files_[file].name); }
    // The file's data lies in an encrypted block.
    bool is_encrypted(std::size_t file) const;

    // What the walk hands each entry: the entry and its data (exactly its size; CRC-checked at its end).
    // Returning false stops the walk; an error ends it with that error.
    using Step = std::function<SzResult<bool>(const FileEntry&, io::Reader& data)>;
    // Entries with data block by block (a block is decoded once, front to back), then the
    // entries without data in file-list order.
    SzResult<void> walk(const Step& step);

private:
    Reader() = default;
    SzResult<void> read_header(std::vector<std::uint8_t> header);
    SzResult<std::unique_ptr<io::Reader>> folder_stream(const StreamsInfo& si, std::size_t folder,
                                                        CoderPool* pool = nullptr);
    SzResult<std::vector<std::uint8_t>> decode_encoded_header(const StreamsInfo& si);

    std::unique_ptr<io::Reader> src_;
    std::uint64_t file_size_ = 0;
    std::uint64_t count_cap_ = 0;  // no count in the header may exceed this
    std::string password_;
    KeyCache keys_;
    StreamsInfo main_;
    std::vector<FileEntry> files_;
};

// CRC-32 as the format uses it.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace kestravon::sevenz
