// Listing and extraction of the TAR family and single streams, the per-member decision
// (junk, selection, path safety, conflicts), safe member output and the nested pass.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "extract/extract.hpp"
#include "io/io.hpp"
#include "kestravon/kestravon.hpp"
#include "tar/tar.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

// One archive member as a test spells it. The constructor isn't explicit, so a nested brace list
// such as {"a.txt", "new"} turns into an entry directly. The type defaults to a regular file,
// which is why {"olddir/", ""} makes a file-typed member whose name merely ends in a slash; a real
// folder entry has to pass tar::kTypeDir.
struct M {
    M(std::string n, std::string d, char t = tar::kTypeFile, std::string l = {})
        : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
    std::string name;
    std::string data;
    char type;
    std::string link;
};

// A plain TAR archive with exactly these members, names as raw bytes.
void make_tar(const sfs::path& out, const std::vector<M>& members) {
    // The whole archive is built in memory and reaches the disk in one go after finish(), so a
    // failed append leaves no half-written archive for a test to read.
    io::VectorWriter w;
    tar::Writer tw(w);
    for (const auto& m : members) {
        tar::Header h;
        h.path = m.name;
        h.type = m.type;
        h.linkpath = m.link;
        h.mode = 0644;
        // The size in a TAR header tells a reader how many data bytes follow, so folders, links
        // and devices must declare 0 whatever the test put in data.
        h.size = (m.type == tar::kTypeFile) ? m.data.size() : 0;
        io::MemoryReader data(std::span(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()));
        // ASSERT macros return from the enclosing function, which therefore has to be void. A
        // failure here leaves this helper but not the test that called it; the test is marked as
        // failed and carries on.
        ASSERT_TRUE(tw.append(h, &data));
    }
    ASSERT_TRUE(tw.finish());
    write_file(out, std::string(w.data.begin(), w.data.end()));
}

// Names of everything below `dir`, including hidden temporary files.
std::vector<std::string> names_below(const sfs::path& dir) {
    // The iterator throws if the folder does not exist, so a check that names_below() is empty
    // also proves that the folder was created. It does not descend into symlinked folders, so a
    // planted link shows up as one name without its target's contents. The order of iteration is
    // unspecified, hence the sort before any comparison.
    std::vector<std::string> out;
    for (auto& e : sfs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// rfind with position 0 can match at the start alone, so this is a prefix test on the last path
// component: ".tmp1" counts, "a.tmp" does not.
bool any_temp_left(const sfs::path& dir) {
    for (auto& n : names_below(dir))
        if (sfs::path(n).filename().string().rfind(".tmp", 0) == 0) return true;
    return false;
}

ExtractOptions defaults() { return ExtractOptions{}; }

// Each command writes to standard output and leaves its input file in place. Any extension not
// named here falls through to zstd, the empty one included, so callers must filter out the
// uncompressed case first.
std::string compress_command(const std::string& ext) {
    if (ext == "gz") return "gzip -c";
    if (ext == "xz") return "xz -c";
    if (ext == "bz2") return "bzip2 -c";
    return "zstd -q -c";
}

}  // namespace

// ---------------------------------------------------------------- peers' archives

TEST(ExtractTar, PeerArchivesInEveryKindByteForByte) {
    if (!have_tool("tar") || !have_tool("bsdtar") || !have_tool("zstd")) GTEST_SKIP() << "tar, bsdtar and zstd are needed";
    const char* makers[] = {"tar --format=gnu -cf", "tar --format=pax -cf", "tar --format=ustar -cf",
                            "bsdtar --format=pax -cf"};
    const char* kinds[] = {"", "gz", "xz", "bz2", "zst"};
    ScratchDir dir;
    make_sample_tree(dir / "src" / "tree", false);
    sfs::create_symlink("a.txt", dir / "src" / "tree" / "link");
    auto want = snapshot(dir / "src");
    // The snapshot was taken with the link in place, so its entry has to go before the comparison
    // with an extracted tree.
    want.erase("tree/link");  // links are never created
    int n = 0;
    for (const char* maker : makers) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string(maker) + " " + kind);
            // The counter gives each of the 4 x 5 combinations its own archive and, through the
            // name, its own destination. A shared destination would bring the conflict policy into
            // play and change the names.
            std::string name = "a" + std::to_string(n++) + ".tar";
            ASSERT_EQ(run("cd " + q(dir / "src") + " && " + maker + " " + q(dir / name) + " tree 2>/dev/null"), 0);
            if (*kind) {
                ASSERT_EQ(run(compress_command(kind) + " " + q(dir / name) + " > " + q(dir / (name + "." + kind))), 0);
                name += std::string(".") + kind;
            }
            auto out = dir / ("out-" + name);
            auto r = extract(dir / name, out, defaults());
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(snapshot(out), want);
            // The report counts extracted files, not folders: the snapshot also holds entries for
            // folders, while this number covers the regular files of the sample tree.
            EXPECT_EQ(r->files.size(), 6u);

            auto listed = list(dir / name);
            ASSERT_TRUE(listed) << listed.error();
            EXPECT_EQ(listed->size(), want.size() + 1);  // the link is listed
        }
    }
}

// A bare compressed stream has no member table, so the output is named after the archive with its
// last extension removed: report.gz becomes report. The same input goes through all four codecs
// and has to come back unchanged.
TEST(ExtractStream, SingleStreamsByteForByte) {
    if (!have_tool("zstd")) GTEST_SKIP() << "zstd is needed";
    ScratchDir dir;
    // The second part is one byte repeated 100000 times, which shrinks to almost nothing, so a
    // short stretch of compressed input has to yield a long stretch of output.
    std::string data = noise(200000) + std::string(100000, 'z');
    write_file(dir / "report", data);
    for (const char* kind : {"gz", "xz", "bz2", "zst"}) {
        SCOPED_TRACE(kind);
        auto archive = dir / (std::string("report.") + kind);
        ASSERT_EQ(run(compress_command(kind) + " " + q(dir / "report") + " > " + q(archive)), 0);
        auto out = dir / (std::string("out-") + kind);
        auto r = extract(archive, out, defaults());
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->files, std::vector<sfs::path>{out / "report"});
        EXPECT_EQ(read_file(out / "report"), data);

        auto listed = list(archive);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].name, "report");
        // The size shown is 0 although the stream holds 300000 bytes. Listing does not decompress,
        // so for a single stream 0 must not be read as "empty".
        EXPECT_EQ((*listed)[0].size, 0u);
    }
}

TEST(ExtractStream, JunkStreamAndDamagedStream) {
    ScratchDir dir;
    write_file(dir / "Thumbs.db", "thumbs");
    // The junk rule has to work on the name left after ".gz" is removed, since Thumbs.db.gz itself
    // is an ordinary archive name. The skipped stream is counted in the report and the destination
    // exists but stays empty.
    ASSERT_EQ(run("gzip -c " + q(dir / "Thumbs.db") + " > " + q(dir / "Thumbs.db.gz")), 0);
    ExtractOptions o;
    o.skip_junk = true;
    auto r = extract(dir / "Thumbs.db.gz", dir / "out", o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->files.empty());
    EXPECT_EQ(r->skipped_junk, 1u);
    EXPECT_TRUE(names_below(dir / "out").empty());

    // A damaged stream is listed without being read, and fails extraction leaving nothing.
    std::string gz = read_file(dir / "Thumbs.db.gz");
    // Twelve bytes keep the ten-byte fixed gzip header and the first two letters of the stored
    // name, "Th". The filler has no NUL byte, so that stored name never ends and no data can be
    // decoded. Listing still answers report.txt, which shows that the name comes from the
    // archive's own file name.
    write_file(dir / "report.txt.gz", gz.substr(0, 12) + std::string(20, '\x55'));
    auto listed = list(dir / "report.txt.gz");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)[0].name, "report.txt");
    auto bad = extract(dir / "report.txt.gz", dir / "out2", defaults());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(names_below(dir / "out2").empty());
}

// ---------------------------------------------------------------- members and the decision step

TEST(ExtractTar, ArchiveOfAFoldersContents) {
    // "./" and "./x" members, as "tar -C dir ." writes them: "./" is the destination itself.
    if (!have_tool("tar") || !have_tool("bsdtar")) GTEST_SKIP() << "GNU tar and bsdtar are needed";
    ScratchDir dir;
    make_sample_tree(dir / "tree", false);
    // Taken of the tree itself and not of its parent, because these archives store the contents
    // without a leading folder name.
    const auto want = snapshot(dir / "tree");
    const char* makers[] = {"tar --format=gnu -czf", "tar --format=pax -cf", "bsdtar --format=ustar -cf"};
    int i = 0;
    for (const char* maker : makers) {
        SCOPED_TRACE(maker);
        // The first maker alone compresses (-czf), so index 0 gets the .tar.gz name. The counter
        // must be advanced in the next line, after both names have used the same value.
        auto archive = dir / ("x" + std::to_string(i) + (i == 0 ? ".tar.gz" : ".tar"));
        auto out = dir / ("out" + std::to_string(i++));
        ASSERT_EQ(run(std::string(maker) + " " + q(archive) + " -C " + q(dir / "tree") + " ."), 0);
        auto r = extract(archive, out, defaults());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(snapshot(out), want);
        auto tested = test_archive(archive, std::nullopt);
        EXPECT_TRUE(tested) << tested.error();
    }
    // What this system writes of the current folder reads back the same way.
    CreateOptions copts;
    copts.format = Format::TarGz;
    auto own = dir / "own.tar.gz";
    // create() is given the relative path ".", so the process has to stand inside the tree while
    // it runs. The old folder is restored before the result is asserted: an early return would
    // otherwise leave every later test in this process working from a scratch folder.
    auto cwd = sfs::current_path();
    sfs::current_path(dir / "tree");
    auto made = create({"."}, own, copts);
    sfs::current_path(cwd);
    ASSERT_TRUE(made) << made.error();
    auto r = extract(own, dir / "own", defaults());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(snapshot(dir / "own"), want);

    // A folder stored with the regular type and a trailing "/" holds its members.
    make_tar(dir / "old.tar", {{"./", ""}, {"olddir/", ""}, {"olddir/f.txt", "f"}});
    r = extract(dir / "old.tar", dir / "old", defaults());
    ASSERT_TRUE(r) << r.error();
    // In a snapshot "D" marks a folder and "F:" is followed by a file's content, so this shows
    // olddir as a real folder even though its header says regular file. "./" adds no entry.
    EXPECT_EQ(snapshot(dir / "old"), (std::map<std::string, std::string>{{"olddir", "D"}, {"olddir/f.txt", "F:f"}}));
    // A file member named "." or "./x/.." still names no file of its own.
    make_tar(dir / "dotfile.tar", {{".", "data"}});
    r = extract(dir / "dotfile.tar", dir / "dotfile", defaults());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsafePath);
}

// Members that are neither files nor folders are passed over without an error, and none of them
// appears in the report's files. That holds for the last link as well: its target points out of
// the destination, but as no link is made, it does not count as an unsafe path.
TEST(ExtractTar, LinksDevicesAndFifosAreSkipped) {
    ScratchDir dir;
    make_tar(dir / "x.tar", {{"a/", "", tar::kTypeDir},
                             {"a/b.txt", "b"},
                             {"a/c", "", tar::kTypeSymlink, "b.txt"},
                             {"a/hard", "", tar::kTypeHardLink, "a/b.txt"},
                             {"a/chr", "", tar::kTypeChar},
                             {"a/blk", "", tar::kTypeBlock},
                             {"a/fifo", "", tar::kTypeFifo},
                             {"a/up", "", tar::kTypeSymlink, "../../../etc"}});
    auto r = extract(dir / "x.tar", dir / "out", defaults());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->files, std::vector<sfs::path>{dir / "out" / "a" / "b.txt"});
    EXPECT_EQ(names_below(dir / "out"), (std::vector<std::string>{"a", "a/b.txt"}));
}

TEST(ExtractTar, EscapingMemberFailsAndEarlierMembersStay) {
    ScratchDir dir;
    // The order matters: one member before the bad one shows that finished work is not rolled
    // back, and one after it shows that extraction stops there instead of going on.
    make_tar(dir / "x.tar", {{"ok.txt", "ok"}, {"../evil", "evil"}, {"later.txt", "later"}});
    auto r = extract(dir / "x.tar", dir / "out", defaults());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UnsafePath);
    EXPECT_EQ(r.error().display(), "unsafe path inside archive: ../evil");
    EXPECT_EQ(read_file(dir / "out" / "ok.txt"), "ok");
    // From inside out/, "../evil" would land directly in the scratch folder, so this is the spot
    // where an escape would show.
    EXPECT_FALSE(sfs::exists(dir / "evil"));
    EXPECT_FALSE(sfs::exists(dir / "out" / "later.txt"));

    auto listed = list(dir / "x.tar");  // listing shows names as stored
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[1].name, "../evil");
}

TEST(ExtractTar, LegacyNamesAreDecodedAndCounted) {
    ScratchDir dir;
    // These bytes all lie between 0x80 and 0xBF, which in UTF-8 may only continue a character, so
    // the name cannot be valid UTF-8 and has to take the legacy route. The second member is plain
    // ASCII and must not be counted.
    std::string thai = "\xB7\xB4\xCA\xCD\xBA";  // TIS-620
    make_tar(dir / "x.tar", {{thai + ".txt", "t"}, {"plain.txt", "p"}});
    auto r = extract(dir / "x.tar", dir / "out", defaults());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->legacy_names, 1u);
    // TIS-620 maps onto the Thai block by a fixed offset: byte 0xB7 is 0x17 above 0xA0 and becomes
    // U+0E17, 0xB4 becomes U+0E14, and so on. The file on disk and the listing must both carry
    // this decoded name.
    std::string utf8 = "\u0E17\u0E14\u0E2A\u0E2D\u0E1A.txt";
    EXPECT_EQ(read_file(dir / "out" / utf8), "t");

    auto listed = list(dir / "x.tar");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].name, utf8);
    EXPECT_TRUE((*listed)[0].legacy_name);
    EXPECT_FALSE((*listed)[1].legacy_name);
}

TEST(ExtractTar, ConflictPolicies) {
    // What each policy should leave behind: the sorted names in the destination, the content of
    // a.txt, and how many files the report claims. A skipped member counts as 0, while a renamed
    // or overwriting one counts as 1.
    struct Case {
        ConflictPolicy policy;
        std::vector<std::string> names;
        std::string a_txt;
        std::size_t files;
    };
    // Rename puts the number before the extension and begins at 2. "a (2).txt" sorts ahead of
    // "a.txt" because a space is a smaller byte than a dot, and names_below() returns sorted
    // names.
    const Case cases[] = {
        {ConflictPolicy::Rename, {"a (2).txt", "a.txt"}, "old", 1},
        {ConflictPolicy::Skip, {"a.txt"}, "old", 0},
        {ConflictPolicy::Overwrite, {"a.txt"}, "new", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        // Each policy needs its own folder, since a file left by Rename would change the names the
        // next case sees.
        ScratchDir dir;
        make_tar(dir / "x.tar", {{"a.txt", "new"}});
        write_file(dir / "out" / "a.txt", "old");
        ExtractOptions o;
        o.on_conflict = c.policy;
        auto r = extract(dir / "x.tar", dir / "out", o);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(names_below(dir / "out"), c.names);
        EXPECT_EQ(read_file(dir / "out" / "a.txt"), c.a_txt);
        EXPECT_EQ(r->files.size(), c.files);
        if (c.policy == ConflictPolicy::Rename) {
            EXPECT_EQ(read_file(dir / "out" / "a (2).txt"), "new");
        }
    }
}

TEST(ExtractTar, OnlySelectsMembersAndFolders) {
    ScratchDir dir;
    // docs2 shares its first letters with docs but is a different folder, so it catches a
    // selection that compares plain prefixes instead of whole path components.
    make_tar(dir / "x.tar", {{"docs/", "", tar::kTypeDir},
                             {"docs/a.txt", "a"},
                             {"docs/x/b.txt", "b"},
                             {"docs2/a.txt", "c"},
                             {"top.txt", "t"}});
    struct Case {
        std::optional<std::vector<std::string>> only;
        std::vector<std::string> names;
    };
    // A folder name selects everything under it, with or without a trailing slash. Choosing one
    // deep file still creates the folders leading to it. An empty list selects nothing, unlike an
    // option left unset, which extracts every member.
    const Case cases[] = {
        {std::vector<std::string>{"docs"}, {"docs", "docs/a.txt", "docs/x", "docs/x/b.txt"}},
        {std::vector<std::string>{"docs/", "top.txt"}, {"docs", "docs/a.txt", "docs/x", "docs/x/b.txt", "top.txt"}},
        {std::vector<std::string>{"docs/x/b.txt"}, {"docs", "docs/x", "docs/x/b.txt"}},
        {std::vector<std::string>{}, {}},
    };
    for (const auto& c : cases) {
        ScratchDir out;
        ExtractOptions o;
        o.only = c.only;
        auto r = extract(dir / "x.tar", out / "dest", o);
        ASSERT_TRUE(r) << r.error();
        // The destination is made even when no member is selected; names_below() on the next line
        // would throw without it.
        EXPECT_TRUE(sfs::is_directory(out / "dest"));
        EXPECT_EQ(names_below(out / "dest"), c.names);
    }
}

TEST(ExtractTar, SkipJunk) {
    ScratchDir dir;
    // Junk is recognised by a parent folder in one case (__MACOSX) and by the file's own name in
    // the other (.DS_Store). Neither may leave its folder behind, so "a" is the single name
    // expected after skipping, with both skipped members counted.
    make_tar(dir / "x.tar", {{"__MACOSX/._a", "fork"}, {"a", "a"}, {"d/.DS_Store", "ds"}});
    ExtractOptions o;
    o.skip_junk = true;
    auto r = extract(dir / "x.tar", dir / "skip", o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names_below(dir / "skip"), std::vector<std::string>{"a"});
    EXPECT_EQ(r->skipped_junk, 2u);
    r = extract(dir / "x.tar", dir / "keep", defaults());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->files.size(), 3u);
    EXPECT_EQ(r->skipped_junk, 0u);
}

TEST(ExtractTar, DestinationIsCreatedFirst) {
    ScratchDir dir;
    write_file(dir / "garbage.bin", "not an archive at all");
    // The format error comes after the destination has been made, including its missing parents,
    // so a failed call still leaves the empty folders.
    auto r = extract(dir / "garbage.bin", dir / "new" / "deep" / "dest", defaults());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UnknownFormat);
    EXPECT_TRUE(sfs::is_directory(dir / "new" / "deep" / "dest"));

    write_file(dir / "file", "x");
    // The same garbage now fails with Io instead of UnknownFormat, because a folder cannot be made
    // beneath a regular file and that step comes before the format is looked at.
    r = extract(dir / "garbage.bin", dir / "file" / "dest", defaults());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(ExtractTar, FailedMemberLeavesNothingUnderItsName) {
    ScratchDir dir;
    make_tar(dir / "full.tar", {{"first.txt", "first"}, {"a.txt", noise(5000)}});
    std::string bytes = read_file(dir / "full.tar");
    // The blocks are the header of first.txt, its 5 bytes padded to 512, and the header of a.txt.
    // The last 2000 bytes are then part of the 5000 that a.txt declares, so the first member is
    // whole and the second breaks off midway.
    write_file(dir / "cut.tar", bytes.substr(0, 512 + 512 + 512 + 2000));  // inside a.txt's data
    write_file(dir / "out" / "a.txt", "old");
    ExtractOptions o;
    o.on_conflict = ConflictPolicy::Overwrite;
    auto r = extract(dir / "cut.tar", dir / "out", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(read_file(dir / "out" / "first.txt"), "first");
    // Even under Overwrite the existing file survives, because the new data replaces it only once
    // the member is complete.
    EXPECT_EQ(read_file(dir / "out" / "a.txt"), "old");
    EXPECT_FALSE(any_temp_left(dir / "out"));
}

// ---------------------------------------------------------------- planted links

TEST(ExtractSafety, NothingIsWrittenThroughPlantedLinks) {
    // All cases share one destination, so their order is part of the test: the Rename cases add
    // "dangling (2)" and "filelink (2)", the Skip cases add nothing, and the planted links must
    // still be there when the final Overwrite run begins. After each case the outside folder is
    // compared with its starting state.
    ScratchDir dir;
    auto outside = dir / "outside";
    sfs::create_directories(outside);
    write_file(outside / "victim.txt", "precious");
    auto dest = dir / "dest";
    sfs::create_directories(dest);
    sfs::create_directory_symlink(outside, dest / "dirlink");
    sfs::create_symlink(outside / "victim.txt", dest / "filelink");
    sfs::create_symlink(outside / "nothing.txt", dest / "dangling");

    // An empty error means that the extraction must succeed. The first member's name doubles as
    // the expected error payload, so the name reported has to be the one stored in the archive,
    // trailing slash included.
    struct Case {
        std::vector<M> members;
        ConflictPolicy policy;
        std::optional<ErrorKind> error;
    };
    // A link used as a folder on the way to a member, or standing where a folder member should go,
    // is refused under the policies tried here. A link standing at a file member's own name is
    // just an occupied name, dangling or not, so Rename picks the next number and Skip passes over
    // it.
    const Case cases[] = {
        {{{"dirlink/x.txt", "x"}}, ConflictPolicy::Overwrite, ErrorKind::UnsafePath},
        {{{"dirlink/sub/", "", tar::kTypeDir}}, ConflictPolicy::Overwrite, ErrorKind::UnsafePath},
        {{{"dirlink/", "", tar::kTypeDir}}, ConflictPolicy::Overwrite, ErrorKind::UnsafePath},
        {{{"dangling/x.txt", "x"}}, ConflictPolicy::Rename, ErrorKind::UnsafePath},
        {{{"dangling", "x"}}, ConflictPolicy::Rename, std::nullopt},
        {{{"dangling", "x"}}, ConflictPolicy::Skip, std::nullopt},
        {{{"filelink", "x"}}, ConflictPolicy::Rename, std::nullopt},
        {{{"filelink", "x"}}, ConflictPolicy::Skip, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members[0].name + " " + std::to_string(static_cast<int>(c.policy)));
        auto archive = dir / ("a" + std::to_string(n++) + ".tar");
        make_tar(archive, c.members);
        ExtractOptions o;
        o.on_conflict = c.policy;
        auto r = extract(archive, dest, o);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error);
            EXPECT_EQ(r.error().payload(), c.members[0].name);
        } else {
            ASSERT_TRUE(r) << r.error();
        }
        EXPECT_EQ(names_below(outside), std::vector<std::string>{"victim.txt"});
        EXPECT_EQ(read_file(outside / "victim.txt"), "precious");
    }
    // The last component must be examined without following it. If "dangling" were followed, it
    // would look like a free name and the data would be created at outside/nothing.txt.
    EXPECT_TRUE(sfs::is_symlink(dest / "dangling"));
    EXPECT_TRUE(sfs::is_symlink(dest / "filelink"));
    EXPECT_EQ(read_file(dest / "dangling (2)"), "x");
    EXPECT_EQ(read_file(dest / "filelink (2)"), "x");

    // Overwrite replaces the links themselves, never what they point at.
    make_tar(dir / "over.tar", {{"dangling", "new1"}, {"filelink", "new2"}});
    ExtractOptions o;
    o.on_conflict = ConflictPolicy::Overwrite;
    auto r = extract(dir / "over.tar", dest, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(sfs::is_symlink(dest / "dangling"));
    EXPECT_FALSE(sfs::is_symlink(dest / "filelink"));
    EXPECT_EQ(read_file(dest / "dangling"), "new1");
    EXPECT_EQ(read_file(dest / "filelink"), "new2");
    EXPECT_EQ(names_below(outside), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(read_file(outside / "victim.txt"), "precious");
}

TEST(ExtractSafety, PrepareAndMemberOutput) {
    ScratchDir dir;
    auto dest = dir / "dest";
    sfs::create_directories(dest);
    ExtractReport report;
    ExtractOptions o;
    OutputFolders folders(dest);

    // A NUL inside a name is refused.
    auto nul = prepare(folders, std::string_view("a\0b", 3), false, o, report, false);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), ErrorKind::UnsafePath);

    // Directories are created and never returned; files get their joined path.
    auto d = prepare(folders, "x/y/", true, o, report, true);
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d);
    EXPECT_TRUE(sfs::is_directory(dest / "x" / "y"));
    EXPECT_EQ(report.legacy_names, 1u);
    auto f = prepare(folders, "x/y/z.txt", false, o, report, false);
    // The result has two layers: the outer one says whether the name was accepted, the inner one
    // whether there is a file to write. Success with an empty inner value is the answer for a
    // folder, so callers must test both before using **f.
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(**f, dest / "x" / "y" / "z.txt");

    // Data lands only on commit; an uncommitted output leaves nothing.
    {
        // This output goes out of scope without commit(), so its destructor has to discard the
        // five bytes. The same target is then opened again below, which also shows that the
        // dropped attempt does not block the name.
        auto out = MemberOutput::open(dest, **f, "x/y/z.txt");
        ASSERT_TRUE(out) << out.error();
        std::string data = "hello";
        ASSERT_TRUE(out->write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
        EXPECT_FALSE(sfs::exists(**f));
        // Nothing but hidden scratch names (if the file system gives the data no name of its own).
        for (const auto& n : names_below(dest / "x" / "y"))
            EXPECT_EQ(sfs::path(n).filename().string().rfind(".tmp", 0), 0u) << n;
    }
    EXPECT_FALSE(sfs::exists(**f));
    EXPECT_FALSE(any_temp_left(dest));
    {
        auto out = MemberOutput::open(dest, **f, "x/y/z.txt");
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->write(std::span(reinterpret_cast<const std::uint8_t*>("ok"), 2)));
        ASSERT_TRUE(out->commit());
    }
    EXPECT_EQ(read_file(**f), "ok");
    EXPECT_FALSE(any_temp_left(dest));
    struct stat st;
    ASSERT_EQ(::stat((**f).c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, and files made in between would get wider permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With no mode passed to open(), the file gets the permissions of any newly created file:
    // under a umask of 022 that is 0666 & ~022 = 0644. A private mode used for scratch data must
    // not survive the commit.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

    // A target outside the destination is refused by MemberOutput too.
    auto bad = MemberOutput::open(dest, dir / "elsewhere.txt", "elsewhere.txt");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::UnsafePath);
}

// A process that dies in the middle of a member (no destructor runs, nothing is cleaned up)
// leaves no trace of it: neither the member's name nor a scratch file.
TEST(ExtractSafety, DeathInTheMiddleOfAMemberLeavesNothing) {
    ScratchDir dir;
    auto dest = dir / "dest";
    sfs::create_directories(dest / "sub");
    // Leaving no trace after a sudden kill depends on the kernel dropping a file that has no name.
    // Where O_TMPFILE is not supported, a scratch file needs a name and would outlive the process,
    // so the test cannot hold there.
    int probe = ::open((dest / "sub").c_str(), O_RDWR | O_TMPFILE, 0600);
    if (probe < 0) GTEST_SKIP() << "this file system makes no file without a name";
    ::close(probe);
    const std::string big(200000, 'x');
    struct Case {
        const char* label;
        std::optional<std::uint32_t> mode;
        bool write_all;
    };
    // The first case dies after 100 bytes with no mode given; the second has written all 200000
    // bytes with mode 0640 and lacks only the commit. Neither point may leave a name in the
    // folder.
    for (const Case& c : {Case{"started", std::nullopt, false}, Case{"written, not committed", 0640u, true}}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child builds its own folder state after the fork and reports trouble through
            // _exit, which runs no destructors and no test framework code. Codes 3 and 4 tell a
            // failed open from a failed write.
            OutputFolders folders(dest);
            auto out = MemberOutput::open(folders, dest / "sub" / "m.bin", "sub/m.bin", c.mode);
            if (!out) ::_exit(3);
            auto piece = std::span(reinterpret_cast<const std::uint8_t*>(big.data()), c.write_all ? big.size() : 100);
            if (!out->write(piece)) ::_exit(4);
            ::kill(::getpid(), SIGKILL);
            ::_exit(5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A normal exit means the child never reached the kill. The exit status is meaningful in
        // just that case, which is also the one in which this message is printed.
        ASSERT_TRUE(WIFSIGNALED(status)) << c.label << ": exit " << WEXITSTATUS(status);
        EXPECT_EQ(names_below(dest), std::vector<std::string>{"sub"}) << c.label;
    }
}

TEST(ExtractSafety, FolderChainKeptAcrossMembers) {
    // Members that wander between folders, climb back up and go deeper than the folders
    // kept open land where GNU tar puts them.
    ScratchDir dir;
    std::string deep;
    // Seventy nested folders, d0/ to d69/, make a path of 10 x 3 + 60 x 4 = 270 characters, too
    // long for the name field of a TAR header as well as deeper than the chain of folders kept
    // open.
    for (int i = 0; i < 70; ++i) deep += "d" + std::to_string(i) + "/";
    // The first 40 characters of deep end inside a component: d0/ to d9/ take 30, d10/ and d11/
    // take 8, and "d1" is left over. With "9" added the member is a file named d19 inside d11,
    // next to the folder d12, which makes the walk climb back most of the way.
    std::vector<M> members = {{"a/b/1", "one"},  {"a/c/2", "two"},       {"a/b/3", "three"}, {"x/4", "four"},
                              {"a/b/c/d/5", "5"}, {"6", "six"},          {"a/7", "seven"},   {deep + "8", "eight"},
                              {deep.substr(0, 40) + "9", "nine"}, {deep + "e/10", "ten"}, {"a/b/11", "eleven"}};
    make_tar(dir / "walk.tar", members);
    auto r = extract(dir / "walk.tar", dir / "ours", defaults());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->files.size(), members.size());
    sfs::create_directories(dir / "peer");
    run("tar -xf " + q(dir / "walk.tar") + " -C " + q(dir / "peer"));
    EXPECT_EQ(names_below(dir / "ours"), names_below(dir / "peer"));
    for (const auto& m : members) EXPECT_EQ(read_file(dir / "ours" / m.name), m.data) << m.name;

    // A file member named like a kept folder does not replace it, and the members after it
    // still go into the real folder.
    make_tar(dir / "clash.tar", {{"p/q/1", "1"}, {"p/q", "file"}, {"p/q/2", "2"}});
    ExtractOptions o;
    o.on_conflict = ConflictPolicy::Overwrite;
    auto clash = extract(dir / "clash.tar", dir / "clash", o);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(sfs::is_directory(dir / "clash" / "p" / "q"));
    EXPECT_FALSE(any_temp_left(dir / "clash"));
    o.on_conflict = ConflictPolicy::Rename;
    // This run goes into the folder left by the failed one. p/q/1 is already there and becomes "1
    // (2)", while "2" is still free because the first run stopped at p/q before reaching it.
    auto renamed = extract(dir / "clash.tar", dir / "clash", o);
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(read_file(dir / "clash" / "p" / "q (2)"), "file");
    EXPECT_EQ(read_file(dir / "clash" / "p" / "q" / "1 (2)"), "1");
    EXPECT_EQ(read_file(dir / "clash" / "p" / "q" / "2"), "2");
}

TEST(ExtractSafety, KeptFolderIsNeverALinkPlantedLater) {
    // A folder swapped for a link to somewhere else between two members: the walk from
    // the destination refuses the link, and a folder kept open is the real folder wherever
    // it went, never the link's target.
    ScratchDir dir;
    auto dest = dir / "dest", outside = dir / "outside";
    sfs::create_directories(outside);
    ExtractReport report;
    ExtractOptions o;
    // Built before dest exists, so the object must not need the folder until prepare() is first
    // called.
    OutputFolders folders(dest);
    sfs::create_directories(dest);
    auto first = prepare(folders, "p/first.txt", false, o, report, false);
    ASSERT_TRUE(first && *first) << first.error();
    // Moving the folder and putting a link at its old name separates the two things a path could
    // mean: the folder that prepare() walked into and whatever now answers to dest/p.
    sfs::rename(dest / "p", dest / "p.moved");
    sfs::create_directory_symlink(outside, dest / "p");
    // **first still spells dest/p/first.txt, which now leads through the link. The write has to go
    // by the open folder and not by that path, so the data turns up in p.moved.
    auto out = MemberOutput::open(folders, **first, "p/first.txt");
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->write(std::span(reinterpret_cast<const std::uint8_t*>("kept"), 4)));
    ASSERT_TRUE(out->commit());
    EXPECT_EQ(read_file(dest / "p.moved" / "first.txt"), "kept");
    EXPECT_TRUE(names_below(outside).empty());
    // A member of another folder makes the walk start again from the destination.
    ASSERT_TRUE(prepare(folders, "other/x.txt", false, o, report, false));
    // The previous member moved the kept chain to "other", so p has to be opened afresh by name.
    // This time the walk meets the link and must refuse it, even though the same folder name was
    // accepted earlier.
    auto through = prepare(folders, "p/second.txt", false, o, report, false);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().kind(), ErrorKind::UnsafePath);
    EXPECT_TRUE(names_below(outside).empty());
}

// ---------------------------------------------------------------- nested archives

TEST(ExtractNested, InnerArchivesAreExtractedInPlace) {
    ScratchDir dir;
    make_tar(dir / "inner.tar", {{"in/", "", tar::kTypeDir}, {"in/x.txt", "x"}});
    ASSERT_EQ(run("gzip -c " + q(dir / "inner.tar") + " > " + q(dir / "inner.tar.gz")), 0);
    // One inner archive that opens, one that has the right name but no valid content, and one
    // ordinary file. The broken one must neither fail the whole extraction nor be deleted.
    make_tar(dir / "outer.tar", {{"inner.tar.gz", read_file(dir / "inner.tar.gz")},
                                 {"broken.tar.gz", "this is no gzip stream"},
                                 {"plain.txt", "p"}});
    ExtractOptions o;
    o.nested = true;
    auto r = extract(dir / "outer.tar", dir / "out", o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(sfs::exists(dir / "out" / "inner.tar.gz"));
    EXPECT_EQ(read_file(dir / "out" / "inner" / "in" / "x.txt"), "x");
    EXPECT_EQ(read_file(dir / "out" / "broken.tar.gz"), "this is no gzip stream");
    // The expanded archive loses its own entry, and its contents are added after the outer
    // members. The folder name drops the whole ".tar.gz", not just the last extension.
    EXPECT_EQ(r->files, (std::vector<sfs::path>{dir / "out" / "broken.tar.gz", dir / "out" / "plain.txt",
                                               dir / "out" / "inner" / "in" / "x.txt"}));

    // An existing folder of the stem's name is never reused.
    sfs::create_directories(dir / "out2" / "inner");
    // The existing folder is empty, yet the contents go to "inner (2)": the fact that it exists is
    // enough to pass it over, so an inner archive is never mixed into a folder that was there
    // before.
    r = extract(dir / "outer.tar", dir / "out2", o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dir / "out2" / "inner (2)" / "in" / "x.txt"), "x");
    EXPECT_TRUE(sfs::is_empty(dir / "out2" / "inner"));
}

TEST(ExtractNested, TarGzInsideZip) {
    if (!have_tool("zip")) GTEST_SKIP() << "zip is needed";
    ScratchDir dir;
    make_tar(dir / "inner.tar", {{"x.txt", "x"}});
    ASSERT_EQ(run("gzip -c " + q(dir / "inner.tar") + " > " + q(dir / "inner.tar.gz")), 0);
    // Running zip from inside the folder stores the bare name inner.tar.gz, so the unpacked folder
    // sits directly under the destination. The inner archive then goes through the TAR path
    // although the outer one is a ZIP.
    ASSERT_EQ(run("cd " + q(dir.path()) + " && zip -q outer.zip inner.tar.gz"), 0);
    ExtractOptions o;
    o.nested = true;
    auto r = extract(dir / "outer.zip", dir / "out", o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->files, std::vector<sfs::path>{dir / "out" / "inner" / "x.txt"});
    EXPECT_FALSE(sfs::exists(dir / "out" / "inner.tar.gz"));
}

// Four ZIPs of four ZIPs of 1 MiB of zeros each: a few KiB that nest their way to 16 MiB.
TEST(ExtractNested, OutputBudgetStopsTheExpansion) {
    ScratchDir dir;
    write_file(dir / "zeros.bin", std::string(1 << 20, '\0'));
    CreateOptions c;
    c.format = Format::Zip;
    ASSERT_TRUE(create({dir / "zeros.bin"}, dir / "leaf.zip", c));
    // Members of one archive need distinct names, so the same leaf is copied four times before it
    // is packed, and the middle archive likewise.
    std::vector<Path> leaves, mids;
    for (int i = 0; i < 4; ++i) {
        leaves.push_back(dir / ("l" + std::to_string(i) + ".zip"));
        sfs::copy_file(dir / "leaf.zip", leaves.back());
    }
    ASSERT_TRUE(create(leaves, dir / "mid.zip", c));
    for (int i = 0; i < 4; ++i) {
        mids.push_back(dir / ("m" + std::to_string(i) + ".zip"));
        sfs::copy_file(dir / "mid.zip", mids.back());
    }
    ASSERT_TRUE(create(mids, dir / "bomb.zip", c));
    // Sums up a tree as total bytes, number of zeros.bin files and number of remaining ZIPs.
    // Together they show how much was expanded and how much was left as archives.
    auto tally = [](const Path& root) {
        std::uint64_t bytes = 0, zeros = 0, zips = 0;
        for (const auto& e : sfs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            bytes += e.file_size();
            if (e.path().filename() == "zeros.bin") ++zeros;
            if (e.path().extension() == ".zip") ++zips;
        }
        return std::array<std::uint64_t, 3>{bytes, zeros, zips};
    };

    // The default budget lets the whole nest through.
    ExtractOptions o;
    o.nested = true;
    auto all = extract(dir / "bomb.zip", dir / "all", o);
    ASSERT_TRUE(all) << all.error();
    // 4 x 4 leaves give 16 files of 1 MiB, 16777216 bytes in all. No ZIP is left, because each one
    // is removed after it has been expanded.
    EXPECT_EQ(tally(dir / "all"), (std::array<std::uint64_t, 3>{16u << 20, 16, 0}));

    // Three times the archive's size (counted as 1 MiB): the third leaf does not fit, and it and
    // everything not yet expanded stay files, as archives that do not extract do.
    o.nested_budget = 3;
    // The budget is 3 x 1 MiB. Two expanded leaves use 2 MiB and the archives lying beside them a
    // little more, so another full 1 MiB would pass the limit. Expansion goes depth first: m0 is
    // opened and its leaves are tried before m1 is touched.
    auto some = extract(dir / "bomb.zip", dir / "some", o);
    ASSERT_TRUE(some) << some.error();
    auto [bytes, zeros, zips] = tally(dir / "some");
    EXPECT_EQ(zeros, 2u);
    EXPECT_LE(bytes, 3u << 20);
    EXPECT_EQ(zips, 2u + 3u);  // two leaves of the first middle archive, three middle archives
    EXPECT_TRUE(sfs::is_regular_file(dir / "some" / "m0" / "l2.zip"));
    EXPECT_TRUE(sfs::is_regular_file(dir / "some" / "m3.zip"));
    // An archive that stays packed must be reported exactly once, neither dropped from the list
    // nor added again when the nested pass gives up on it.
    EXPECT_EQ(std::count(some->files.begin(), some->files.end(), dir / "some" / "m3.zip"), 1);
    EXPECT_FALSE(any_temp_left(dir / "some"));
}

TEST(ExtractNested, DepthIsBounded) {
    // level0.tar holds level1.tar, which holds level2.tar, ... level10.tar holds leaf.txt.
    ScratchDir dir;
    make_tar(dir / "level10.tar", {{"leaf.txt", "leaf"}});
    // Built from the inside out, because each archive embeds the bytes of the one made in the
    // round before.
    for (int i = 9; i >= 0; --i) {
        std::string inner = "level" + std::to_string(i + 1) + ".tar";
        make_tar(dir / ("level" + std::to_string(i) + ".tar"), {{inner, read_file(dir / inner)}});
    }
    ExtractOptions o;
    o.nested = true;
    auto r = extract(dir / "level0.tar", dir / "out", o);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->files.size(), 1u);
    // Eight nested levels are extracted; the archive found below them stays a file.
    sfs::path want = dir / "out";
    // Opening level0.tar is the extraction itself and not a nested level. level1.tar to level8.tar
    // then each add a folder, so the path is out/level1/.../level8 with level9.tar inside, still
    // packed.
    for (int i = 1; i <= 8; ++i) want /= "level" + std::to_string(i);
    want /= "level9.tar";
    EXPECT_EQ(r->files[0], want);
    EXPECT_TRUE(sfs::is_regular_file(want));
}

// ---------------------------------------------------------------- listing

TEST(ListTar, NamesAsStoredAndKinds) {
    ScratchDir dir;
    // Listing applies no path check, so names that extraction would treat with care come back
    // exactly as stored, with the leading slash and the ".." kept.
    make_tar(dir / "x.tar", {{"/abs.txt", "1"}, {"a/../b", "2"}, {"olddir/", ""}, {"dir/", "", tar::kTypeDir}});
    std::string bytes = read_file(dir / "x.tar");
    // A second archive after the end blocks is not part of this one.
    make_tar(dir / "y.tar", {{"second.txt", "2"}});
    write_file(dir / "both.tar", bytes + read_file(dir / "y.tar"));
    auto listed = list(dir / "both.tar");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ((*listed)[0].name, "/abs.txt");
    EXPECT_EQ((*listed)[0].size, 1u);
    EXPECT_EQ((*listed)[1].name, "a/../b");
    EXPECT_EQ((*listed)[2].name, "olddir/");
    EXPECT_TRUE((*listed)[2].is_dir);  // a regular-file type, stored as old writers store folders
    EXPECT_TRUE((*listed)[3].is_dir);

    // 700 bytes hold the first header and 188 bytes of the 512-byte data block behind it. The
    // member's single byte is there, but its padding is cut short and no end blocks follow, so the
    // listing must fail rather than return a partial result.
    write_file(dir / "cut.tar", bytes.substr(0, 700));
    auto cut = list(dir / "cut.tar");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::Io);
}

TEST(ListTar, PaxSizeAndGlobalHeaderFromPeer) {
    if (!have_tool("tar")) GTEST_SKIP() << "GNU tar is needed";
    ScratchDir dir;
    write_file(dir / "f.txt", "abc");
    // A global header first, as archives made from repositories have.
    ASSERT_EQ(run("cd " + q(dir.path()) + " && tar --format=pax --pax-option=comment=hello -cf x.tar f.txt"),
              0);
    // Offset 156 of a TAR header is the type byte, and 'g' is a global extended header. Checking
    // it first makes sure the peer really wrote one; otherwise the test would pass without
    // exercising it. The header must not show up as a member in the listing.
    ASSERT_EQ(read_file(dir / "x.tar")[156], 'g');
    auto listed = list(dir / "x.tar");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "f.txt");
    EXPECT_EQ((*listed)[0].size, 3u);
}

TEST(ListLock, NeedsAPassword) {
    ScratchDir dir;
    // The marker line is followed by arbitrary text, so the missing password has to be noticed
    // from the marker, before anything after it is interpreted.
    write_file(dir / "x.klock", std::string("KESTRAVON-LOCK1\n") + "7z whatever follows");
    auto listed = list(dir / "x.klock");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::PasswordRequired);
    auto r = extract(dir / "x.klock", dir / "out", defaults());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "a password is required");
    // The destination has already been made by the time the password is found missing, but nothing
    // is written into it.
    EXPECT_TRUE(names_below(dir / "out").empty());
}

// None of these files exist, so the answer rests on the name alone. Case is ignored, a trailing
// slash leaves no file name to judge, and a name that is not valid UTF-8 is turned down even
// though it ends in .zip.
TEST(ExtractDriver, IsArchiveFile) {
    EXPECT_TRUE(is_archive_file("a/b/x.TAR.GZ"));
    EXPECT_TRUE(is_archive_file("x.tbz"));
    EXPECT_TRUE(is_archive_file("x.zip"));
    EXPECT_FALSE(is_archive_file("x.txt"));
    EXPECT_FALSE(is_archive_file("dir.zip/"));
    EXPECT_FALSE(is_archive_file(std::string("\xff\xfe.zip")));
}

TEST(ExtractConflicts, ManyMembersOfOneNameAreNumberedInOrder) {
    // Each repeat of a name takes the next free number; a number already taken in the
    // destination (by a file or a dangling link) is passed over and left as it was, and a
    // second extraction continues after the first one's numbers.
    ScratchDir dir;
    constexpr int kCount = 600;
    std::vector<M> members;
    // Each member holds its own number as content, so reading a file tells which member was given
    // that name.
    for (int i = 1; i <= kCount; ++i) members.emplace_back("d/same.txt", std::to_string(i));
    members.emplace_back("d/other", "o");
    members.emplace_back("d/same.txt", "last");
    make_tar(dir / "same.tar", members);
    auto dest = dir / "out";
    sfs::create_directories(dest / "d");
    write_file(dest / "d" / "same (5).txt", "existing");
    sfs::create_symlink("nowhere", dest / "d" / "same (7).txt");
    ExtractOptions o;
    o.on_conflict = ConflictPolicy::Rename;
    auto first = extract(dir / "same.tar", dest, o);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(read_file(dest / "d" / "same.txt"), "1");
    EXPECT_EQ(read_file(dest / "d" / "same (5).txt"), "existing");
    EXPECT_EQ(sfs::read_symlink(dest / "d" / "same (7).txt"), "nowhere");
    // Members 2..4 take (2)..(4), member 5 takes (6), members 6..kCount take (8)..(kCount + 2).
    EXPECT_EQ(read_file(dest / "d" / "same (4).txt"), "4");
    EXPECT_EQ(read_file(dest / "d" / "same (6).txt"), "5");
    EXPECT_EQ(read_file(dest / "d" / "same (8).txt"), "6");
    EXPECT_EQ(read_file(dest / "d" / ("same (" + std::to_string(kCount + 2) + ").txt")), std::to_string(kCount));
    EXPECT_EQ(read_file(dest / "d" / ("same (" + std::to_string(kCount + 3) + ").txt")), "last");
    // The copies are kCount numbered members plus "last", 601 files, so the total is 1 + 1 + 601 +
    // 2 = 605. Any overwritten or lost member would lower it.
    EXPECT_EQ(names_below(dest).size(), std::size_t{1 + 1 + (kCount + 1) + 2});  // d, other, the copies, the two placed

    auto second = extract(dir / "same.tar", dest, o);
    ASSERT_TRUE(second) << second.error();
    // Number 603 was the last one used, so the first member of the second run takes 604. With no
    // extension to step in front of, "other" gets its number at the end.
    EXPECT_EQ(read_file(dest / "d" / ("same (" + std::to_string(kCount + 4) + ").txt")), "1");
    EXPECT_EQ(read_file(dest / "d" / "other (2)"), "o");
    EXPECT_FALSE(any_temp_left(dest));
}
