// The 7z branch of listing and extraction, over a 7z file or the archive behind a lock header.
#include <memory>
#include <optional>
#include <span>

#include "error.hpp"
#include "fs/filetime.hpp"
#include "extract/extract.hpp"
#include "extract/member.hpp"
#include "sevenz/reader.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace {

// Attribute bits: directory, and the Unix extension (a Unix mode in the upper 16 bits).
constexpr std::uint32_t kAttrUnixExtension = 0x8000;

void fill_facts(Entry& e, const sevenz::FileEntry& f, const sevenz::Reader& reader) {
    if (f.mtime) e.mtime = from_filetime(*f.mtime);
    if (f.attributes && (*f.attributes & kAttrUnixExtension)) {
        std::uint32_t mode = *f.attributes >> 16;
        e.mode = mode & 07777;
        if ((mode & 0170000) == 0120000 && !f.is_dir) e.link = LinkKind::Symbolic;
    }
    if (f.has_stream) {
        e.method = reader.folder_method(f.folder);
        e.packed_size = reader.folder_packed_alone(f.folder);
    } else if (!f.is_dir) {
        e.packed_size = 0;
    }
}

}  // namespace

std::string unnamed_7z_entry(const Path& archive) {
    std::string stem = archive.stem().string();
    return stem.empty() || stem == "." || stem == ".." || !text::utf8_valid(stem) ? "file" : stem;
}

Result<void> list_7z(std::unique_ptr<io::Reader> source, const std::optional<std::string>& password,
                     EntrySink& sink, const std::string& unnamed) {
    // The file records are read from the header one at a time: nothing is kept per file.
    auto reader = sevenz::Reader::open(std::move(source), password.value_or(std::string()),
                                       sevenz::Reader::FileList::Stream);
    if (!reader) return fail(from_7z(reader.error()));
    auto files = (*reader)->cursor();
    sink.expect(files.count());
    sevenz::FileEntry f;
    std::span<const std::uint8_t> name;
    while (files.next(f, name)) {
        Entry e;
        e.name = name.empty() ? unnamed
                              : text::utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
        e.size = f.size;
        e.is_dir = f.is_dir;
        e.encrypted = f.has_stream && (*reader)->folder_encrypted(f.folder);
        e.legacy_name = false;
        fill_facts(e, f, **reader);
        sink.entry(std::move(e));
        if (sink.stopped()) return fail(cancelled_error());
    }
    return {};
}

namespace {

// A 7z entry's data as the walk hands it over, counted as it is read. Skipped entries are read
// through so that a solid block stays in step.
class SevenZipData final : public PieceData {
public:
    SevenZipData(io::Reader& stored, ProgressTracker& progress, bool encrypted)
        : data_(stored, progress), encrypted_(encrypted) {}

    Result<void> skip(std::span<std::uint8_t> buf) override {
        for (;;) {
            auto n = read(buf);
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) return {};
        }
    }

private:
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        auto n = data_.read(buf);
        if (!n) return fail(encrypted_ ? Error::wrong_password() : from_7z(n.error().text()));
        return *n;
    }
    ProgressReader data_;
    bool encrypted_;
};

}  // namespace

Result<void> extract_7z(std::unique_ptr<io::Reader> source, MemberStep& step, const std::string& unnamed) {
    const ExtractOptions& options = step.options();
    ProgressTracker& progress = step.progress();
    auto opened = sevenz::Reader::open(std::move(source), options.password.value_or(std::string()));
    if (!opened) return fail(from_7z(opened.error()));
    sevenz::Reader& reader = **opened;

    bool encrypted = false;
    for (std::size_t i = 0; i < reader.files().size() && !encrypted; ++i) encrypted = reader.is_encrypted(i);
    if (encrypted && !options.password) return fail(Error::password_required());
    if (progress.active()) {
        std::uint64_t total = 0;
        for (const auto& f : reader.files()) total += f.size;
        progress.totals(total, reader.files().size());
    }

    // The step's failure ends the walk; the walk's own failure (a damaged header, a block
    // that cannot be decoded) is the archive's.
    std::optional<Error> recorded;
    auto walked = reader.walk([&](const sevenz::FileEntry& entry, io::Reader& stored) -> sevenz::SzResult<bool> {
        SevenZipData data(stored, progress, encrypted);
        Member m;
        m.name = entry.name.empty() ? unnamed : entry.name;
        m.is_dir = entry.is_dir;
        m.size = entry.size;
        Entry facts;
        fill_facts(facts, entry, reader);
        m.mtime = facts.mtime;
        m.mode = facts.mode;
        if (options.restore_links) m.link = facts.link;
        auto ok = step(m, data);
        if (!ok) recorded = std::move(ok.error());
        return ok.has_value();
    });
    if (!walked) {
        if (encrypted) return fail(Error::wrong_password());
        return fail(from_7z(walked.error()));
    }
    if (recorded) return fail(std::move(*recorded));
    return {};
}

}  // namespace kestravon
