// Errors, format names, junk filter, presets, safe joins and unique names.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "error.hpp"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"

using namespace kestravon;

TEST(ErrorDisplay, EveryKindHasItsText) {
    EXPECT_EQ(Error::io(IoError::msg("Invalid checksum")).display(), "io: Invalid checksum");
    EXPECT_EQ(Error::io(IoError::os(2)).display(), "io: No such file or directory (os error 2)");
    EXPECT_EQ(Error::unknown_format().display(), "unknown or unsupported archive format");
    EXPECT_EQ(Error::cannot_create("RAR").display(), "this format can be opened but not created: RAR");
    EXPECT_EQ(Error::password_required().display(), "a password is required");
    EXPECT_EQ(Error::wrong_password().display(), "wrong password");
    EXPECT_EQ(Error::unsafe_path("../x").display(), "unsafe path inside archive: ../x");
    EXPECT_EQ(Error::damaged("bad").display(), "archive is damaged: bad");
    EXPECT_EQ(Error::other("no parts found").display(), "no parts found");
}

TEST(ErrorConversion, Zip) {
    EXPECT_EQ(from_zip(ZipError::unsupported("Password required to decrypt file")).kind(), ErrorKind::PasswordRequired);
    auto e = from_zip(ZipError::unsupported("multi-disk archives"));
    EXPECT_EQ(e.kind(), ErrorKind::Damaged);
    EXPECT_EQ(e.display(), "archive is damaged: unsupported Zip archive: multi-disk archives");
    EXPECT_EQ(from_zip(ZipError::bad_password()).kind(), ErrorKind::WrongPassword);
    EXPECT_EQ(from_zip(ZipError::invalid("bad eocd")).display(), "archive is damaged: invalid Zip archive: bad eocd");
    EXPECT_EQ(from_zip(ZipError::method(9)).display(), "archive is damaged: compression method not supported: 9");
    auto io = from_zip(ZipError::io_error(IoError::os(5)));
    ASSERT_EQ(io.kind(), ErrorKind::Io);
    EXPECT_EQ(io.io_error()->code, 5);
}

TEST(ErrorConversion, SevenZipByText) {
    EXPECT_EQ(from_7z("PasswordRequired").kind(), ErrorKind::PasswordRequired);
    EXPECT_EQ(from_7z("a Password Required here").kind(), ErrorKind::PasswordRequired);
    EXPECT_EQ(from_7z("data error, maybe bad PASSWORD").kind(), ErrorKind::WrongPassword);
    EXPECT_EQ(from_7z("Maybe Bad data").kind(), ErrorKind::WrongPassword);
    auto d = from_7z("Block has too many coders");
    EXPECT_EQ(d.kind(), ErrorKind::Damaged);
    EXPECT_EQ(d.display(), "archive is damaged: Block has too many coders");
}

TEST(ErrorConversion, UnrarCodesAndStages) {
    EXPECT_EQ(from_unrar(ERAR_MISSING_PASSWORD, RarStage::Open).kind(), ErrorKind::PasswordRequired);
    EXPECT_EQ(from_unrar(ERAR_BAD_PASSWORD, RarStage::Process).kind(), ErrorKind::WrongPassword);
    EXPECT_EQ(from_unrar(ERAR_BAD_DATA, RarStage::Open).display(), "archive is damaged: Archive header damaged");
    EXPECT_EQ(from_unrar(ERAR_BAD_DATA, RarStage::ReadHeader).display(), "archive is damaged: File header damaged");
    EXPECT_EQ(from_unrar(ERAR_BAD_DATA, RarStage::Process).display(), "archive is damaged: File CRC error");
    EXPECT_EQ(unrar_text(ERAR_EOPEN, RarStage::Process), "Could not open next volume");
    EXPECT_EQ(unrar_text(ERAR_EOPEN, RarStage::Open), "Could not open archive");
    EXPECT_EQ(unrar_text(ERAR_UNKNOWN_FORMAT, RarStage::Open), "Unknown encryption");
    EXPECT_EQ(unrar_text(ERAR_UNKNOWN_FORMAT, RarStage::ReadHeader), "Unknown archive format");
}

TEST(FormatNames, FromName) {
    struct Case { const char* name; std::optional<Format> want; };
    const Case cases[] = {
        {"Backup.TAR.GZ", Format::TarGz}, {"x.tgz", Format::TarGz},     {"x.tbz2", Format::TarBz2},
        {"x.tbz", Format::TarBz2},        {"x.tar.zstd", Format::TarZst}, {"x.zstd", Format::Zst},
        {"x.tar.gz", Format::TarGz},      {"x.zip.gz", Format::Gz},      {".zip", Format::Zip},
        {"zip", std::nullopt},            {"x.7Z", Format::SevenZip},    {"x.lzma", std::nullopt},
        {"x.tlz", std::nullopt},          {"x.z", std::nullopt},         {"x.tar.gz ", std::nullopt},
        {"dir.zip/file.txt", std::nullopt}, {"a/b/c.klock", Format::Lock}, {"x.tar", Format::Tar},
    };
    for (const auto& c : cases) EXPECT_EQ(from_name(c.name), c.want) << c.name;
}

TEST(FormatNames, ExtensionAndDisplayName) {
    EXPECT_STREQ(extension(Format::TarBz2), "tar.bz2");
    EXPECT_STREQ(extension(Format::Lock), "klock");
    EXPECT_STREQ(display_name(Format::Zst), "Zstandard");
    EXPECT_STREQ(display_name(Format::TarGz), "TAR.GZ");
    EXPECT_EQ(display_name(Format::Zip), nullptr);
}

TEST(Junk, Table) {
    for (const char* p : {".DS_Store", "a/b/.DS_Store", "__MACOSX/photo.jpg", "._photo.jpg", "x/._", ".Trashes/501/file",
                          "desktop.ini", "d/Thumbs.db", ".fseventsd", ".localized", ".Spotlight-V100/x"})
        EXPECT_TRUE(is_junk(p)) << p;
    for (const char* p : {"DS_Store", ".ds_store", "Desktop.ini", "thumbs.db", "a.DS_Store", "_._x", "dir\\.DS_Store", "",
                          "/", ".."})
        EXPECT_FALSE(is_junk(p)) << p;
}

TEST(Presets, LevelsAndRatios) {
    EXPECT_EQ(level(Preset::Fast), 1);
    EXPECT_EQ(level(Preset::Best), 9);
    EXPECT_EQ(zstd_level(Preset::Best), 19);
    EXPECT_DOUBLE_EQ(estimate_ratio("JPG", Preset::Fast), 0.98);
    EXPECT_DOUBLE_EQ(estimate_ratio("Jpeg", Preset::Fast), 0.98);
    EXPECT_DOUBLE_EQ(estimate_ratio("HEIC", Preset::Fast), 0.98);
    EXPECT_DOUBLE_EQ(estimate_ratio("webp", Preset::Fast), 0.98);
    for (const char* e : {".jpg", "tar.gz", "docx", "tiff", ""}) EXPECT_DOUBLE_EQ(estimate_ratio(e, Preset::Fast), 0.45);
    EXPECT_DOUBLE_EQ(estimate_ratio("gz", Preset::Best), 0.98 * 0.8);
    EXPECT_DOUBLE_EQ(estimate_ratio("txt", Preset::Normal), 0.45 * 0.9);
}

TEST(SafeJoin, Accepted) {
    const Path d = "/dest";
    struct Case { const char* name; const char* want; };
    const Case cases[] = {{"a/b.txt", "/dest/a/b.txt"},
                          {"./a//b/./c", "/dest/a/b/c"},
                          {"dir\\sub\\f", "/dest/dir/sub/f"},
                          {"C:\\Windows\\x.txt", "/dest/C:/Windows/x.txt"},
                          {"...", "/dest/..."},
                          {"././x", "/dest/x"}};
    for (const auto& c : cases) {
        auto r = safe_join(d, c.name);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->string(), c.want);
    }
}

TEST(SafeJoin, Refused) {
    for (const char* n : {"", "/", "./", ".", "/etc/passwd", "../x", "a/../../x", "a/../b", "\\abs"}) {
        auto r = safe_join("/dest", n);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().kind(), ErrorKind::UnsafePath);
        EXPECT_EQ(r.error().payload(), n);
    }
}

TEST(UniquePath, Numbering) {
    test::ScratchDir dir;
    auto touch = [&](const std::string& n) { std::ofstream(dir.path() / n) << "x"; };
    EXPECT_EQ(unique_path(dir.path() / "x" / "a.txt"), dir.path() / "x" / "a.txt");
    touch("a.txt");
    EXPECT_EQ(unique_path(dir.path() / "a.txt"), dir.path() / "a (2).txt");
    touch("a (2).txt");
    EXPECT_EQ(unique_path(dir.path() / "a.txt"), dir.path() / "a (3).txt");
    touch("archive.tar.gz");
    EXPECT_EQ(unique_path(dir.path() / "archive.tar.gz"), dir.path() / "archive.tar (2).gz");
    touch(".hidden");
    EXPECT_EQ(unique_path(dir.path() / ".hidden"), dir.path() / ".hidden (2)");
    touch("name.");
    EXPECT_EQ(unique_path(dir.path() / "name."), dir.path() / "name (2).");
    std::filesystem::create_directory(dir.path() / "my.photos");
    EXPECT_EQ(unique_path(dir.path() / "my.photos"), dir.path() / "my (2).photos");
}

// The 7z engine's own kind decides the conversion; a failure met below the engine (a stream's
// error, carried as its text) falls back to the text's classification.
TEST(ErrorConversion, SevenZipByKind) {
    using Kind = sevenz::SzError::Kind;
    struct Case {
        sevenz::SzError e;
        ErrorKind want;
    };
    const Case cases[] = {
        {{"encrypted data: password required", Kind::PasswordRequired}, ErrorKind::PasswordRequired},
        {{"encrypted header does not decode: wrong password?", Kind::WrongPassword}, ErrorKind::WrongPassword},
        {{"unsupported method: 7A7B7C", Kind::Unsupported}, ErrorKind::Damaged},
        {{"header CRC mismatch", Kind::Malformed}, ErrorKind::Damaged},
        {{"data error in encrypted file (wrong password?): LZMA data error", Kind::Stream}, ErrorKind::WrongPassword},
        {{"cannot read a: Permission denied (os error 13)", Kind::Stream}, ErrorKind::Damaged},
        {{"encrypted data: password required"}, ErrorKind::PasswordRequired},  // no kind given: a stream's text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e.text);
        Error got = from_7z(c.e);
        EXPECT_EQ(got.kind(), c.want);
        EXPECT_EQ(got.kind(), from_7z(c.e.text).kind());
        if (c.want == ErrorKind::Damaged) {
            EXPECT_EQ(got.display(), "archive is damaged: " + c.e.text);
        }
    }
}

// The report's path list reads like the vector of paths it stands for: in order, by index and
// by iteration, compared and converted either way, with paths dropped and appended.
TEST(PathList, ReadsLikeAVectorOfPaths) {
    const std::vector<Path> want = {"out/a.txt", "out/sub/b.txt", "", "out/" + std::string(300, 'n')};
    PathList list;
    EXPECT_TRUE(list.empty());
    for (const Path& p : want) list.push_back(p);
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(list[i], want[i]);
        EXPECT_EQ(list.native(i), want[i].native());
    }
    EXPECT_EQ(list.front(), want.front());
    EXPECT_EQ(list.back(), want.back());
    EXPECT_THROW((void)list.at(want.size()), std::out_of_range);
    std::vector<Path> seen;
    for (auto& p : list) seen.push_back(p);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(std::vector<Path>(list), want);
    EXPECT_TRUE(list == want);
    EXPECT_EQ(std::count(list.begin(), list.end(), Path("out/sub/b.txt")), 1);

    EXPECT_EQ(erase_if(list, [](const Path& p) { return p.empty() || p.filename() == "a.txt"; }), 2u);
    EXPECT_TRUE(list == (std::vector<Path>{want[1], want[3]}));
    const PathList more = {"x/1", "x/2"};
    list.insert(list.end(), more.begin(), more.end());
    list.insert(list.begin(), want.begin(), want.begin() + 1);
    EXPECT_TRUE(list == (std::vector<Path>{want[0], want[1], want[3], "x/1", "x/2"}));
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list == PathList{});

    // Many paths, across the blocks the text is kept in, and one longer than a block.
    std::vector<Path> many;
    for (int i = 0; i < 60000; ++i) many.push_back("dest/folder/" + std::to_string(i) + std::string(i % 50, 'x'));
    many.insert(many.begin() + 30000, Path(std::string(3u << 20, 'L')));
    for (const Path& p : many) list.push_back(p);
    EXPECT_TRUE(list == many);
    EXPECT_EQ(list[30000].native().size(), 3u << 20);
}
