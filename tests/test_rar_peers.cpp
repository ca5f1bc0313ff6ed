// RAR reading against the RAR tools: archives that `rar` writes (RAR 5) from trees of text,
// binary, empty and non-ASCII files, and the third-party archives of every RAR version. What
// `unrar x` writes, links left out, is what extraction must write, byte for byte; the listing
// names `unrar lb`'s members in its order. Encryption, solid archives, volume sets and damage.
#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "rar/rar.hpp"
#include "text/text.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

bool unrar_engine() { return std::string(rar::engine_name()) == "unrar"; }

#define NEED_RAR_TOOLS()                                                                                  \
    do {                                                                                                  \
        if (!have_tool("rar") || !have_tool("unrar"))                                                     \
            GTEST_SKIP() << "rar and unrar are needed (scripts/setup.sh installs them)";                   \
    } while (0)

// For what only the UnRAR library's engine does (decryption, every RAR version, solid sets).
#define NEED_UNRAR_ENGINE()                                                                               \
    do {                                                                                                  \
        if (!unrar_engine()) GTEST_SKIP() << "this build's RAR engine (libarchive) cannot read these"; \
    } while (0)

#define NEED_FIXTURES()                                                                  \
    do {                                                                                 \
        if (thirdparty_dir().empty()) GTEST_SKIP() << "third-party archives are absent"; \
    } while (0)

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string password_switch(const std::optional<std::string>& password) {
    return password ? "-p" + *password : std::string("-p-");
}

// What `unrar x` writes, without the members named in `links`.
std::map<std::string, std::string> unrar_tree(const sfs::path& archive, const std::optional<std::string>& password,
                                              const std::vector<std::string>& links = {}) {
    ScratchDir out;
    EXPECT_EQ(run("cd " + q(out.path()) + " && LC_ALL=C.UTF-8 unrar x -idq -o+ " + q(password_switch(password)) +
                  " " + q(archive) + " >/dev/null 2>&1"),
              0)
        << "unrar x " << archive;
    auto tree = snapshot(out.path());
    for (const auto& l : links) tree.erase(l);
    return tree;
}

// The members of a set (or a single archive) given by its first volume, in order. `unrar lb -v`
// names a member that spans volumes once in each of them.
std::vector<std::string> unrar_names(const sfs::path& archive, const std::optional<std::string>& password) {
    auto names = lines(capture("LC_ALL=C.UTF-8 unrar lb -v " + q(password_switch(password)) + " " + q(archive) +
                               " 2>/dev/null"));
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The threads of this process.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(sfs::directory_iterator("/proc/self/task"), sfs::directory_iterator()));
}

std::set<std::string> files_of(const std::map<std::string, std::string>& tree) {
    std::set<std::string> out;
    for (const auto& [name, what] : tree)
        if (what.rfind("F:", 0) == 0) out.insert(name);
    return out;
}

std::set<std::string> relative(const std::vector<Path>& files, const Path& root) {
    std::set<std::string> out;
    for (const auto& f : files) out.insert(f.lexically_relative(root).string());
    return out;
}

// Extraction writes what unrar writes and reports exactly the files written; the listing gives
// unrar's members in its order.
// A volume set is read by unrar from `first`, its first volume.
void expect_as_unrar(const sfs::path& archive, const std::optional<std::string>& password,
                     const std::vector<std::string>& links = {}, sfs::path first = {}) {
    if (first.empty()) first = archive;
    auto expected = unrar_tree(first, password, links);
    ASSERT_FALSE(expected.empty()) << "unrar extracted nothing";
    ScratchDir dest;
    ExtractOptions opts;
    opts.password = password;
    auto report = extract(archive, dest.path(), opts);
    ASSERT_TRUE(report) << report.error();
    auto got = snapshot(dest.path());
    for (const auto& [name, what] : expected)
        EXPECT_TRUE(got.count(name) && got[name] == what) << name << " differs or is missing";
    for (const auto& [name, what] : got) EXPECT_TRUE(expected.count(name)) << name << " was not expected";
    EXPECT_EQ(relative(report->files, dest.path()), files_of(expected));
    EXPECT_EQ(report->files.size(), files_of(expected).size()) << "a file reported twice";

    auto entries = list(archive, password);
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, unrar_names(first, password));
}

// A tree of text, binary, empty and non-ASCII files and an empty folder.
void make_rar_tree(const sfs::path& tree) {
    write_file(tree / "readme.txt", "a small text file\n");
    std::string prose;
    for (int i = 0; i < 4000; ++i) prose += "line " + std::to_string(i) + " of a text that compresses well\n";
    write_file(tree / "docs" / "prose.txt", prose);
    write_file(tree / "bin" / "noise.bin", noise(300001));
    write_file(tree / "bin" / "small.bin", noise(77, 3));
    write_file(tree / "empty", "");
    write_file(tree / "\u00fcn\u00efc\u00f8d\u00e9" / "\u30d5\u30a1\u30a4\u30eb \u00e9t\u00e9.txt", "unicode\n");
    for (int i = 0; i < 6; ++i) write_file(tree / "many" / ("f" + std::to_string(i) + ".bin"), noise(40000, 10 + i));
    sfs::create_directories(tree / "emptydir");
}

// Runs `rar a` in `tree` with `switches` (and `password` after -p or -hp), writing `archive`.
void rar_a(const sfs::path& tree, const sfs::path& archive, const std::string& switches,
           const std::string& password = {}) {
    std::string cmd = "cd " + q(tree) + " && rar a -idq -r " + switches;
    if (!password.empty()) cmd += q(password);
    ASSERT_EQ(run(cmd + " " + q(archive) + " . >/dev/null 2>&1"), 0) << "rar a " << switches << password;
}

const std::string kPassword = "pass word";
const std::string kUnicodePassword = "p\u00e4ssw\u00f6rd \u20ac\u65e5";

}  // namespace

// ---------------------------------------------------------------- archives that rar writes

// Every kind of archive rar writes reads as unrar reads it.
TEST(RarPeers, ArchivesOfEveryKindReadAsUnrarReadsThem) {
    NEED_RAR_TOOLS();
    ScratchDir dir;
    make_rar_tree(dir / "tree");
    write_file(dir / "comment.txt", "an archive comment\n");
    struct Case {
        const char* name;
        std::string switches;
        std::optional<std::string> password;
        bool libarchive_reads;
    };
    const Case cases[] = {
        {"plain", "", std::nullopt, true},
        {"stored", "-m0", std::nullopt, true},
        {"best", "-m5 -md4m", std::nullopt, true},
        {"solid", "-s", std::nullopt, false},
        {"comment", "-z" + (dir / "comment.txt").string(), std::nullopt, true},
        {"recovery", "-rr5%", std::nullopt, true},
        {"blake2", "-htb", std::nullopt, true},
        {"quickopen", "-qo+", std::nullopt, true},
        {"locked", "-k", std::nullopt, true},
        {"data-encrypted", "-p", kPassword, false},
        {"solid-data-encrypted", "-s -p", kPassword, false},
        {"header-encrypted", "-hp", kPassword, false},
        {"unicode-password", "-hp", kUnicodePassword, false},
        {"blake2-encrypted", "-htb -p", kPassword, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.libarchive_reads && !unrar_engine()) continue;
        sfs::path archive = dir / (std::string(c.name) + ".rar");
        rar_a(dir / "tree", archive, c.switches, c.password.value_or(""));
        expect_as_unrar(archive, c.password);
    }
}

// Data encrypted or headers encrypted: the right password reads, a wrong one is WrongPassword
// with no file of an encrypted member left, none is PasswordRequired.
TEST(RarPeers, PasswordsRightWrongAndMissing) {
    NEED_RAR_TOOLS();
    NEED_UNRAR_ENGINE();
    ScratchDir dir;
    make_rar_tree(dir / "tree");
    struct Case {
        const char* name;
        std::string switches;
        std::string password;
    };
    const Case cases[] = {
        {"data", "-p", kPassword},
        {"headers", "-hp", kPassword},
        {"solid-data", "-s -p", kPassword},
        {"unicode-data", "-p", kUnicodePassword},
        {"unicode-headers", "-hp", kUnicodePassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sfs::path archive = dir / (std::string(c.name) + ".rar");
        rar_a(dir / "tree", archive, c.switches, c.password);
        const bool headers = c.switches == "-hp";

        auto listed = list(archive);
        if (headers) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().kind(), ErrorKind::PasswordRequired);
        } else {
            ASSERT_TRUE(listed) << listed.error();
            for (const auto& e : *listed) EXPECT_EQ(e.encrypted, !e.is_dir) << e.name;
        }
        auto listed_right = list(archive, c.password);
        ASSERT_TRUE(listed_right) << listed_right.error();

        {
            ScratchDir dest;
            auto r = extract(archive, dest.path(), ExtractOptions{});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::PasswordRequired);
            EXPECT_TRUE(files_of(snapshot(dest.path())).empty());
        }
        for (const std::string& wrong : {std::string("wrong"), c.password + "x", std::string("P\u00c4SS")}) {
            SCOPED_TRACE("wrong password " + wrong);
            if (headers) {
                auto l = list(archive, wrong);
                ASSERT_FALSE(l);
                EXPECT_EQ(l.error().kind(), ErrorKind::WrongPassword) << l.error();
            }
            ScratchDir dest;
            ExtractOptions opts;
            opts.password = wrong;
            auto r = extract(archive, dest.path(), opts);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::WrongPassword) << r.error();
            EXPECT_TRUE(files_of(snapshot(dest.path())).empty()) << "a file of an encrypted member was left";
        }
        expect_as_unrar(archive, c.password);
    }
}

// ---------------------------------------------------------------- volume sets

namespace {

// The volumes of a set in `dir`, in order.
std::vector<sfs::path> volumes_of(const sfs::path& dir, const std::string& stem) {
    std::vector<sfs::path> out;
    for (const auto& e : sfs::directory_iterator(dir))
        if (e.path().filename().string().rfind(stem + ".", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A set given by any of its volumes reads as a whole; a missing middle or last volume is an
// error, never a success with fewer files.
TEST(RarPeers, VolumeSetsWholeFromAnyVolumeAndNeverShort) {
    NEED_RAR_TOOLS();
    ScratchDir dir;
    make_rar_tree(dir / "tree");
    struct Case {
        const char* stem;
        const char* switches;
        bool libarchive_reads;
    };
    const Case cases[] = {
        {"plain", "-v100k", true},
        {"solid", "-s -v100k", false},
        {"encrypted", "-s -v100k -hppass", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        if (!c.libarchive_reads && !unrar_engine()) continue;
        sfs::path set = dir / c.stem;
        sfs::create_directories(set);
        rar_a(dir / "tree", set / (std::string(c.stem) + ".rar"), c.switches);
        auto vols = volumes_of(set, c.stem);
        ASSERT_GE(vols.size(), 4u) << "the set is too small to lose a middle volume";
        std::optional<std::string> password;
        if (std::string(c.switches).find("-hp") != std::string::npos) password = "pass";

        auto expected = unrar_tree(vols.front(), password);
        for (const auto& v : {vols.front(), vols[vols.size() / 2], vols.back()}) {
            SCOPED_TRACE(v.filename().string());
            expect_as_unrar(v, password, {}, vols.front());
        }

        for (std::size_t gone : {std::size_t(1), vols.size() / 2, vols.size() - 1}) {
            SCOPED_TRACE("without " + vols[gone].filename().string());
            ScratchDir cut;
            for (std::size_t i = 0; i < vols.size(); ++i)
                if (i != gone) sfs::copy_file(vols[i], cut / vols[i].filename());
            ExtractOptions opts;
            opts.password = password;
            auto r = extract(cut / vols.front().filename(), cut / "out", opts);
            ASSERT_FALSE(r) << "a set without a volume extracted as a success";
            EXPECT_EQ(r.error().kind(), ErrorKind::Damaged) << r.error();
            // What was written is whole.
            auto got = snapshot(cut / "out");
            for (const auto& name : files_of(got)) EXPECT_EQ(got[name], expected[name]) << name;
            auto l = list(cut / vols.front().filename(), password);
            if (gone == vols.size() - 1 || unrar_engine()) {
                ASSERT_FALSE(l) << "a set without a volume listed as a success";
                EXPECT_EQ(l.error().kind(), ErrorKind::Damaged) << l.error();
            }
        }
    }
}

// In the older naming the first volume is name.rar, then name.r00, name.r01: any of them opens
// the set at name.rar.
TEST(RarPeers, OlderVolumeNamingOpensAtTheRarFile) {
    NEED_RAR_TOOLS();
    NEED_FIXTURES();
    NEED_UNRAR_ENGINE();
    ScratchDir dir;
    for (const char* ext : {"rar", "r00", "r01"}) sfs::copy_file(thirdparty_dir() / ("rar3-old." + std::string(ext)), dir / ("set." + std::string(ext)));
    auto expected = unrar_tree(dir / "set.rar", std::nullopt);
    EXPECT_EQ(files_of(expected), (std::set<std::string>{"vols/bigfile.txt", "vols/smallfile.txt"}));
    for (const char* ext : {"rar", "r00", "r01"}) {
        SCOPED_TRACE(ext);
        expect_as_unrar(dir / ("set." + std::string(ext)), std::nullopt, {}, dir / "set.rar");
    }
    // Upper-case names keep their case.
    ScratchDir upper;
    for (const auto& [from, to] : {std::pair{"rar", "RAR"}, {"r00", "R00"}, {"r01", "R01"}})
        sfs::copy_file(dir / ("set." + std::string(from)), upper / ("SET." + std::string(to)));
    ScratchDir dest;
    auto report = extract(upper / "SET.R01", dest.path(), ExtractOptions{});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->files.size(), 2u);

    // Without the middle volume the member across it fails, and the set does too.
    sfs::remove(dir / "set.r00");
    ScratchDir out;
    auto r = extract(dir / "set.r01", out.path(), ExtractOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Damaged) << r.error();
    EXPECT_FALSE(sfs::exists(out / "vols" / "bigfile.txt"));
}

// ---------------------------------------------------------------- damage

// A damaged or cut archive fails as Damaged and leaves no partial file under a final name:
// every file that is there is whole.
TEST(RarPeers, DamagedAndTruncatedLeaveOnlyWholeFiles) {
    NEED_RAR_TOOLS();
    ScratchDir dir;
    make_rar_tree(dir / "tree");
    for (const char* switches : {"-m3", "-s", "-m0"}) {
        SCOPED_TRACE(switches);
        if (std::string(switches) == "-s" && !unrar_engine()) continue;
        sfs::path archive = dir / "a.rar";
        sfs::remove(archive);
        rar_a(dir / "tree", archive, switches);
        auto expected = unrar_tree(archive, std::nullopt);
        std::string bytes = read_file(archive);
        auto check = [&](const std::string& what, const std::string& damaged) {
            SCOPED_TRACE(what);
            ScratchDir d;
            write_file(d / "bad.rar", damaged);
            auto r = extract(d / "bad.rar", d / "out", ExtractOptions{});
            ASSERT_FALSE(r) << "a damaged archive extracted as a success";
            EXPECT_EQ(r.error().kind(), ErrorKind::Damaged) << r.error();
            if (!sfs::exists(d / "out")) return;
            for (const auto& [name, what2] : snapshot(d / "out")) {
                ASSERT_TRUE(expected.count(name)) << name << " is not a member (a temporary file left?)";
                EXPECT_EQ(what2, expected[name]) << name << " is partial";
            }
        };
        for (double at : {0.3, 0.6, 0.9}) {
            std::string damaged = bytes;
            damaged[static_cast<std::size_t>(bytes.size() * at)] ^= 0x55;
            check("byte flipped at " + std::to_string(at), damaged);
        }
        for (double at : {0.25, 0.5, 0.75, 0.97}) check("cut at " + std::to_string(at), bytes.substr(0, static_cast<std::size_t>(bytes.size() * at)));
    }
}

// ---------------------------------------------------------------- third-party archives

// Every RAR archive of the third-party folder (RAR 3/4 and RAR 5, the packed Unicode names of
// RAR 3/4, volume sets in both namings, encryption, links) reads as unrar reads it.
TEST(RarPeers, ThirdPartyArchivesReadAsUnrarReadsThem) {
    NEED_RAR_TOOLS();
    NEED_FIXTURES();
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::vector<std::string> links;
        bool libarchive_reads;
    };
    const std::string p = "test_read_format_";
    const Case cases[] = {
        {"rar.rar", {}, {"testlink"}, true},
        {"rar_compress_best.rar", {}, {"testlink"}, true},
        {"rar_filter.rar", {}, {}, true},
        {"rar_unicode.rar", {}, {"\u8868\u3060\u3088/\u30d5\u30a1\u30a4\u30eb"}, false},
        {"rar_encryption_data.rar", "12345678", {}, false},
        {"rar_encryption_header.rar", "12345678", {}, false},
        {"rar_multivolume.part0001.rar", {}, {"testlink"}, false},
        {"rar5_stored.rar", {}, {}, true},
        {"rar5_compressed.rar", {}, {}, true},
        {"rar5_multiple_files.rar", {}, {}, true},
        {"rar5_multiple_files_solid.rar", {}, {}, true},
        {"rar5_solid.rar", {}, {}, true},
        {"rar5_stored_manyfiles.rar", {}, {}, true},
        {"rar5_win32.rar", {}, {}, true},
        {"rar5_symlink.rar", {}, {"symlink.txt", "dirlink"}, true},
        {"rar5_hardlink.rar", {}, {"hardlink.txt"}, true},
        {"rar5_unicode.rar", {},
         {"\u24BD\u24D0\u24E1\u24D3 \u24C1\u24D8\u24DD\u24DA.txt",
          "\U0001D4AE\U0001D4CE\U0001D4C2\U0001D4B7\U0001D45C\U0001D4C1\U0001D4BE\U0001D4B8 \U0001D43F\U0001D4BE\U0001D4C3\U0001D4C0.txt"},
         true},
        {"rar5_encrypted_filenames.rar", "password", {}, false},
        {"rar5_multiarchive.part01.rar", {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.libarchive_reads && !unrar_engine()) continue;
        expect_as_unrar(thirdparty_dir() / (p + c.name), c.password, c.links);
    }
    if (unrar_engine()) {
        SCOPED_TRACE("rar3-old.rar");
        expect_as_unrar(thirdparty_dir() / "rar3-old.rar", std::nullopt);
        // unrar finds a corrupt header in this one and extracts nothing; so does the library.
        auto l = list(thirdparty_dir() / (p + "rar5_dirdata.rar"));
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().kind(), ErrorKind::Damaged);
    }
}

// Members encrypted with two passwords: each member opens with its own, and one encrypted with
// another password is WrongPassword with its file not left.
TEST(RarPeers, MembersWithDifferentPasswords) {
    NEED_FIXTURES();
    NEED_UNRAR_ENGINE();
    for (const char* name : {"test_read_format_rar4_encrypted.rar", "test_read_format_rar5_encrypted.rar"}) {
        SCOPED_TRACE(name);
        sfs::path archive = thirdparty_dir() / name;
        ScratchDir dest;
        ExtractOptions opts;
        opts.password = "password";
        auto r = extract(archive, dest.path(), opts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::WrongPassword) << r.error();
        EXPECT_EQ(snapshot(dest.path()), (std::map<std::string, std::string>{{"a.txt", "F:This is from a.txt"},
                                                                              {"b.txt", "F:This is from b.txt"},
                                                                              {"c.txt", "F:This is from c.txt"}}));
        opts.password = "password2";
        opts.only = std::vector<std::string>{"d.txt"};
        ScratchDir dest2;
        auto ok = extract(archive, dest2.path(), opts);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(read_file(dest2 / "d.txt"), "This is from d.txt");
    }
}

// The UnRAR library decodes with as many threads as it is opened with: on one thread (the
// library's default would be a pool the size of the machine) the process never gains a thread
// while the data comes, with several it does, none outlives the archive, and the files are
// unrar's at every thread count; the processor count the rest of the process reads is left alone.
TEST(RarPeers, LibraryDecodesOnTheThreadsAsked) {
    NEED_RAR_TOOLS();
    if (!unrar_engine()) GTEST_SKIP() << "the library's thread pool belongs to the UnRAR engine";
    ScratchDir dir;
    std::string text;
    for (int i = 0; text.size() < (6u << 20); ++i)
        text += "row " + std::to_string(i * 7919 % 100003) + " of a table " + std::to_string(i % 97) + "\n";
    write_file(dir / "tree" / "table.txt", text);
    write_file(dir / "tree" / "noise.bin", noise(3u << 20, 5));
    rar_a(dir / "tree", dir / "big.rar", "-ma5 -m3 -s");
    auto expected = unrar_tree(dir / "big.rar", std::nullopt);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    const std::size_t before = thread_count();
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::wstring name = text::utf8_to_wide((dir / "big.rar").string());
        rar::OpenArchiveData data;
        data.arc_name = name.c_str();
        data.open_mode = rar::RAR_OM_EXTRACT;
        data.threads = threads;
        std::size_t most = 0;
        {
            rar::ArchivePtr arc(rar::open_archive(data));
            ASSERT_TRUE(arc) << data.open_result;
            rar::set_callback(arc.get(), [](unsigned msg, std::intptr_t user, std::intptr_t, std::intptr_t) {
                if (msg == rar::UCM_PROCESSDATA) {
                    auto& m = *reinterpret_cast<std::size_t*>(user);
                    m = std::max(m, thread_count());
                }
                return 0;
            }, reinterpret_cast<std::intptr_t>(&most));
            rar::HeaderData header;
            int members = 0;
            for (int r; (r = rar::read_header(arc.get(), header)) != ERAR_END_ARCHIVE; ++members) {
                ASSERT_EQ(r, ERAR_SUCCESS);
                ASSERT_EQ(rar::process_file(arc.get(), rar::RAR_TEST), ERAR_SUCCESS);
            }
            EXPECT_EQ(members, 2);
        }
        if (threads == 1) {
            EXPECT_EQ(most, before);
        } else {
            EXPECT_GT(most, before);
        }
        EXPECT_EQ(thread_count(), before) << "a thread outlived the archive";
        EXPECT_EQ(::sysconf(_SC_NPROCESSORS_ONLN), cores);

        ScratchDir dest;
        ExtractOptions opts;
        opts.threads = threads;
        auto report = extract(dir / "big.rar", dest.path(), opts);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(snapshot(dest.path()), expected);
    }
}
