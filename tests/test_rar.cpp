// RAR reading: listing and extraction of real archives (RAR 4 and RAR 5) against bsdtar,
// encryption, damage, and volume sets followed through the engine's volume callback.
#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "extract/extract.hpp"
#include "kestravon/kestravon.hpp"
#include "rar/headers.hpp"
#include "rar/rar.hpp"
#include "text/text.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

#define NEED_FIXTURES()                                                                  \
    do {                                                                                 \
        if (thirdparty_dir().empty()) GTEST_SKIP() << "third-party archives are absent"; \
    } while (0)

sfs::path fixture(const std::string& name) { return thirdparty_dir() / ("test_read_format_" + name); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// What bsdtar extracts, as snapshot() describes it, without the members named in `links`
// (links are never written here).
std::map<std::string, std::string> bsdtar_tree(const sfs::path& archive, const std::vector<std::string>& links) {
    ScratchDir out;
    EXPECT_EQ(run("cd " + q(out.path()) + " && bsdtar -xf " + q(archive) + " 2>/dev/null"), 0) << archive;
    auto tree = snapshot(out.path());
    for (const auto& l : links) tree.erase(l);
    return tree;
}

std::set<std::string> relative(const std::vector<Path>& files, const Path& root) {
    std::set<std::string> out;
    for (const auto& f : files) out.insert(f.lexically_relative(root).string());
    return out;
}

std::set<std::string> files_of(const std::map<std::string, std::string>& tree) {
    std::set<std::string> out;
    for (const auto& [name, what] : tree)
        if (what.rfind("F:", 0) == 0) out.insert(name);
    return out;
}

// Copies some volumes of a set into `dir`.
void copy_volumes(const std::string& stem, const std::vector<int>& numbers, int width, const sfs::path& dir) {
    for (int n : numbers) {
        std::string num = std::to_string(n);
        num.insert(0, static_cast<std::size_t>(width) - num.size(), '0');
        std::string name = "test_read_format_" + stem + ".part" + num + ".rar";
        sfs::copy_file(thirdparty_dir() / name, dir / name);
    }
}

std::string error_text(const Error& e) { return e.display(); }

// The UnRAR library's engine decrypts and reads what libarchive's cannot; some cases differ.
bool unrar_engine() { return std::string(rar::engine_name()) == "unrar"; }

struct Plain {
    const char* fixture;
    std::vector<std::string> links;
};

const Plain kPlain[] = {
    {"rar.rar", {"testlink"}},
    {"rar_compress_best.rar", {"testlink"}},
    {"rar_filter.rar", {}},
    {"rar5_stored.rar", {}},
    {"rar5_compressed.rar", {}},
    {"rar5_multiple_files.rar", {}},
    {"rar5_multiple_files_solid.rar", {}},
    {"rar5_solid.rar", {}},
    {"rar5_stored_manyfiles.rar", {}},
    {"rar5_win32.rar", {}},
    {"rar5_symlink.rar", {"symlink.txt", "dirlink"}},
    {"rar5_hardlink.rar", {"hardlink.txt"}},
    {"rar5_unicode.rar",
     {"\u24BD\u24D0\u24E1\u24D3 \u24C1\u24D8\u24DD\u24DA.txt",
      "\U0001D4AE\U0001D4CE\U0001D4C2\U0001D4B7\U0001D45C\U0001D4C1\U0001D4BE\U0001D4B8 \U0001D43F\U0001D4BE\U0001D4C3\U0001D4C0.txt"}},
};

}  // namespace

// Every plain archive extracts to what bsdtar extracts, byte for byte, links left out; the
// report lists exactly the files written; the listing names what bsdtar names, in order.
TEST(RarFixtures, ExtractAndListMatchBsdtar) {
    NEED_FIXTURES();
    if (!have_tool("bsdtar")) GTEST_SKIP() << "bsdtar is needed";
    for (const auto& c : kPlain) {
        SCOPED_TRACE(c.fixture);
        sfs::path archive = fixture(c.fixture);
        auto expected = bsdtar_tree(archive, c.links);

        ScratchDir dest;
        auto report = extract(archive, dest.path(), ExtractOptions{});
        ASSERT_TRUE(report) << report.error();
        auto got = snapshot(dest.path());
        EXPECT_TRUE(got == expected) << "extracted tree differs from bsdtar's";
        for (const auto& [name, what] : expected)
            EXPECT_TRUE(got.count(name) && got[name] == what) << name << " differs or is missing";
        for (const auto& [name, what] : got) EXPECT_TRUE(expected.count(name)) << name << " was not expected";
        EXPECT_EQ(relative(report->files, dest.path()), files_of(expected));
        EXPECT_EQ(report->files.size(), files_of(expected).size()) << "a file reported twice";
        EXPECT_EQ(report->legacy_names, 0u);

        auto entries = list(archive);
        ASSERT_TRUE(entries) << entries.error();
        std::vector<std::string> names;
        for (const auto& e : *entries) {
            names.push_back(e.name);
            EXPECT_FALSE(e.encrypted) << e.name;
            EXPECT_FALSE(e.legacy_name) << e.name;
        }
        EXPECT_EQ(names, lines(capture("LC_ALL=C.UTF-8 bsdtar -tf " + q(archive) + " 2>/dev/null")));
    }
}

TEST(RarFixtures, ListingGivesSizesAndFolders) {
    NEED_FIXTURES();
    auto entries = list(fixture("rar.rar"));
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 5u);
    struct Want { const char* name; std::uint64_t size; bool dir; };
    // A symbolic link's size is its target's length for the UnRAR library, nothing for libarchive.
    const std::uint64_t link_size = unrar_engine() ? 8 : 0;
    const Want want[] = {{"test.txt", 20, false}, {"testlink", link_size, false}, {"testdir/test.txt", 20, false},
                         {"testdir", 0, true}, {"testemptydir", 0, true}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ((*entries)[i].name, want[i].name);
        EXPECT_EQ((*entries)[i].size, want[i].size) << want[i].name;
        EXPECT_EQ((*entries)[i].is_dir, want[i].dir) << want[i].name;
    }
}

// The RAR library ends the whole process when it cannot convert a member's name (bytes that are
// not UTF-8) while errno holds ENOMEM, even an ENOMEM left by something unrelated and long
// handled. A host that once recovered from a failed allocation must still get an answer.
TEST(RarFixtures, AStaleOutOfMemoryErrnoDoesNotEndTheProcess) {
    NEED_FIXTURES();
    // rar5_stored.rar with the first byte of its one name made 0xFF, the header CRC made right.
    std::string bytes = read_file(fixture("rar5_stored.rar"));
    const std::size_t name = bytes.find("helloworld.txt"), header = 23, crc_from = 27, crc_to = 72;
    ASSERT_TRUE(name > crc_from && name < crc_to) << "the fixture changed";
    bytes[name] = '\xFF';
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + crc_from), static_cast<uInt>(crc_to - crc_from)));
    for (int i = 0; i < 4; ++i) bytes[header + i] = static_cast<char>(crc >> (8 * i));
    ScratchDir dir;
    write_file(dir / "bad-name.rar", bytes);

    errno = ENOMEM;
    auto entries = list(dir / "bad-name.rar");
    if (unrar_engine()) {
        // The UnRAR library drops a name that is not UTF-8 (as unrar does); a member without a
        // name is a damaged header.
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error().kind(), ErrorKind::Damaged);
        errno = ENOMEM;
        auto report = extract(dir / "bad-name.rar", dir / "out", ExtractOptions{});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), ErrorKind::Damaged);
        return;
    }
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].size, 29u);

    errno = ENOMEM;
    auto report = extract(dir / "bad-name.rar", dir / "out", ExtractOptions{});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files.size(), 1u);
}

// Links of every kind are skipped: nothing is created for them and nothing counted.
TEST(RarFixtures, LinksAreNeverCreated) {
    NEED_FIXTURES();
    ScratchDir dest;
    auto report = extract(fixture("rar5_symlink.rar"), dest.path(), ExtractOptions{});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(relative(report->files, dest.path()), (std::set<std::string>{"file.txt"}));
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(dest / "symlink.txt")));
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(dest / "dirlink")));
    EXPECT_TRUE(sfs::is_directory(dest / "dir"));
}

TEST(RarFixtures, ConflictPolicySkipLeavesExistingFile) {
    NEED_FIXTURES();
    ScratchDir dest;
    write_file(dest / "test.txt", "mine");
    ExtractOptions opts;
    opts.on_conflict = ConflictPolicy::Skip;
    auto report = extract(fixture("rar.rar"), dest.path(), opts);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(read_file(dest / "test.txt"), "mine");
    EXPECT_EQ(relative(report->files, dest.path()), (std::set<std::string>{"testdir/test.txt"}));
}

// Encrypted members are listed as such without a password. Extraction stops at the first
// encrypted member without a password (even one the selection leaves out); with a password it
// says plainly that this build cannot decrypt.
TEST(RarEncryption, EncryptedMembers) {
    NEED_FIXTURES();
    for (const char* name : {"rar4_encrypted.rar", "rar5_encrypted.rar"}) {
        SCOPED_TRACE(name);
        sfs::path archive = fixture(name);
        auto entries = list(archive);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 4u);
        const bool want[] = {false, true, false, true};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ((*entries)[i].encrypted, want[i]) << (*entries)[i].name;
            EXPECT_EQ((*entries)[i].size, 18u);
        }
        ASSERT_TRUE(list(archive, std::string("password")));

        {
            ScratchDir dest;
            auto r = extract(archive, dest.path(), ExtractOptions{});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::PasswordRequired);
            EXPECT_EQ(snapshot(dest.path()), (std::map<std::string, std::string>{{"a.txt", "F:This is from a.txt"}}));
        }
        {
            ScratchDir dest;
            ExtractOptions opts;
            opts.only = std::vector<std::string>{"a.txt", "c.txt"};
            auto r = extract(archive, dest.path(), opts);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::PasswordRequired);
            opts.password = "password";
            auto ok = extract(archive, dest.path(), opts);
            ASSERT_TRUE(ok) << ok.error();
            EXPECT_EQ(read_file(dest / "c.txt"), "This is from c.txt");
        }
        {
            ScratchDir dest;
            ExtractOptions opts;
            opts.password = "password";
            auto r = extract(archive, dest.path(), opts);
            ASSERT_FALSE(r);
            if (unrar_engine()) {
                // b.txt opens with "password"; d.txt was encrypted with another one.
                EXPECT_EQ(r.error().kind(), ErrorKind::WrongPassword) << r.error();
                EXPECT_EQ(snapshot(dest.path()),
                          (std::map<std::string, std::string>{{"a.txt", "F:This is from a.txt"},
                                                              {"b.txt", "F:This is from b.txt"},
                                                              {"c.txt", "F:This is from c.txt"}}));
            } else {
                EXPECT_EQ(r.error().kind(), ErrorKind::Other);
                EXPECT_EQ(error_text(r.error()), "this build cannot decrypt RAR archives");
                EXPECT_EQ(snapshot(dest.path()), (std::map<std::string, std::string>{{"a.txt", "F:This is from a.txt"}}));
            }
        }
    }
}

TEST(RarEncryption, EncryptedDataWritesNothing) {
    NEED_FIXTURES();
    sfs::path archive = fixture("rar_encryption_data.rar");
    auto entries = list(archive);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE((*entries)[0].encrypted && (*entries)[1].encrypted);
    ScratchDir dest;
    auto r = extract(archive, dest.path(), ExtractOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PasswordRequired);
    EXPECT_TRUE(sfs::is_empty(dest.path()));
}

TEST(RarEncryption, EncryptedHeaders) {
    NEED_FIXTURES();
    struct Case { const char* name; const char* password; };
    for (const Case c : {Case{"rar_encryption_header.rar", "12345678"}, Case{"rar5_encrypted_filenames.rar", "password"}}) {
        SCOPED_TRACE(c.name);
        sfs::path archive = fixture(c.name);
        const std::string wrong = std::string(c.password) == "password" ? "12345678" : "password";
        auto l = list(archive);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().kind(), ErrorKind::PasswordRequired);
        auto lp = list(archive, wrong);
        ASSERT_FALSE(lp);
        if (unrar_engine()) EXPECT_EQ(lp.error().kind(), ErrorKind::WrongPassword) << lp.error();
        else EXPECT_EQ(error_text(lp.error()), "this build cannot decrypt RAR archives");

        ScratchDir dest;
        auto r = extract(archive, dest.path(), ExtractOptions{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::PasswordRequired);
        ExtractOptions opts;
        opts.password = wrong;
        auto rp = extract(archive, dest.path(), opts);
        ASSERT_FALSE(rp);
        EXPECT_EQ(rp.error().kind(), unrar_engine() ? ErrorKind::WrongPassword : ErrorKind::Other) << rp.error();
        EXPECT_TRUE(sfs::is_empty(dest.path()));
        if (unrar_engine()) {
            opts.password = c.password;
            auto ok = extract(archive, dest.path(), opts);
            ASSERT_TRUE(ok) << ok.error();
            EXPECT_FALSE(ok->files.empty());
            ASSERT_TRUE(list(archive, std::string(c.password)));
        }
    }
}

// Damage comes out as the error model's texts, and a member whose data fails its check leaves
// no file behind.
TEST(RarDamage, DamagedArchives) {
    NEED_FIXTURES();
    struct Case { const char* name; const char* list_error; const char* extract_error; };
    const Case cases[] = {
        {"rar_invalid1.rar", "archive is damaged: File CRC error", "archive is damaged: File CRC error"},
        {"rar5_truncated_huff.rar", "archive is damaged: Archive header damaged", "archive is damaged: Archive header damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = list(fixture(c.name));
        // The UnRAR library lists the member of rar_invalid1.rar (as unrar does); its data fails.
        if (unrar_engine() && std::string(c.name) == "rar_invalid1.rar") {
            ASSERT_TRUE(l) << l.error();
            EXPECT_EQ(l->size(), 1u);
        } else {
            ASSERT_FALSE(l);
            EXPECT_EQ(error_text(l.error()), c.list_error);
        }
        ScratchDir dest;
        auto r = extract(fixture(c.name), dest.path(), ExtractOptions{});
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), c.extract_error);
        EXPECT_TRUE(sfs::is_empty(dest.path()));
    }
}

// Stored members too: their data is checked against the header's CRC here.
TEST(RarDamage, CorruptDataIsCrcErrorAndLeavesNothing) {
    NEED_FIXTURES();
    struct Case { const char* name; const char* text; };
    const Case cases[] = {{"rar5_stored.rar", "hello libarchive"}, {"rar.rar", "test text"},
                          {"rar5_compressed.rar", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = read_file(fixture(c.name));
        auto at = c.text ? bytes.find(c.text) : bytes.size() / 2;
        ASSERT_NE(at, std::string::npos);
        bytes[at + 1] ^= 0x20;
        ScratchDir dir;
        write_file(dir / "bad.rar", bytes);
        sfs::create_directory(dir / "out");
        auto r = extract(dir / "bad.rar", dir / "out", ExtractOptions{});
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), "archive is damaged: File CRC error");
        EXPECT_TRUE(sfs::is_empty(dir / "out")) << "a damaged member left a file behind";
        ASSERT_TRUE(list(dir / "bad.rar")) << "listing does not read member data";
    }
}

TEST(RarDamage, TruncatedArchives) {
    NEED_FIXTURES();
    for (const char* name : {"rar.rar", "rar5_multiple_files.rar", "rar5_solid.rar"}) {
        std::string bytes = read_file(fixture(name));
        // A RAR archive may lack its end header, so only cuts into headers or data must fail.
        for (std::size_t cut : {std::size_t(10), bytes.size() / 3, bytes.size() / 2, bytes.size() * 3 / 4}) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
            ScratchDir dir;
            write_file(dir / "cut.rar", bytes.substr(0, cut));
            auto l = list(dir / "cut.rar");
            if (!l) {
                EXPECT_EQ(l.error().kind(), ErrorKind::Damaged) << l.error();
            }
            auto r = extract(dir / "cut.rar", dir / "out", ExtractOptions{});
            ASSERT_FALSE(r) << "a truncated archive extracted without error";
            EXPECT_EQ(r.error().kind(), ErrorKind::Damaged) << r.error();
        }
    }
}

// ---------------------------------------------------------------- volume sets

TEST(RarVolumes, Rar5SetFromAnyVolume) {
    NEED_FIXTURES();
    std::map<std::string, std::string> first;
    for (const char* vol : {"part01", "part05", "part08"}) {
        SCOPED_TRACE(vol);
        sfs::path archive = fixture(std::string("rar5_multiarchive.") + vol + ".rar");
        auto entries = list(archive);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 2u) << "a member spanning volumes is listed once";
        EXPECT_EQ((*entries)[0].name, "home/antek/temp/build/unrar5/libarchive/bin/bsdcat_test");
        EXPECT_EQ((*entries)[0].size, 144608u);
        EXPECT_EQ((*entries)[1].size, 365672u);

        ScratchDir dest;
        auto report = extract(archive, dest.path(), ExtractOptions{});
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(report->files.size(), 2u);
        EXPECT_EQ(sfs::file_size(report->files[0]), 144608u);
        EXPECT_EQ(sfs::file_size(report->files[1]), 365672u);
        auto tree = snapshot(dest.path());
        if (first.empty()) first = tree;
        else EXPECT_TRUE(tree == first) << "extraction depends on the volume given";
    }
}

TEST(RarVolumes, Rar4SetListsOnceAndExtractsSpanningMember) {
    NEED_FIXTURES();
    if (!have_tool("bsdtar")) GTEST_SKIP() << "bsdtar is needed";
    for (const char* vol : {"part0001", "part0003"}) {
        SCOPED_TRACE(vol);
        sfs::path archive = fixture(std::string("rar_multivolume.") + vol + ".rar");
        auto entries = list(archive);
        ASSERT_TRUE(entries) << entries.error();
        std::vector<std::string> names;
        for (const auto& e : *entries) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"ppmd_lzss_conversion_test.txt", "LibarchiveAddingTest.html",
                                                   "testlink", "testdir/test.txt", "testdir/LibarchiveAddingTest.html",
                                                   "testdir", "testemptydir"}));
        EXPECT_EQ((*entries)[0].size, 241647978u);
    }
    // LibarchiveAddingTest.html runs from the third volume into the fourth; the same page is in
    // a single-volume archive that bsdtar reads.
    auto page = bsdtar_tree(fixture("rar_compress_best.rar"), {"testlink", "testemptydir"});
    ScratchDir dest;
    ExtractOptions opts;
    opts.only = std::vector<std::string>{"LibarchiveAddingTest.html", "testdir"};
    auto report = extract(fixture("rar_multivolume.part0002.rar"), dest.path(), opts);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(snapshot(dest.path()) == page) << "contents differ from the single-volume copy";
}

TEST(RarVolumes, OldStyleNamesAreFollowed) {
    NEED_FIXTURES();
    ScratchDir dir;
    const char* names[] = {"old.rar", "old.r00", "old.r01", "old.r02"};
    for (int i = 0; i < 4; ++i)
        sfs::copy_file(fixture("rar_multivolume.part000" + std::to_string(i + 1) + ".rar"), dir / names[i]);
    auto entries = list(dir / "old.rar");
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(entries->size(), 7u);
}

TEST(RarVolumes, MissingVolume) {
    NEED_FIXTURES();
    ScratchDir dir;
    copy_volumes("rar5_multiarchive", {1, 2, 3, 4, 6, 7, 8}, 2, dir.path());
    sfs::path archive = dir / "test_read_format_rar5_multiarchive.part02.rar";

    // Listing moves to the next volume while it reads headers, extraction while it reads data.
    auto l = list(archive);
    ASSERT_FALSE(l);
    EXPECT_EQ(error_text(l.error()), "archive is damaged: Could not open archive");

    sfs::path dest = dir / "out";
    auto r = extract(archive, dest, ExtractOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "archive is damaged: Could not open next volume");
    // The member completed before the gap stays; the one across it leaves nothing.
    auto tree = snapshot(dest);
    std::set<std::string> files = files_of(tree);
    EXPECT_EQ(files, (std::set<std::string>{"home/antek/temp/build/unrar5/libarchive/bin/bsdcat_test"}));

    // Without the first volume the set cannot be opened at all.
    sfs::remove(dir / "test_read_format_rar5_multiarchive.part01.rar");
    auto r1 = extract(archive, dir / "out2", ExtractOptions{});
    ASSERT_FALSE(r1);
    EXPECT_EQ(error_text(r1.error()), "archive is damaged: Could not open archive");
}

// The engine reports each volume it moves to, and asks for a missing one by name.
TEST(RarVolumes, CallbackSeesEveryVolume) {
    NEED_FIXTURES();
    struct Seen {
        std::vector<std::pair<std::string, std::intptr_t>> calls;
    };
    auto callback = [](unsigned msg, std::intptr_t user, std::intptr_t p1, std::intptr_t p2) -> int {
        if (msg != rar::UCM_CHANGEVOLUMEW) return 0;
        auto* seen = reinterpret_cast<Seen*>(user);
        seen->calls.emplace_back(sfs::path(text::wide_to_utf8(reinterpret_cast<const wchar_t*>(p1))).filename().string(), p2);
        return p2 == rar::RAR_VOL_NOTIFY ? 0 : -1;
    };
    auto run_set = [&](const sfs::path& first, Seen& seen) {
        std::wstring name = text::utf8_to_wide(first.string());
        rar::OpenArchiveData data;
        data.arc_name = name.c_str();
        data.open_mode = rar::RAR_OM_EXTRACT;
        rar::ArchivePtr arc(rar::open_archive(data));
        EXPECT_TRUE(arc);
        if (!arc) return -1;
        rar::set_callback(arc.get(), callback, reinterpret_cast<std::intptr_t>(&seen));
        rar::HeaderData h;
        int r;
        while ((r = rar::read_header(arc.get(), h)) == ERAR_SUCCESS)
            if ((r = rar::process_file(arc.get(), rar::RAR_TEST)) != ERAR_SUCCESS) return r;
        return r;
    };

    Seen whole;
    EXPECT_EQ(run_set(fixture("rar5_multiarchive.part01.rar"), whole), ERAR_END_ARCHIVE);
    std::vector<std::pair<std::string, std::intptr_t>> want;
    for (int i = 2; i <= 8; ++i)
        want.emplace_back("test_read_format_rar5_multiarchive.part0" + std::to_string(i) + ".rar", rar::RAR_VOL_NOTIFY);
    EXPECT_EQ(whole.calls, want);

    ScratchDir dir;
    copy_volumes("rar5_multiarchive", {1, 2, 3}, 2, dir.path());
    Seen gap;
    EXPECT_EQ(run_set(dir / "test_read_format_rar5_multiarchive.part01.rar", gap), ERAR_EOPEN);
    ASSERT_FALSE(gap.calls.empty());
    EXPECT_EQ(gap.calls.back(), std::make_pair(std::string("test_read_format_rar5_multiarchive.part04.rar"),
                                               std::intptr_t(rar::RAR_VOL_ASK)));
}

TEST(RarVolumes, NextVolumeNames) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"/a/set.part1.rar", "/a/set.part2.rar"},   {"set.part09.rar", "set.part10.rar"},
        {"set.part0099.rar", "set.part0100.rar"},   {"set.part9.rar", "set.part10.rar"},
        {"set.rar", "set.r00"},                     {"SET.RAR", "SET.R00"},
        {"set.r00", "set.r01"},                     {"set.r09", "set.r10"},
        {"set.r99", "set.s00"},
    };
    for (const auto& c : cases) {
        auto next = rar::next_volume_name(c.in);
        ASSERT_TRUE(next) << c.in;
        EXPECT_EQ(next->string(), c.out);
    }
    EXPECT_FALSE(rar::next_volume_name("set.zip"));
    EXPECT_FALSE(rar::next_volume_name("set.7"));
}

// Through the command: a later volume of a set lists the whole set.
TEST(RarVolumes, CommandListsSetFromLaterVolume) {
    NEED_FIXTURES();
    int status = 0;
    std::string out = capture(std::string(KESTRAVON_CLI) + " list --json " +
                              q(fixture("rar5_multiarchive.part04.rar")), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("bsdcat_test"), std::string::npos) << out;
    EXPECT_NE(out.find("bsdtar_test"), std::string::npos) << out;
}
