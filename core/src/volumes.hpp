// Archives stored as a set of parts, opened as one archive: numbered parts (name.7z.001,
// name.zip.001, ...) that join into the archive, and ZIP archives split by their writer
// (name.z01, name.z02, ..., name.zip) whose offsets count within each part.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "io/io.hpp"

namespace kestravon {

// The parts joined, in order, in an unnamed temporary file that lives as long as the set.
class ArchiveSet {
public:
    ArchiveSet(io::File joined, Path name, std::vector<std::uint64_t> disk_starts);
    ~ArchiveSet();
    ArchiveSet(const ArchiveSet&) = delete;
    ArchiveSet& operator=(const ArchiveSet&) = delete;

    // A path that opens the joined data.
    const Path& path() const { return path_; }
    // The archive's own name: "dir/name.7z" for "dir/name.7z.003", "dir/name.zip" for "dir/name.z02".
    const Path& name() const { return name_; }

private:
    io::File joined_;
    Path path_, name_;
    std::uint64_t dev_ = 0, ino_ = 0;
};

// The set that `archive` is one part of, whichever part it is; none when it is a file of its
// own. A part missing from the set is an error that names it.
Result<std::unique_ptr<ArchiveSet>> open_set(const Path& archive);

// Where each part of a ZIP archive split by its writer starts, when `file` holds such a set
// joined by open_set (one offset per part, the first 0); empty for any other file.
std::vector<std::uint64_t> zip_disk_starts(const io::File& file);

// The numbered parts (name.001, name.002, ...) of the series that `path` belongs to, from the
// first on; none when `path` is not named as a numbered part. A hole in the series (a part
// missing while a later one exists, or the first one missing) is an error naming the part.
Result<std::optional<std::vector<Path>>> numbered_parts(const Path& path);

}  // namespace kestravon
