// The 7z engine on its own: archives written by 7zz read back byte for byte, archives written
// here pass 7zz, the lock file layout, and hostile headers that must fail cleanly.
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "create/create.hpp"
#include "error.hpp"
#include "format.hpp"
#include "fs/fs.hpp"
#include "sevenz/aes.hpp"
#include "sevenz/reader.hpp"
#include "sevenz/writer.hpp"
#include "test_util.hpp"
#include "transform_test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace fsys = std::filesystem;

namespace {

struct Contents {
    std::map<std::string, std::string> files;  // name -> data (empty files included)
    std::set<std::string> dirs;
    std::vector<std::string> order;  // names in walk order
};

tl::expected<Contents, std::string> engine_read(std::unique_ptr<io::Reader> src, const std::string& password) {
    auto r = sevenz::Reader::open(std::move(src), password);
    if (!r) return tl::unexpected(r.error().text);
    Contents c;
    auto walked = (*r)->walk([&](const sevenz::FileEntry& f, io::Reader& data) -> sevenz::SzResult<bool> {
        c.order.push_back(f.name);
        if (f.is_dir) {
            c.dirs.insert(f.name);
            return true;
        }
        std::string s;
        std::vector<std::uint8_t> buf(7000);  // odd size: reads cross block boundaries
        for (;;) {
            auto n = data.read(buf);
            if (!n) return tl::unexpected(sevenz::SzError{n.error().text()});
            if (*n == 0) break;
            s.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        c.files[f.name] = std::move(s);
        return true;
    });
    if (!walked) return tl::unexpected(walked.error().text);
    return c;
}

tl::expected<Contents, std::string> engine_read(const fsys::path& archive, const std::string& password = "") {
    auto f = io::File::open_read(archive);
    if (!f) return tl::unexpected(f.error().text());
    return engine_read(std::make_unique<io::File>(std::move(*f)), password);
}

// What a folder holds, keyed by path relative to `base`.
Contents tree(const fsys::path& root, const fsys::path& base) {
    Contents c;
    if (fsys::is_regular_file(root)) {
        c.files[fsys::relative(root, base).generic_string()] = read_file(root);
        return c;
    }
    c.dirs.insert(fsys::relative(root, base).generic_string());
    for (auto& e : fsys::recursive_directory_iterator(root)) {
        auto rel = fsys::relative(e.path(), base).generic_string();
        if (e.is_directory()) c.dirs.insert(rel);
        else if (e.is_regular_file()) c.files[rel] = read_file(e.path());
    }
    return c;
}

// A small corpus: compressible text, incompressible bytes, an executable, empty file and folder,
// a non-ASCII name, and a file larger than one read buffer.
fsys::path make_corpus(const ScratchDir& dir) {
    auto root = dir / "corpus";
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of some rather repetitive text\n";
    write_file(root / "text.txt", text);
    std::string rnd;
    std::uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        rnd.push_back(static_cast<char>(x >> 24));
    }
    write_file(root / "sub/random.bin", rnd);
    write_file(root / "sub/deeper/empty.txt", "");
    fsys::create_directories(root / "emptydir");
    write_file(root / "Ünïcødé 名前.txt", "unicode name\n");
    fsys::copy_file("/bin/ls", root / "ls");
    return root;
}

void expect_same(const Contents& got, const Contents& want) {
    EXPECT_EQ(got.dirs, want.dirs);
    ASSERT_EQ(got.files.size(), want.files.size());
    for (auto& [name, data] : want.files) {
        auto it = got.files.find(name);
        ASSERT_NE(it, got.files.end()) << name;
        EXPECT_TRUE(it->second == data) << name << ": " << it->second.size() << " vs " << data.size();
    }
}

std::vector<Item> items_for(const fsys::path& root) {
    std::vector<Item> items;
    auto base = root.parent_path();
    items.push_back({root, root.filename().string(), true});
    std::vector<fsys::path> paths;
    for (auto& e : fsys::recursive_directory_iterator(root)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (auto& p : paths) items.push_back({p, fsys::relative(p, base).generic_string(), fsys::is_directory(p)});
    return items;
}

}  // namespace

// ---------------------------------------------------------------- reading what 7zz writes

struct PeerCase {
    const char* label;
    const char* switches;
};

class SevenzPeerArchives : public ::testing::TestWithParam<PeerCase> {};

TEST_P(SevenzPeerArchives, ExtractByteForByte) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    auto root = make_corpus(dir);
    auto archive = dir / "a.7z";
    std::string cmd = "cd " + q(dir.path()) + " && 7zz a -t7z -bd -bso0 -bsp0 " + GetParam().switches + " " +
                      q(archive) + " corpus";
    ASSERT_EQ(run(cmd), 0) << cmd;
    std::string pw = std::string(GetParam().switches).find("-p") != std::string::npos ? "secret pw" : "";
    auto got = engine_read(archive, pw);
    ASSERT_TRUE(got) << got.error();
    expect_same(*got, tree(root, dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SevenzPeerArchives,
    ::testing::Values(PeerCase{"lzma", "-m0=LZMA -ms=off"}, PeerCase{"lzma_solid", "-m0=LZMA -ms=on"},
                      PeerCase{"lzma2", "-m0=LZMA2 -ms=off"}, PeerCase{"lzma2_solid", "-m0=LZMA2 -ms=on -mx=7"},
                      PeerCase{"lzma_mx1", "-m0=LZMA -mx=1 -ms=on"}, PeerCase{"lzma_mx9", "-m0=LZMA -mx=9 -ms=on"},
                      PeerCase{"lzma_lc0_lp2_pb0", "-m0=LZMA:lc=0:lp=2:pb=0 -ms=on"},
                      PeerCase{"lzma_lc4_pb4_d64k", "-m0=LZMA:lc=4:pb=4:d=64k -ms=on"},
                      PeerCase{"lzma_eos", "-m0=LZMA:eos -ms=on"}, PeerCase{"lzma2_mx1", "-m0=LZMA2 -mx=1 -ms=on"},
                      PeerCase{"lzma2_mx9_d4k", "-m0=LZMA2:d=4k -mx=9 -ms=on"},
                      PeerCase{"copy", "-m0=Copy"}, PeerCase{"deflate", "-m0=Deflate"},
                      PeerCase{"bzip2", "-m0=BZip2 -ms=on"}, PeerCase{"bcj_lzma", "-mf=BCJ -m0=LZMA"},
                      PeerCase{"bcj_lzma2", "-mf=BCJ -m0=LZMA2 -ms=on"}, PeerCase{"ppc", "-mf=PPC -m0=LZMA2"},
                      PeerCase{"ia64", "-mf=IA64 -m0=LZMA"}, PeerCase{"arm", "-mf=ARM -m0=LZMA2"},
                      PeerCase{"armt", "-mf=ARMT -m0=LZMA2"}, PeerCase{"sparc", "-mf=SPARC -m0=LZMA2"},
                      PeerCase{"arm64", "-mf=ARM64 -m0=LZMA2"}, PeerCase{"delta", "-mf=Delta:4 -m0=LZMA2"},
                      PeerCase{"aes", "-p'secret pw' -mhe=off"}, PeerCase{"aes_header", "-p'secret pw' -mhe=on"},
                      PeerCase{"aes_bcj", "-p'secret pw' -mhe=on -mf=BCJ -m0=LZMA -ms=off"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SevenzEngine, PeerArchiveWithWrongOrMissingPassword) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    write_file(dir / "f.txt", std::string(5000, 'x'));
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -bd -bso0 -bsp0 -pgood -mhe=on h.7z f.txt"), 0);
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -bd -bso0 -bsp0 -pgood -mhe=off d.7z f.txt"), 0);
    auto none = engine_read(dir / "h.7z");
    ASSERT_FALSE(none);
    EXPECT_EQ(from_7z(none.error()).kind(), ErrorKind::PasswordRequired) << none.error();
    auto bad = engine_read(dir / "h.7z", "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(from_7z(bad.error()).kind(), ErrorKind::WrongPassword) << bad.error();
    auto data_none = engine_read(dir / "d.7z");
    ASSERT_FALSE(data_none);
    EXPECT_EQ(from_7z(data_none.error()).kind(), ErrorKind::PasswordRequired) << data_none.error();
    auto data_bad = engine_read(dir / "d.7z", "bad");
    ASSERT_FALSE(data_bad);
    EXPECT_EQ(from_7z(data_bad.error()).kind(), ErrorKind::WrongPassword) << data_bad.error();
}

// ---------------------------------------------------------------- third-party fixtures

TEST(SevenzEngine, ThirdPartyFixtures) {
    auto tp = thirdparty_dir();
    if (tp.empty()) GTEST_SKIP() << "the thirdparty fixtures folder is absent";
    struct Case {
        const char* file;
        const char* password;
        bool supported;
    };
    const Case cases[] = {
        {"test_read_format_7zip_bzip2.7z", "", true},
        {"test_read_format_7zip_deflate.7z", "", true},
        {"test_read_format_7zip_delta_lzma2.7z", "", true},
        {"test_read_format_7zip_lzma2_arm64.7z", "", true},
        {"test_read_format_7zip_encryption.7z", "12345678", true},
        {"test_read_format_7zip_encryption_header.7z", "12345678", true},
        {"test_read_format_7zip_empty_archive.7z", "", true},
        {"test_read_format_7zip_ppmd.7z", "", true},
        {"test_read_format_7zip_bcj2_copy_1.7z", "", true},
        {"test_read_format_7zip_bcj2_lzma2_1.7z", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto got = engine_read(tp / c.file, c.password);
        if (!c.supported) {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find("unsupported method"), std::string::npos) << got.error();
            EXPECT_EQ(from_7z(got.error()).kind(), ErrorKind::Damaged);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        if (!have_tool("7zz")) continue;
        ScratchDir out;
        std::string pw = *c.password ? std::string(" -p") + c.password : " -p-";
        ASSERT_EQ(run("7zz x -bd -bso0 -bsp0 -y" + pw + " -o" + q(out.path()) + " " + q(tp / c.file)), 0);
        Contents want;
        for (auto& e : fsys::recursive_directory_iterator(out.path())) {
            auto rel = fsys::relative(e.path(), out.path()).generic_string();
            if (e.is_directory()) want.dirs.insert(rel);
            else want.files[rel] = read_file(e.path());
        }
        expect_same(*got, want);
    }
}

// ---------------------------------------------------------------- what we write

struct WriteCase {
    const char* label;
    std::optional<std::string> password;
    bool encrypt_names;
    Preset preset;
};

class SevenzWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SevenzWrite, PeerTestsAndExtractsIt) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    const auto& c = GetParam();
    ScratchDir dir;
    auto root = make_corpus(dir);
    CreateOptions o;
    o.password = c.password;
    o.encrypt_names = c.encrypt_names;
    o.preset = c.preset;
    o.format = Format::SevenZip;
    auto archive = dir / "out.7z";
    ProgressTracker progress(o.progress);
    ASSERT_TRUE(write_sevenz(items_for(root), archive, o, progress));
    std::string pw = c.password ? " -p" + q(*c.password) : " -p-";
    EXPECT_EQ(run("7zz t -bd -bso0 -bsp0" + pw + " " + q(archive)), 0);
    ScratchDir out;
    ASSERT_EQ(run("7zz x -bd -bso0 -bsp0 -y" + pw + " -o" + q(out.path()) + " " + q(archive)), 0);
    expect_same(tree(out / "corpus", out.path()), tree(root, dir.path()));
    auto back = engine_read(archive, c.password.value_or(""));
    ASSERT_TRUE(back) << back.error();
    expect_same(*back, tree(root, dir.path()));
    // Names hidden only with a password and header encryption.
    int listed = run("7zz l -bd -bso0 -bsp0 -p- " + q(archive) + " >/dev/null 2>&1");
    if (c.password && c.encrypt_names) {
        EXPECT_NE(listed, 0);
    } else {
        EXPECT_EQ(listed, 0);
    }
    // The slt listing shows the coders and the attributes.
    std::string slt = capture("7zz l -slt -bd" + pw + " " + q(archive));
    EXPECT_NE(slt.find("LZMA2"), std::string::npos);
    if (c.password) {
        EXPECT_NE(slt.find("7zAES:19"), std::string::npos) << slt;
    }
    EXPECT_NE(slt.find("Attributes = DA drwx"), std::string::npos) << slt;
    EXPECT_NE(slt.find("Solid = -"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Options, SevenzWrite,
                         ::testing::Values(WriteCase{"plain", std::nullopt, false, Preset::Normal},
                                           WriteCase{"plain_names_flag", std::nullopt, true, Preset::Fast},
                                           WriteCase{"aes", std::string("pa ss"), false, Preset::Fast},
                                           WriteCase{"aes_header", std::string("pässwörd"), true, Preset::Normal}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SevenzEngine, EmptyArchiveBothWays) {
    ScratchDir dir;
    CreateOptions o;
    o.format = Format::SevenZip;
    auto archive = dir / "empty.7z";
    ProgressTracker progress(o.progress);
    ASSERT_TRUE(write_sevenz({}, archive, o, progress));
    EXPECT_EQ(fsys::file_size(archive), 32u);
    auto back = engine_read(archive);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->files.empty());
    if (have_tool("7zz")) {
        EXPECT_EQ(run("7zz t -bd -bso0 -bsp0 " + q(archive)), 0);
    }
}

TEST(SevenzEngine, WalkOrderPutsEntriesWithoutDataLast) {
    ScratchDir dir;
    write_file(dir / "d/a.txt", "aaa");
    write_file(dir / "d/b.txt", "");
    write_file(dir / "d/c.txt", "ccc");
    std::vector<Item> items = {{dir / "d", "d", true},
                               {dir / "d/a.txt", "d/a.txt", false},
                               {dir / "d/b.txt", "d/b.txt", false},
                               {dir / "d/c.txt", "d/c.txt", false}};
    CreateOptions o;
    o.format = Format::SevenZip;
    ProgressTracker progress(o.progress);
    ASSERT_TRUE(write_sevenz(items, dir / "o.7z", o, progress));
    auto back = engine_read(dir / "o.7z");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->order, (std::vector<std::string>{"d/a.txt", "d/c.txt", "d", "d/b.txt"}));
    EXPECT_EQ(back->files["d/b.txt"], "");
}

TEST(SevenzEngine, StoresAttributesAndTimes) {
    ScratchDir dir;
    write_file(dir / "ro.txt", "read only");
    fsys::permissions(dir / "ro.txt", fsys::perms::owner_read | fsys::perms::group_read);
    CreateOptions o;
    o.format = Format::SevenZip;
    ProgressTracker progress(o.progress);
    ASSERT_TRUE(write_sevenz({{dir / "ro.txt", "ro.txt", false}}, dir / "o.7z", o, progress));
    auto f = io::File::open_read(dir / "o.7z");
    ASSERT_TRUE(f);
    auto r = sevenz::Reader::open(std::make_unique<io::File>(std::move(*f)), "");
    ASSERT_TRUE(r) << r.error().text;
    const auto& e = (*r)->files().at(0);
    ASSERT_TRUE(e.attributes);
    EXPECT_EQ(*e.attributes, 0x8000u | (0100440u << 16) | 0x20u | 0x01u);
    ASSERT_TRUE(e.mtime);
    auto st = fs::stat(dir / "ro.txt", true);
    ASSERT_TRUE(st);
    EXPECT_EQ(*e.mtime, sevenz::filetime(st->mtime, st->mtime_ns));
    EXPECT_TRUE(e.atime.has_value());
}

TEST(SevenzEngine, FreshSaltAndIvEveryArchive) {
    ScratchDir dir;
    write_file(dir / "f.txt", "same content");
    CreateOptions o;
    o.format = Format::SevenZip;
    o.password = "pw";
    std::vector<Item> items = {{dir / "f.txt", "f.txt", false}};
    ProgressTracker progress(o.progress);
    ASSERT_TRUE(write_sevenz(items, dir / "1.7z", o, progress));
    ASSERT_TRUE(write_sevenz(items, dir / "2.7z", o, progress));
    auto a = read_file(dir / "1.7z"), b = read_file(dir / "2.7z");
    // The properties record 0xD3 0xFF, then 16 bytes of salt and 16 of IV.
    auto pa = a.find("\xD3\xFF"), pb = b.find("\xD3\xFF");
    ASSERT_NE(pa, std::string::npos);
    ASSERT_NE(pb, std::string::npos);
    EXPECT_NE(a.substr(pa + 2, 16), b.substr(pb + 2, 16));
    EXPECT_NE(a.substr(pa + 18, 16), b.substr(pb + 18, 16));
}

// ---------------------------------------------------------------- key derivation

TEST(SevenzKey, CyclesPowerBounds) {
    std::uint8_t salt[16] = {}, iv[16] = {};
    for (unsigned power : {0u, 8u, 19u, 24u, 63u}) {
        auto p = sevenz::parse_aes_props(sevenz::aes_props(power, salt, iv));
        EXPECT_TRUE(p) << power;
    }
    for (unsigned power : {25u, 40u, 62u}) {
        auto p = sevenz::parse_aes_props(sevenz::aes_props(power, salt, iv));
        ASSERT_FALSE(p) << power;
        EXPECT_NE(p.error().text.find("unsupported method"), std::string::npos);
    }
    // Archives written with 2^8 rounds keep opening.
    EXPECT_EQ(sevenz::derive_key("pw", 8, salt), sevenz::derive_key("pw", 8, salt));
    EXPECT_NE(sevenz::derive_key("pw", 8, salt), sevenz::derive_key("pw", 9, salt));
}

TEST(SevenzKey, ReadsArchivesWrittenWithEightCycles) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    write_file(dir / "f.txt", "eight cycles");
    std::vector<Item> items = {{dir / "f.txt", "f.txt", false}};
    auto file = io::File::create(dir / "o.7z");
    ASSERT_TRUE(file);
    sevenz::WriterOptions wo;
    wo.password = "pw";
    wo.encrypt_header = true;
    wo.cycles_power = 8;
    auto w = sevenz::Writer::start(*file, wo);
    ASSERT_TRUE(w);
    auto in = io::File::open_read(dir / "f.txt");
    ASSERT_TRUE(in);
    ASSERT_TRUE((*w)->push({"f.txt", false, {}, {}, {}, {}}, &*in));
    ASSERT_TRUE((*w)->finish());
    file->close();
    EXPECT_EQ(run("7zz t -bd -bso0 -bsp0 -ppw " + q(dir / "o.7z")), 0);
    auto back = engine_read(dir / "o.7z", "pw");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->files["f.txt"], "eight cycles");
}

// ---------------------------------------------------------------- the lock file

TEST(SevenzLock, MagicThenEncryptedArchive) {
    ScratchDir dir;
    auto root = make_corpus(dir);
    CreateOptions o;
    o.format = Format::Lock;
    o.password = "lock pw";
    o.encrypt_names = false;  // forced on regardless
    auto lockf = dir / "c.klock";
    ProgressTracker progress(o.progress);
    ASSERT_TRUE(write_lock(items_for(root), lockf, o, progress));
    auto bytes = read_file(lockf);
    ASSERT_GT(bytes.size(), 48u);
    EXPECT_EQ(bytes.substr(0, 16), std::string(kLockMagic, 16));
    EXPECT_EQ(bytes.substr(16, 6), std::string("7z\xBC\xAF\x27\x1C", 6));
    write_file(dir / "tail.7z", bytes.substr(16));
    if (have_tool("7zz")) {
        EXPECT_EQ(run("7zz t -bd -bso0 -bsp0 -p'lock pw' " + q(dir / "tail.7z")), 0);
        EXPECT_NE(run("7zz l -bd -bso0 -bsp0 -p- " + q(dir / "tail.7z") + " >/dev/null 2>&1"), 0);
    }
    // Read through the offset view, as the lock branch does.
    auto f = io::File::open_read(lockf);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->seek(16, io::Whence::Set));
    auto back = engine_read(std::make_unique<io::OffsetReader>(16, std::move(*f)), "lock pw");
    ASSERT_TRUE(back) << back.error();
    expect_same(*back, tree(root, dir.path()));
    // From offset 0 every stored offset is 16 bytes short.
    EXPECT_FALSE(engine_read(lockf, "lock pw"));
}

TEST(SevenzLock, NeedsPassword) {
    ScratchDir dir;
    CreateOptions o;
    o.format = Format::Lock;
    ProgressTracker progress(o.progress);
    auto r = write_lock({}, dir / "x.klock", o, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PasswordRequired);
    EXPECT_FALSE(fsys::exists(dir / "x.klock") && fsys::file_size(dir / "x.klock") > 0);
}

// Blocks follow one another on the same decoders, each set up afresh: an archive whose blocks
// change method, filter chain and dictionary size from one to the next (larger and smaller,
// some beyond 2 MiB) still reads back exactly as 7zz extracts it.
TEST(SevenzEngine, BlocksOfChangingMethodsReadBackAsThePeerExtractsThem) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    auto text = [](std::size_t size, std::uint32_t seed) {
        std::string s;
        std::uint32_t x = seed;
        while (s.size() < size) {
            x = x * 1103515245u + 12345u;
            s += "entry " + std::to_string(x % 100000) + " of a log that repeats itself " + std::to_string(s.size() % 977) +
                 "\n";
        }
        s.resize(size);
        return s;
    };
    write_file(dir / "in/big.txt", text(3 << 20, 1));
    write_file(dir / "in/small.txt", text(300 << 10, 2));
    fsys::copy_file("/bin/ls", dir / "in/prog");
    fsys::copy_file("/bin/ls", dir / "in/prog2");
    write_file(dir / "in/random.bin", random_bytes(150000, 99));
    write_file(dir / "in/bigger.txt", text(5 << 20, 3));
    write_file(dir / "in/tiny.txt", "tiny\n");
    write_file(dir / "in/deflated.txt", text(100 << 10, 4));
    write_file(dir / "in/after.txt", text(700 << 10, 5));
    // Each file added on its own, in this order, as a block of its own with its own method.
    const std::pair<const char*, const char*> steps[] = {
        {"big.txt", "-m0=LZMA2:d=24"},
        {"small.txt", "-m0=LZMA:d=16"},
        {"prog", "-mf=BCJ -m0=LZMA2:d=20"},
        {"random.bin", "-m0=Copy"},
        {"prog2", "-m0=BCJ2 -m1=LZMA:d25 -m2=LZMA:d19 -m3=LZMA:d19 -mb0:1 -mb0s1:2 -mb0s2:3"},
        {"bigger.txt", "-m0=LZMA2:d=26"},
        {"tiny.txt", "-m0=LZMA2"},
        {"deflated.txt", "-m0=Deflate"},
        {"after.txt", "-m0=LZMA:d=22"},
    };
    for (auto& [file, switches] : steps) {
        std::string cmd = "cd " + q(dir / "in") + " && 7zz a -t7z -bd -bso0 -bsp0 -ms=off -mhc=off " + switches + " ../a.7z " +
                          file;
        ASSERT_EQ(run(cmd), 0) << cmd;
    }
    ASSERT_EQ(run("7zz x -bd -bso0 -bsp0 -y -o" + q(dir / "out") + " " + q(dir / "a.7z")), 0);
    auto got = engine_read(dir / "a.7z");
    ASSERT_TRUE(got) << got.error();
    Contents want;
    for (auto& e : fsys::directory_iterator(dir / "out")) want.files[e.path().filename().string()] = read_file(e.path());
    ASSERT_EQ(want.files.size(), std::size(steps));
    expect_same(*got, want);
}

// The kind the engine gives a failure converts as its text would: a missing or wrong password
// for the header and for the data alike.
TEST(SevenzEngine, FailureKindsMatchTheirTexts) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    write_file(dir / "f.txt", std::string(5000, 'x'));
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -bd -bso0 -bsp0 -pgood -mhe=on h.7z f.txt"), 0);
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -bd -bso0 -bsp0 -pgood -mhe=off d.7z f.txt"), 0);
    struct Case {
        const char* file;
        const char* password;
        ErrorKind want;
    };
    const Case cases[] = {
        {"h.7z", "", ErrorKind::PasswordRequired},
        {"h.7z", "bad", ErrorKind::WrongPassword},
        {"d.7z", "", ErrorKind::PasswordRequired},
        {"d.7z", "bad", ErrorKind::WrongPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.password);
        auto f = io::File::open_read(dir / c.file);
        ASSERT_TRUE(f);
        auto r = sevenz::Reader::open(std::make_unique<io::File>(std::move(*f)), c.password);
        std::optional<sevenz::SzError> err;
        if (!r) {
            err = r.error();
        } else {
            auto walked = (*r)->walk([](const sevenz::FileEntry&, io::Reader& data) -> sevenz::SzResult<bool> {
                if (auto n = io::drain(data); !n) return tl::unexpected(sevenz::SzError{n.error().text()});
                return true;
            });
            if (!walked) err = walked.error();
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(from_7z(*err).kind(), c.want) << err->text;
        EXPECT_EQ(from_7z(*err).display(), from_7z(err->text).display());
    }
}
