// The 7z file list read one record at a time (what listing uses) against 7zz's technical
// listing of the same archive: every record's name, size, times, attributes, CRC, block,
// anti flag and encryption, over archives whose file lists use each optional property in
// its different forms (absent, defined for all, defined for some).
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "sevenz/reader.hpp"
#include "test_util.hpp"
#include "text/text.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace fsys = std::filesystem;

namespace {

using Record = std::map<std::string, std::string>;

// The records of `7zz l -slt`, in order (times in UTC).
std::vector<Record> peer_records(const fsys::path& archive, const std::string& password) {
    std::string pw = password.empty() ? "" : " -p" + q(password);
    std::istringstream in(capture("TZ=UTC LC_ALL=C.UTF-8 7zz l -slt -bd" + pw + " " + q(archive)));
    std::vector<Record> out;
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
        if (line == "----------") {
            started = true;
            continue;
        }
        if (!started) continue;
        if (line.empty()) continue;
        auto eq = line.find(" = ");
        std::string key = eq == std::string::npos ? line.substr(0, line.size() - 2) : line.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
        if (key == "Path") out.emplace_back();
        if (!out.empty()) out.back()[key] = value;
    }
    return out;
}

std::string filetime_text(std::optional<std::uint64_t> ft) {
    if (!ft) return "";
    std::time_t secs = static_cast<std::time_t>(*ft / 10000000) - 11644473600;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%07llu", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long long>(*ft % 10000000));
    return buf;
}

// Attributes as 7zz shows them for files and folders: the Windows letters, then the Unix mode.
std::string attributes_text(std::optional<std::uint32_t> a) {
    if (!a) return "";
    std::string s;
    const std::pair<std::uint32_t, char> letters[] = {{0x1, 'R'}, {0x2, 'H'}, {0x4, 'S'}, {0x10, 'D'}, {0x20, 'A'}};
    for (auto [bit, c] : letters)
        if (*a & bit) s += c;
    if (*a & 0x8000) {
        const std::uint32_t mode = *a >> 16;
        s += ' ';
        s += (mode & 0170000) == 0040000 ? 'd' : (mode & 0170000) == 0120000 ? 'l' : '-';
        const char* rwx = "rwxrwxrwx";
        for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
    }
    return s;
}

// Field by field what 7zz shows for the record (keys 7zz leaves out read as empty).
Record our_record(const sevenz::FileEntry& f, const std::string& name, bool encrypted) {
    Record r;
    r["Path"] = name;
    r["Size"] = std::to_string(f.size);
    r["Modified"] = filetime_text(f.mtime);
    r["Created"] = filetime_text(f.ctime);
    r["Accessed"] = filetime_text(f.atime);
    r["Attributes"] = attributes_text(f.attributes);
    char crc[16] = "";
    if (f.crc) std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(*f.crc));
    r["CRC"] = crc;
    r["Block"] = f.has_stream ? std::to_string(f.folder) : "";
    r["Anti"] = f.is_anti ? "+" : "-";
    r["Encrypted"] = encrypted ? "+" : "-";
    return r;
}

struct ListCase {
    const char* label;
    const char* commands;  // run in a folder holding the tree `t`; leave the archive as a.7z
    const char* password;
};

class SevenzFileList : public ::testing::TestWithParam<ListCase> {};

TEST_P(SevenzFileList, RecordsMatchPeerListing) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    if (std::string(GetParam().commands).starts_with("bsdtar") && !have_tool("bsdtar"))
        GTEST_SKIP() << "bsdtar is not installed";
    ScratchDir dir;
    const fsys::path t = dir / "t";
    fsys::create_directories(t / "sub" / "deeper");
    fsys::create_directories(t / "empty dir");
    write_file(t / "a.txt", "alpha\n");
    write_file(t / "empty", "");
    write_file(t / "sub" / "b.bin", std::string(3000, 'b'));
    write_file(t / "sub" / "deeper" / "c", "see");
    write_file(t / "sub" / "also empty", "");
    write_file(t / "caf\xC3\xA9.txt", "accent");                  // é: two bytes in UTF-8
    write_file(t / "\xE6\x97\xA5\xE6\x9C\xAC", "wide");            // two CJK letters
    write_file(t / "x\xF0\x9F\x98\x80y", "outside the BMP");       // a surrogate pair in UTF-16
    ASSERT_EQ(run("cd " + q(dir.path()) + " && (" + GetParam().commands + ") >/dev/null"), 0) << GetParam().commands;
    const fsys::path archive = dir / "a.7z";
    const std::string password = GetParam().password;

    auto peer = peer_records(archive, password);
    ASSERT_FALSE(peer.empty());

    auto file = io::File::open_read(archive);
    ASSERT_TRUE(file);
    auto reader = sevenz::Reader::open(std::make_unique<io::File>(std::move(*file)), password,
                                       sevenz::Reader::FileList::Stream);
    ASSERT_TRUE(reader) << reader.error().text;
    auto cursor = (*reader)->cursor();
    EXPECT_EQ(cursor.count(), peer.size());
    // The records built for extraction are the same, and so is the public listing.
    auto full_file = io::File::open_read(archive);
    ASSERT_TRUE(full_file);
    auto full = sevenz::Reader::open(std::make_unique<io::File>(std::move(*full_file)), password);
    ASSERT_TRUE(full) << full.error().text;
    auto listed = list(archive, password.empty() ? std::nullopt : std::optional<std::string>(password));
    ASSERT_TRUE(listed);
    ASSERT_EQ((*full)->files().size(), peer.size());
    ASSERT_EQ(listed->size(), peer.size());

    sevenz::FileEntry f;
    std::span<const std::uint8_t> name16;
    std::size_t i = 0;
    bool saw_anti = false;
    for (; cursor.next(f, name16); ++i) {
        ASSERT_LT(i, peer.size());
        const std::string name =
            text::utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(name16.data()), name16.size()));
        const bool encrypted = f.has_stream && (*reader)->folder_encrypted(f.folder);
        Record ours = our_record(f, name, encrypted);
        Record theirs;
        for (const auto& [key, value] : ours) theirs[key] = peer[i].count(key) ? peer[i].at(key) : "";
        if (theirs["Anti"].empty()) theirs["Anti"] = "-";
        // 7zz shows a folder without attributes (an anti-item) with the folder letter alone.
        if (!f.attributes && f.is_dir && theirs["Attributes"] == "D") theirs["Attributes"] = "";
        EXPECT_EQ(ours, theirs) << "record " << i;
        saw_anti |= f.is_anti;

        if (!f.is_anti) {
            EXPECT_EQ(f.is_dir, fsys::is_directory(dir / name)) << name;
        }
        const auto& g = (*full)->files()[i];
        EXPECT_EQ(g.name, name);
        EXPECT_EQ(our_record(g, g.name, encrypted), ours);
        EXPECT_EQ(g.is_dir, f.is_dir);
        EXPECT_EQ(g.has_stream, f.has_stream);
        const auto& e = (*listed)[i];
        EXPECT_EQ(e.name, name);
        EXPECT_EQ(e.size, f.size);
        EXPECT_EQ(e.is_dir, f.is_dir);
        EXPECT_EQ(e.encrypted, encrypted);
    }
    EXPECT_EQ(i, peer.size());
    if (std::string(GetParam().label) == "anti_items") {
        EXPECT_TRUE(saw_anti);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, SevenzFileList,
    ::testing::Values(
        ListCase{"defaults", "7zz a -bd a.7z t", ""},
        ListCase{"all_times_plain_header", "7zz a -bd -mtc=on -mta=on -mhc=off a.7z t", ""},
        ListCase{"no_mtime_no_attributes_unsolid", "7zz a -bd -mtm=off -mtr=off -ms=off a.7z t", ""},
        ListCase{"blocks_of_two_files", "7zz a -bd -ms=2f -m0=LZMA a.7z t", ""},
        ListCase{"encrypted_data", "7zz a -bd -p'pw 1' -mhe=off a.7z t", "pw 1"},
        ListCase{"encrypted_header", "7zz a -bd -p'pw 1' -mhe=on -mtc=on a.7z t", "pw 1"},
        // Files with data first, then the empty files and folders (counted apart in the header).
        ListCase{"empty_members_after_data", "bsdtar --format 7zip -cf a.7z t/a.txt t/sub t", ""},
        ListCase{"only_empty_members", "7zz a -bd a.7z t/empty 't/empty dir' t/sub/'also empty'", ""},
        // An update archive: the removed file and folder become anti-items (no times, no
        // attributes), the new file and the changed one are stored.
        ListCase{"anti_items",
                 "7zz a -bd base.7z t && rm t/a.txt && rm -r 't/empty dir' && echo new > t/n && echo changed > t/empty"
                 " && 7zz u -bd base.7z -u- '-up0q3r2x2y2z0w2!a.7z' t",
                 ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
