// lock and unlock: the lock file layout checked by a 7z peer, round trips, and the rules
// that keep existing items and the source safe.
#include <algorithm>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "transform_test_util.hpp"

namespace k = kestravon;
namespace fs = std::filesystem;
using k::test::dir_names;
using k::test::have_tool;
using k::test::no_temp_entries;
using k::test::q;
using k::test::random_bytes;
using k::test::read_file;
using k::test::run;
using k::test::ScratchDir;
using k::test::TempLocation;
using k::test::tree;
using k::test::write_file;

namespace {

// Exactly 16 bytes, newline included. The layout test compares the first 16 bytes with it and
// takes the archive from offset 16, so its length and those offsets must change together.
const std::string kMagic = "KESTRAVON-LOCK1\n";

// A folder with nested content, an empty folder, an empty file and a junk file.
void make_photos(const fs::path& root) {
    write_file(root / "Photos" / "a.txt", "alpha");
    write_file(root / "Photos" / "sub" / "b.bin", random_bytes(300'000, 5));
    write_file(root / "Photos" / "empty.txt", "");
    write_file(root / "Photos" / ".DS_Store", "junk is kept when locking");
    // No file write brings this folder into being, so it is created by itself; the round trip then
    // has to carry an entry without any content.
    fs::create_directories(root / "Photos" / "void");
}

}  // namespace

TEST(Lock, FolderRoundTripAndLayout) {
    ScratchDir dir;
    TempLocation tmp;
    make_photos(dir.path());
    // Taken before locking, so the later comparisons rest on the untouched source and not on what
    // lock may have left of it.
    auto expected = tree(dir / "Photos");

    auto locked = k::lock(dir / "Photos", "s3cret pw", false);
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(*locked, dir / "Photos.klock");
    // The whole listing is compared, so a leftover beside the lock file fails here too. The source
    // is still present because the last argument of lock was false.
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"Photos", "Photos.klock"}));

    std::string bytes = read_file(*locked);
    // An ASSERT, because substr(16) below throws on a string shorter than 16 bytes; the test has
    // to stop first.
    ASSERT_GT(bytes.size(), 32u);
    EXPECT_EQ(bytes.substr(0, 16), kMagic);
    // The 7z signature follows the magic with no gap, which is why cutting off 16 bytes gives a
    // file that another tool can open.
    EXPECT_EQ(bytes.substr(16, 6), std::string("7z\xBC\xAF\x27\x1C", 6));

    // The peer is optional: without 7zz only this block is left out, and the unlock half of the
    // test still runs.
    if (have_tool("7zz")) {
        // The tail is a standard encrypted 7z archive, names included.
        write_file(dir / "tail.7z", bytes.substr(16));
        EXPECT_EQ(run("7zz t -bd -p's3cret pw' " + q(dir / "tail.7z") + " >/dev/null 2>&1"), 0);
        // Listing must fail with a wrong password. If only the contents were encrypted, the names
        // could still be listed and the command would return 0.
        EXPECT_NE(run("7zz l -bd -p'wrong' " + q(dir / "tail.7z") + " >/dev/null 2>&1"), 0);
        EXPECT_EQ(run("7zz x -bd -p's3cret pw' -o" + q(dir / "peer") + " " + q(dir / "tail.7z") + " >/dev/null 2>&1"), 0);
        EXPECT_EQ(tree(dir / "peer" / "Photos"), expected);
        fs::remove(dir / "tail.7z");
        fs::remove_all(dir / "peer");
    }

    // Unlock elsewhere: one folder of the same name comes back with its contents.
    fs::create_directories(dir / "elsewhere");
    // The original folder still holds the name Photos here. Moving the lock file into an empty
    // folder leaves that name free, so the result comes back unnumbered. From here on the path in
    // locked no longer exists.
    fs::rename(*locked, dir / "elsewhere" / "Photos.klock");
    auto restored = k::unlock(dir / "elsewhere" / "Photos.klock", "s3cret pw", true);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, std::vector<fs::path>{dir / "elsewhere" / "Photos"});
    EXPECT_EQ(tree(dir / "elsewhere" / "Photos"), expected);
    // Only the folder is left: with true as the last argument, a successful unlock also removes
    // the lock file.
    EXPECT_EQ(dir_names(dir / "elsewhere"), std::vector<std::string>{"Photos"});
    EXPECT_TRUE(tmp.empty());
}

TEST(Lock, FileNamesTakeTheNextFreeVariant) {
    ScratchDir dir;
    write_file(dir / "a.txt", "content");
    write_file(dir / "a.txt.klock", "someone else's file");
    auto locked = k::lock(dir / "a.txt", "pw", false);
    ASSERT_TRUE(locked) << locked.error();
    // For a lock file the number goes after the complete source name and before the added suffix:
    // a.txt gives "a.txt (2).klock". Unlock, below, puts it between stem and extension instead: "a
    // (2).txt".
    EXPECT_EQ(*locked, dir / "a.txt (2).klock");
    EXPECT_EQ(read_file(dir / "a.txt.klock"), "someone else's file");

    // Unlocking beside the source never overwrites it: the file comes back numbered.
    auto restored = k::unlock(*locked, "pw", false);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, std::vector<fs::path>{dir / "a (2).txt"});
    EXPECT_EQ(read_file(dir / "a.txt"), "content");
    EXPECT_EQ(read_file(dir / "a (2).txt"), "content");
    EXPECT_TRUE(fs::exists(*locked));
    EXPECT_TRUE(no_temp_entries(dir.path()));
}

// A symbolic link that leads nowhere still takes its name: the lock file goes to the next
// free name, and the link is neither followed (nothing appears where it points) nor replaced.
TEST(Lock, DanglingLinkAtTheOutputNameTakesTheName) {
    ScratchDir dir;
    write_file(dir / "a.txt", "content");
    fs::create_symlink(dir / "nowhere", dir / "a.txt.klock");
    auto locked = k::lock(dir / "a.txt", "pw", false);
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(*locked, dir / "a.txt (2).klock");
    // is_symlink looks at the link itself. A plain fs::exists would follow it and report false for
    // a dangling link, whether or not the link was still there.
    EXPECT_TRUE(fs::is_symlink(dir / "a.txt.klock"));
    EXPECT_EQ(fs::read_symlink(dir / "a.txt.klock"), dir / "nowhere");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    EXPECT_TRUE(no_temp_entries(dir.path()));
}

TEST(Lock, TrailingSeparatorKeepsTheFolderName) {
    ScratchDir dir;
    make_photos(dir.path());
    // With the slash at the end, the path's filename() is empty, so the name has to come from the
    // component before it.
    auto locked = k::lock((dir / "Photos").string() + "/", "pw", false);
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(*locked, dir / "Photos.klock");
    auto names = k::list(*locked, std::string("pw"));
    ASSERT_TRUE(names) << names.error();
    // rfind with position 0 is a prefix test: it gives 0 only if the name starts with "Photos".
    for (auto& e : *names) EXPECT_EQ(e.name.rfind("Photos", 0), 0u) << e.name;
}

TEST(Lock, RefusalsWriteNothing) {
    ScratchDir dir;
    write_file(dir / "a.txt", "content");
    // The folder exists so that "sub/.." below leads to a real directory; the refusal then comes
    // from the form of the path and not from a missing item.
    fs::create_directories(dir / "sub");

    // Each call in this test asks for the source to be removed, so a refusal that still deleted
    // something would show in the listing at the end.
    auto empty = k::lock(dir / "a.txt", "", true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), k::ErrorKind::PasswordRequired);

    for (const fs::path& p : {dir / "sub" / "..", fs::path("/")}) {
        auto bad = k::lock(p, "pw", true);
        ASSERT_FALSE(bad) << p;
        EXPECT_EQ(bad.error().kind(), k::ErrorKind::Other) << p;
        EXPECT_EQ(bad.error().display(), "bad path") << p;
    }

    auto missing = k::lock(dir / "missing", "pw", true);
    EXPECT_FALSE(missing);
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST(Lock, RemoveSourceOnlyAfterTheTestPassed) {
    ScratchDir dir;
    TempLocation tmp;
    make_photos(dir.path());
    auto expected = tree(dir / "Photos");
    auto locked = k::lock(dir / "Photos", "pw", true);
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"Photos.klock"});
    // The source is gone by now, so its name is free and the folder returns as Photos, without a
    // number.
    auto restored = k::unlock(*locked, "pw", false);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(tree(dir / "Photos"), expected);
    EXPECT_TRUE(tmp.empty());
}

// The creation fails on a full disk (a file-size limit in a child process): the source
// stays, and neither a lock file nor a temporary file is left.
TEST(Lock, FullDiskKeepsTheSource) {
    ScratchDir dir;
    write_file(dir / "big.bin", random_bytes(600'000, 9));  // random: does not compress
    std::string cli = KESTRAVON_CLI;
    // The limit of 100 blocks of 1024 bytes is 102,400 bytes, far below the 600,000 that do not
    // compress. Ignoring XFSZ, which exec passes on, makes the oversized write return an error
    // instead of killing the process, so the program's own cleanup runs. The limit ends with the
    // child shell.
    int status = run("cd " + q(dir.path()) + " && KESTRAVON_PASSWORD=pw bash -c 'trap \"\" XFSZ; ulimit -f 100; exec " +
                     cli + " lock --remove-source big.bin' >/dev/null 2>&1 </dev/null");
    EXPECT_GE(status, 10);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(fs::file_size(dir / "big.bin"), 600'000u);
}

TEST(Unlock, NeverOverwritesAndFailuresLeaveNothing) {
    ScratchDir dir;
    TempLocation tmp;
    make_photos(dir.path());
    auto locked = k::lock(dir / "Photos", "pw", false);
    ASSERT_TRUE(locked) << locked.error();
    // An existing folder of the same name, holding a file the archive also holds.
    fs::remove_all(dir / "Photos");
    write_file(dir / "Photos" / "a.txt", "mine");

    // Removal is requested in both failing calls, yet the lock file must survive them: the listing
    // below checks it and the later unlock needs it.
    auto wrong = k::unlock(*locked, "not it", true);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), k::ErrorKind::WrongPassword) << wrong.error();
    auto empty = k::unlock(*locked, "", true);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().kind() == k::ErrorKind::WrongPassword ||
                empty.error().kind() == k::ErrorKind::PasswordRequired)
        << empty.error();
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"Photos", "Photos.klock"}));

    auto restored = k::unlock(*locked, "pw", false);
    ASSERT_TRUE(restored) << restored.error();
    // The clash is settled for the top folder as a whole. Nothing is merged into the existing
    // Photos, which still holds just its one file.
    EXPECT_EQ(*restored, std::vector<fs::path>{dir / "Photos (2)"});
    EXPECT_EQ(read_file(dir / "Photos" / "a.txt"), "mine");
    EXPECT_EQ(dir_names(dir / "Photos"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read_file(dir / "Photos (2)" / "a.txt"), "alpha");

    // A damaged lock file: an error, nothing restored, the file kept.
    std::string bytes = read_file(*locked);
    // The first half keeps the magic and the 7z signature but loses the archive's index, which 7z
    // stores at the end. The password passed next is the right one, so the error comes from the
    // damage.
    write_file(dir / "cut.klock", bytes.substr(0, bytes.size() / 2));
    auto cut = k::unlock(dir / "cut.klock", "pw", true);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(fs::exists(dir / "cut.klock"));
    // The expected names are in byte order: the space in "Photos (2)" sorts before the dot in
    // "Photos.klock", and capitals before lower case.
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"Photos", "Photos (2)", "Photos.klock", "cut.klock"}));
    EXPECT_TRUE(tmp.empty());
}

TEST(Unlock, PlainArchiveIsExtractedBesideItself) {
    if (!have_tool("zip")) GTEST_SKIP() << "zip is needed";
    ScratchDir dir;
    write_file(dir / "src" / "one.txt", "1");
    write_file(dir / "src" / "two" / "t.txt", "2");
    // Zipping from inside src keeps that folder out of the entry names, so the archive has two
    // top-level items, one.txt and two.
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -qr ../plain.zip one.txt two"), 0);
    fs::remove_all(dir / "src");
    // The archive has no lock magic and no encryption, so here an empty password is accepted.
    auto restored = k::unlock(dir / "plain.zip", "", false);
    ASSERT_TRUE(restored) << restored.error();
    // Sorted first, so the test does not depend on the order in which unlock reports the items.
    std::sort(restored->begin(), restored->end());
    EXPECT_EQ(*restored, (std::vector<fs::path>{dir / "one.txt", dir / "two"}));
    EXPECT_EQ(read_file(dir / "two" / "t.txt"), "2");
    EXPECT_TRUE(no_temp_entries(dir.path()));

    // The suffix alone is not enough: content that is no known archive gives an error and leaves
    // no temporary entries.
    write_file(dir / "not-an-archive.klock", "plain text, no magic");
    auto unknown = k::unlock(dir / "not-an-archive.klock", "pw", false);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(no_temp_entries(dir.path()));
}

// Removing the source removes what the lock file holds and nothing else: a named pipe (never
// locked) and a link that is not stored stay, with the folders that hold them, and are named.
TEST(Lock, RemoveSourceLeavesWhatTheLockFileDoesNotHold) {
    struct Case {
        bool store_links;
        std::vector<std::string> stayed;  // below the scratch folder
        std::vector<std::string> left;    // what is left of the source, in order
    };
    const Case cases[] = {
        {false, {"src/ln", "src/sub/pipe"}, {"src", "src/ln", "src/sub", "src/sub/pipe"}},
        {true, {"src/sub/pipe"}, {"src", "src/sub", "src/sub/pipe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store_links);
        ScratchDir dir;
        write_file(dir / "src" / "a.txt", "alpha");
        write_file(dir / "src" / "sub" / "b.txt", "beta");
        write_file(dir / "src" / "gone" / "c.txt", "gamma");
        fs::create_symlink("a.txt", dir / "src" / "ln");
        ASSERT_EQ(::mkfifo((dir / "src" / "sub" / "pipe").c_str(), 0644), 0);
        k::CreateOptions store;
        store.store_links = c.store_links;
        auto r = k::lock_with_report(dir / "src", "pw", true, k::ProgressObserver(), store);
        ASSERT_TRUE(r) << r.error();
        std::vector<std::string> stayed;
        for (const auto& p : r->stayed) stayed.push_back(p.lexically_relative(dir.path()).string());
        std::sort(stayed.begin(), stayed.end());
        EXPECT_EQ(stayed, c.stayed);
        std::vector<std::string> left;
        for (auto it = fs::recursive_directory_iterator(dir / "src"); it != fs::recursive_directory_iterator(); ++it)
            left.push_back(it->path().lexically_relative(dir.path()).string());
        left.push_back("src");
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);

        // What was removed comes back from the lock file, the link as a link when stored.
        fs::rename(dir / "src", dir / "old");
        k::ExtractOptions restore;
        restore.restore_links = true;
        auto back = k::unlock(r->output, "pw", false, k::ProgressObserver(), restore);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(read_file(dir / "src" / "gone" / "c.txt"), "gamma");
        EXPECT_EQ(fs::is_symlink(dir / "src" / "ln"), c.store_links);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "src" / "sub" / "pipe")));
    }
}

TEST(LockCli, RemoveSourceNamesWhatStayed) {
    ScratchDir dir;
    write_file(dir / "src" / "a.txt", "alpha");
    ASSERT_EQ(::mkfifo((dir / "src" / "pi\npe").c_str(), 0644), 0);
    fs::create_symlink("a.txt", dir / "src" / "ln");
    const std::string cli = KESTRAVON_CLI;
    int status = 0;
    std::string err = k::test::capture("cd " + q(dir.path()) + " && KESTRAVON_PASSWORD=pw " + cli +
                                           " lock src --remove-source --no-links 2>&1 >/dev/null",
                                       &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "kestravon: 2 entries not in the lock file stayed in place: src/ln, src/pi\\x0ape\n");
    EXPECT_TRUE(fs::is_symlink(dir / "src" / "ln"));
    EXPECT_FALSE(fs::exists(dir / "src" / "a.txt"));

    // A folder with nothing else in it goes entirely, and nothing is said.
    write_file(dir / "plain" / "d" / "f.txt", "f");
    err = k::test::capture(
        "cd " + q(dir.path()) + " && KESTRAVON_PASSWORD=pw " + cli + " lock plain --remove-source 2>&1 >/dev/null",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(dir / "plain"));
}
