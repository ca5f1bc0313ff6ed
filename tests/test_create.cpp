// The creation driver: option checks, the walk, the temporary file and the no-replace move,
// TAR and single-stream output read back by the peers, and the command end to end.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "io/io.hpp"
#include "kestravon/kestravon.hpp"
#include "tar/tar.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

CreateOptions with_format(Format f, Preset p = Preset::Normal) {
    CreateOptions o;
    o.format = f;
    o.preset = p;
    return o;
}

// Member names of a plain TAR archive, in order.
std::vector<std::string> tar_names(const sfs::path& p) {
    std::vector<std::string> out;
    auto f = io::File::open_read(p);
    if (!f) return out;
    tar::Reader r(*f);
    tar::Header h;
    while (true) {
        auto more = r.next(h);
        if (!more || !*more) break;
        out.push_back(h.path);
    }
    return out;
}

std::vector<std::string> dir_names(const sfs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string cli() { return KESTRAVON_CLI; }

}  // namespace

// ---------------------------------------------------------------- the walk

TEST(CreateWalk, ItemOrderIsDepthFirstInByteOrder) {
    ScratchDir dir;
    auto photos = dir / "a" / "b" / "Photos";
    write_file(photos / "x.jpg", "x");
    write_file(photos / "sub" / "y.txt", "y");
    write_file(photos / "B.txt", "B");
    write_file(photos / "a b", "ab");
    sfs::create_directories(photos / "empty");
    ASSERT_TRUE(create({photos}, dir / "out.tar", with_format(Format::Tar)));
    EXPECT_EQ(tar_names(dir / "out.tar"),
              (std::vector<std::string>{"Photos", "Photos/B.txt", "Photos/a b", "Photos/empty", "Photos/sub",
                                        "Photos/sub/y.txt", "Photos/x.jpg"}));

    // Several inputs one after another; a trailing slash still names the folder.
    write_file(dir / "doc.txt", "d");
    ASSERT_TRUE(create({dir / "doc.txt", sfs::path((photos / "sub").string() + "/")}, dir / "two.tar",
                       with_format(Format::Tar)));
    EXPECT_EQ(tar_names(dir / "two.tar"), (std::vector<std::string>{"doc.txt", "sub", "sub/y.txt"}));
}

TEST(CreateWalk, JunkLinksAndBackslashes) {
    ScratchDir dir;
    auto docs = dir / "Docs";
    write_file(docs / ".DS_Store", "ds");
    write_file(docs / "__MACOSX" / "x", "x");
    write_file(docs / ".hidden", "h");
    write_file(docs / "a\\b", "backslash");
    write_file(dir / "target.txt", "t");
    sfs::create_symlink(dir / "target.txt", docs / "link");
    sfs::create_directory_symlink(dir.path(), docs / "dirlink");

    ASSERT_TRUE(create({docs}, dir / "all.tar", with_format(Format::Tar)));
    EXPECT_EQ(tar_names(dir / "all.tar"), (std::vector<std::string>{"Docs", "Docs/.DS_Store", "Docs/.hidden",
                                                                    "Docs/__MACOSX", "Docs/__MACOSX/x", "Docs/a/b"}));
    auto skip = with_format(Format::Tar);
    skip.skip_junk = true;
    ASSERT_TRUE(create({docs}, dir / "skip.tar", skip));
    EXPECT_EQ(tar_names(dir / "skip.tar"), (std::vector<std::string>{"Docs", "Docs/.hidden", "Docs/a/b"}));
}

TEST(CreateWalk, RelativeInputAndBareOutputName) {
    ScratchDir dir;
    write_file(dir / "doc.txt", "d");
    ASSERT_EQ(run("cd " + q(dir.path()) + " && " + cli() + " create out.tar doc.txt"), 0);
    EXPECT_EQ(tar_names(dir / "out.tar"), std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"doc.txt", "out.tar"}));
}

// ---------------------------------------------------------------- refusals and cleanup

TEST(CreateErrors, OptionChecksComeFirst) {
    ScratchDir dir;
    write_file(dir / "f", "f");
    auto rar = create({dir / "f"}, dir / "x.rar", with_format(Format::Rar));
    ASSERT_FALSE(rar);
    EXPECT_EQ(rar.error().kind(), ErrorKind::CannotCreate);
    EXPECT_EQ(rar.error().payload(), "RAR");

    for (const char* pw : {"secret", ""}) {
        auto o = with_format(Format::TarGz);
        o.password = pw;
        auto r = create({dir / "missing"}, dir / "x.tar.gz", o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Other);
        EXPECT_EQ(r.error().display(), "TAR.GZ cannot hold a password; use ZIP or 7z");
    }
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"f"});
}

TEST(CreateErrors, WalkFailureNamesThePath) {
    ScratchDir dir;
    auto missing = dir / "nope";
    auto r = create({missing}, dir / "x.tar", with_format(Format::Tar));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().display().rfind("IO error for operation on " + missing.string() + ": ", 0), 0u)
        << r.error().display();
    EXPECT_TRUE(sfs::is_empty(dir.path()));
}

TEST(CreateErrors, ExistingOutputIsNeverReplaced) {
    ScratchDir dir;
    write_file(dir / "in" / "f.txt", "data");
    write_file(dir / "out" / "x.tar", "existing");
    auto r = create({dir / "in"}, dir / "out" / "x.tar", with_format(Format::Tar));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_NE(r.error().display().find("File exists"), std::string::npos) << r.error().display();
    EXPECT_EQ(read_file(dir / "out" / "x.tar"), "existing");
    EXPECT_EQ(dir_names(dir / "out"), std::vector<std::string>{"x.tar"});

    auto nodir = create({dir / "in"}, dir / "missing" / "x.tar", with_format(Format::Tar));
    ASSERT_FALSE(nodir);
    EXPECT_EQ(nodir.error().kind(), ErrorKind::Io);
}

TEST(CreateErrors, SingleStreamHoldsOneFile) {
    ScratchDir dir;
    write_file(dir / "in" / "a", "a");
    write_file(dir / "in" / "b", "b");
    sfs::create_directories(dir / "out");
    const std::vector<std::vector<sfs::path>> inputs = {{dir / "in"}, {dir / "in" / "a", dir / "in" / "b"}, {}};
    for (const auto& in : inputs) {
        auto r = create(in, dir / "out" / "x.gz", with_format(Format::Gz));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "this format holds one file only; use TAR.GZ/ZIP/7z for folders");
        EXPECT_TRUE(sfs::is_empty(dir / "out"));  // the temporary file is gone again
    }
    // A walk failure is reported before the one-file check.
    auto r = create({dir / "in", dir / "nope"}, dir / "out" / "x.gz", with_format(Format::Gz));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("IO error for operation on ", 0), 0u);
}

// ---------------------------------------------------------------- output read by the peers

TEST(CreateOutput, CompressedTarReadByPeers) {
    if (!have_tool("tar") || !have_tool("bsdtar") || !have_tool("zstd")) GTEST_SKIP() << "tar, bsdtar, zstd needed";
    ScratchDir dir;
    make_sample_tree(dir / "src" / "tree");
    auto want = snapshot(dir / "src");
    const std::pair<Format, const char*> kinds[] = {
        {Format::TarGz, "tar.gz"}, {Format::TarXz, "tar.xz"}, {Format::TarBz2, "tar.bz2"}, {Format::TarZst, "tar.zst"}};
    for (Preset p : {Preset::Fast, Preset::Best}) {
        for (const auto& [f, ext] : kinds) {
            SCOPED_TRACE(ext);
            auto archive = dir / ("x" + std::to_string(static_cast<int>(p)) + "." + ext);
            auto ok = create({dir / "src" / "tree"}, archive, with_format(f, p));
            ASSERT_TRUE(ok) << ok.error();
            for (const char* tool : {"tar", "bsdtar"}) {
                auto out = dir / ("out-" + archive.filename().string() + tool);
                sfs::create_directories(out);
                ASSERT_EQ(run(std::string(tool) + " -xf " + q(archive) + " -C " + q(out)), 0);
                EXPECT_EQ(snapshot(out), want) << tool;
            }
            auto round = extract(archive, dir / ("ours-" + archive.filename().string()), ExtractOptions{});
            ASSERT_TRUE(round) << round.error();
            EXPECT_EQ(snapshot(dir / ("ours-" + archive.filename().string())), want);
        }
    }
}

TEST(CreateOutput, SingleStreamsReadByPeers) {
    if (!have_tool("zstd")) GTEST_SKIP() << "zstd is needed";
    ScratchDir dir;
    std::string data = noise(150000) + std::string(50000, 'a');
    write_file(dir / "Thumbs.db", data);
    write_file(dir / "empty", "");
    const std::pair<Format, const char*> kinds[] = {
        {Format::Gz, "gzip -dc"}, {Format::Xz, "xz -dc"}, {Format::Bz2, "bzip2 -dc"}, {Format::Zst, "zstd -qdc"}};
    for (const auto& [f, decode] : kinds) {
        for (const char* name : {"Thumbs.db", "empty"}) {
            SCOPED_TRACE(std::string(decode) + " " + name);
            auto out = dir / (std::string(name) + "." + extension(f));
            auto o = with_format(f);
            o.skip_junk = true;  // plays no part for one stream
            auto ok = create({dir / name}, out, o);
            ASSERT_TRUE(ok) << ok.error();
            EXPECT_EQ(capture(std::string(decode) + " " + q(out)), read_file(dir / name));
        }
    }
    // The gzip header records no time and no system; extra flags follow the preset.
    const std::pair<Preset, char> xfl[] = {{Preset::Fast, 4}, {Preset::Normal, 0}, {Preset::Best, 2}};
    for (const auto& [p, flag] : xfl) {
        auto out = dir / ("p" + std::to_string(static_cast<int>(p)) + ".gz");
        ASSERT_TRUE(create({dir / "Thumbs.db"}, out, with_format(Format::Gz, p)));
        std::string b = read_file(out);
        ASSERT_GE(b.size(), 10u);
        EXPECT_EQ(b.substr(4, 4), std::string(4, '\0'));
        EXPECT_EQ(b[8], flag);
        EXPECT_EQ(static_cast<unsigned char>(b[9]), 255);
    }
}

TEST(CreateOutput, EmptyTarGzHoldsTwoZeroBlocks) {
    ScratchDir dir;
    ASSERT_TRUE(create({}, dir / "e.tar.gz", with_format(Format::TarGz)));
    EXPECT_EQ(capture("gzip -dc " + q(dir / "e.tar.gz")), std::string(1024, '\0'));
}

// ---------------------------------------------------------------- the command

TEST(CreateCli, CreateListExtractEndToEnd) {
    ScratchDir dir;
    write_file(dir / "src" / "Folder" / "a.txt", "alpha");
    write_file(dir / "src" / "Folder" / "sub" / "b.txt", "beta");
    for (const char* ext : {"tar", "tar.gz", "tar.xz", "tar.bz2", "tar.zst"}) {
        SCOPED_TRACE(ext);
        auto archive = dir / (std::string("x.") + ext);
        ASSERT_EQ(run(cli() + " create " + q(archive) + " " + q(dir / "src" / "Folder")), 0);
        std::string listed = capture(cli() + " --json list " + q(archive));
        EXPECT_NE(listed.find("{\"encrypted\":false,\"is_dir\":false,\"legacy_name\":false,\"name\":\"Folder/a.txt\","
                              "\"size\":5,\"mtime\":\""),
                  std::string::npos)
            << listed;
        auto out = dir / (std::string("out-") + ext);
        std::string json = capture(cli() + " --json extract " + q(archive) + " " + q(out));
        EXPECT_NE(json.find("\"skipped_junk\":0"), std::string::npos) << json;
        EXPECT_EQ(read_file(out / "Folder" / "sub" / "b.txt"), "beta");
    }
    // Errors end with the kind's exit status and one line on stderr.
    int status = 0;
    std::string err = capture(cli() + " create " + q(dir / "x.tar") + " " + q(dir / "src") + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 10);
    EXPECT_EQ(err.rfind("kestravon: io: ", 0), 0u) << err;

    ASSERT_EQ(run(cli() + " create " + q(dir / "a.txt.zst") + " " + q(dir / "src" / "Folder" / "a.txt")), 0);
    ASSERT_EQ(run(cli() + " extract " + q(dir / "a.txt.zst") + " " + q(dir / "z") + " >/dev/null"), 0);
    EXPECT_EQ(read_file(dir / "z" / "a.txt"), "alpha");
}
