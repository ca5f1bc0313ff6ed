// Format detection by content and name, the TAR probe, decoders per format and stream output names.
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format.hpp"
#include "kestravon/kestravon.h"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;

namespace {

std::string detected(const std::filesystem::path& p) {
    auto f = detect(p);
    if (!f) return std::string("error:") + kind_name(f.error().kind());
    const char* names[] = {"Zip", "SevenZip", "Rar", "Tar", "TarGz", "TarXz", "TarBz2",
                           "TarZst", "Gz", "Xz", "Bz2", "Zst", "Lock"};
    return names[static_cast<int>(*f)];
}

std::string read_all(io::Reader& r) {
    std::string out;
    std::uint8_t buf[5000];
    for (;;) {
        auto n = r.read(buf);
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

// A folder with a few files for the archivers to pack.
struct Packed {
    ScratchDir d;
    Packed() {
        write_file(d / "in/a.txt", std::string(3000, 'a'));
        write_file(d / "in/sub/b.txt", "bee\n");
    }
    // Runs `cmd` in the scratch folder; {} stands for the output path.
    std::filesystem::path make(const std::string& name, const std::string& cmd) {
        auto out = d / name;
        std::string c = cmd;
        auto at = c.find("{}");
        if (at != std::string::npos) c.replace(at, 2, q(out));
        EXPECT_EQ(run("cd " + q(d.path()) + " && (" + c + ") >/dev/null 2>&1"), 0) << c;
        return out;
    }
};

}  // namespace

TEST(Detect, ArchivesWrittenByPeers) {
    Packed p;
    struct Case {
        const char* name;
        const char* cmd;
        const char* expect;
    } cases[] = {
        // Content decides, whatever the name says.
        {"plain.bin", "tar -cf {} in", "Tar"},
        {"posix.bin", "tar --format=posix -cf {} in", "Tar"},
        {"ustar.tar.gz", "tar --format=ustar -cf {} in", "Tar"},
        {"t.gz", "tar -czf {} in", "TarGz"},
        {"t.data", "tar -cJf {} in", "TarXz"},
        {"t.zip", "tar -cjf {} in", "TarBz2"},
        {"t", "tar --zstd -cf {} in", "TarZst"},
        {"single.tar.gz", "gzip -c in/a.txt > {}", "Gz"},
        {"single.tar.xz", "xz -c in/a.txt > {}", "Xz"},
        {"single.tar", "bzip2 -c in/a.txt > {}", "Bz2"},
        {"single.tzst", "zstd -q -c in/a.txt > {}", "Zst"},
        // LZMA-alone has no signature; only its name speaks for it.
        {"legacy.tar.xz", "xz --format=lzma -c in/a.txt > {}", "TarXz"},
        {"legacy.lzma", "xz --format=lzma -c in/a.txt > {}", "error:UnknownFormat"},
        {"archive.7z", "zip -qr {} in", "Zip"},
        {"archive.zip", "7zz a -t7z -bd {} in", "SevenZip"},
        {"archive.zst", "7zz a -tzip -bd {} in", "Zip"},
        // Pre-POSIX TAR has no magic: the content gives nothing, so the name decides.
        {"old.tar", "tar --format=v7 -cf {} in", "Tar"},
        {"old.bin", "tar --format=v7 -cf {} in", "error:UnknownFormat"},
        {"old.tar.gz", "tar --format=v7 -cf - in | gzip -c > {}", "Gz"},
        {"old2.tgz", "tar --format=v7 -cf - in | zstd -q -c > {}", "Zst"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = p.make(c.name, c.cmd);
        EXPECT_EQ(detected(path), c.expect);
    }
}

TEST(Detect, SignaturesByBytes) {
    ScratchDir d;
    std::string lock = std::string("KESTRAVON-LOCK1\n") + std::string(40, 'x');
    std::string ustar_block(512, '\0');
    ustar_block.replace(257, 5, "ustar");
    struct Case {
        const char* name;
        std::string content;
        const char* expect;
    } cases[] = {
        {"locked.zip", lock, "Lock"},
        {"x.rar", lock.substr(0, 15), "Rar"},  // one byte short of the magic: the name decides
        {"empty-archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "Zip"},
        {"spanned", std::string("PK\x07\x08", 4) + "PK\x03\x04", "Zip"},
        {"local", std::string("PK\x03\x04", 4), "Zip"},
        {"seven", std::string("7z\xBC\xAF\x27\x1C", 6), "SevenZip"},
        {"rar4", std::string("Rar!\x1A\x07\x00", 7), "Rar"},
        {"rar5", std::string("Rar!\x1A\x07\x01\x00", 8), "Rar"},
        {"short-xz.gz", std::string("\xFD" "7zXZ", 5), "Gz"},  // 6-byte signature cannot be tested on 5 bytes
        {"bz-short", "BZh9", "Bz2"},
        {"bz-short.tar.bz2", "BZh", "Bz2"},
        {"gz-broken.tar.gz", std::string("\x1F\x8B\x08\x00garbage", 11), "Gz"},
        {"zst-broken.tar.zst", std::string("\x28\xB5\x2F\xFD", 4), "Zst"},
        {"bare-ustar", ustar_block, "Tar"},
        {"ustar-short.tar.gz", ustar_block.substr(0, 261), "TarGz"},  // no room for the magic: by name
        {"x.gz", "A", "Gz"},
        {"x.zip", "", "Zip"},
        {"Backup.TGZ", "", "TarGz"},
        {"noext", "", "error:UnknownFormat"},
        {"text.txt", "hello world", "error:UnknownFormat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / c.name, c.content);
        EXPECT_EQ(detected(d / c.name), c.expect);
    }
}

TEST(Detect, TarProbeLooksInsideTheStream) {
    ScratchDir d;
    std::string header(512, '\0');
    header.replace(0, 5, "a.txt");
    header.replace(257, 5, "ustar");
    write_file(d / "t", header);
    write_file(d / "small", std::string(200, 'x'));  // shorter than a TAR header
    write_file(d / "nomagic", std::string(1024, 'x'));
    struct Case {
        const char* tool;
        const char* single;
        const char* tar;
        Format probe;
    } cases[] = {{"gzip", "Gz", "TarGz", Format::Gz},
                 {"xz", "Xz", "TarXz", Format::Xz},
                 {"bzip2", "Bz2", "TarBz2", Format::Bz2},
                 {"zstd -q", "Zst", "TarZst", Format::Zst}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        std::string t = std::string(c.tool) + " -c ";
        ASSERT_EQ(run(t + q(d / "t") + " > " + q(d / "t.z")), 0);
        ASSERT_EQ(run(t + q(d / "small") + " > " + q(d / "small.tar.z")), 0);
        ASSERT_EQ(run(t + q(d / "nomagic") + " > " + q(d / "nomagic.tar.z")), 0);
        EXPECT_EQ(detected(d / "t.z"), c.tar);
        EXPECT_EQ(detected(d / "small.tar.z"), c.single);
        EXPECT_EQ(detected(d / "nomagic.tar.z"), c.single);
        EXPECT_TRUE(inner_is_tar(d / "t.z", c.probe));
        EXPECT_FALSE(inner_is_tar(d / "small.tar.z", c.probe));
    }
    // A stream of the wrong kind, or no file at all, answers false rather than failing.
    EXPECT_FALSE(inner_is_tar(d / "t", Format::Gz));
    EXPECT_FALSE(inner_is_tar(d / "missing", Format::Xz));
    // A TAR header split over gzip members still counts.
    ASSERT_EQ(run("head -c 300 " + q(d / "t") + " | gzip -c > " + q(d / "split.gz") + " && tail -c +301 " + q(d / "t") +
                  " | gzip -c >> " + q(d / "split.gz")),
              0);
    EXPECT_EQ(detected(d / "split.gz"), "TarGz");
}

TEST(Detect, MissingAndUnreadableFilesAreIo) {
    ScratchDir d;
    auto r = detect(d / "missing.zip");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->code, ENOENT);
    auto dir = detect(d.path());  // a folder cannot be read as a file
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().kind(), ErrorKind::Io);
    auto dec = decoder(d / "missing.gz", Format::Gz);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().kind(), ErrorKind::Io);
}

TEST(Decoder, EachFormatGivesItsContent) {
    Packed p;
    std::string content = read_file(p.d / "in/a.txt");
    struct Case {
        const char* name;
        const char* cmd;
        Format format;
    } cases[] = {
        {"a.gz", "gzip -c in/a.txt > {}", Format::Gz},       {"a.xz", "xz -c in/a.txt > {}", Format::Xz},
        {"a.lzma", "xz --format=lzma -c in/a.txt > {}", Format::Xz},
        {"a.bz2", "bzip2 -c in/a.txt > {}", Format::Bz2},    {"a.zst", "zstd -q -c in/a.txt > {}", Format::Zst},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = p.make(c.name, c.cmd);
        auto r = decoder(path, c.format);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(read_all(**r) == content);
    }
    // Formats without a stream codec give the file's bytes unchanged.
    auto zip = p.make("a.zip", "zip -q {} in/a.txt");
    for (Format f : {Format::Zip, Format::SevenZip, Format::Rar, Format::Tar, Format::Lock}) {
        auto r = decoder(zip, f);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(read_all(**r) == read_file(zip));
    }
    // Compressed TAR reads as the TAR bytes.
    auto tgz = p.make("t.tgz", "tar -czf {} in");
    auto r = decoder(tgz, Format::TarGz);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(read_all(**r) == capture("gzip -dc " + q(tgz)));
}

TEST(SingleStreamName, Table) {
    struct Case {
        const char* path;
        const char* expect;
    } cases[] = {
        {"notes.txt.gz", "notes.txt"},
        {"/some/dir/notes.txt.xz", "notes.txt"},
        {"data.bz2", "data"},
        {"data.zst", "data"},
        {"data.zstd", "data.zstd.out"},
        {"DATA.GZ", "DATA.GZ.out"},
        {"data.bin", "data.bin.out"},
        {"data.tar.gz", "data.tar"},
        {".gz", ""},
        {"dir/.bz2", ""},
        {"dir/x.gz/", "x"},
        {"/", "file.out"},
        {"", "file.out"},
        {"a/..", "file.out"},
        {"dir/\xff\xfe.gz", "file.out"},
    };
    for (const auto& c : cases) EXPECT_EQ(single_stream_name(c.path), c.expect) << c.path;
}

// A named pipe with an archive's name is refused at once by every operation that opens an
// archive, without waiting for a writer that never comes; the refusal names what it is.
// The calls run in a child that an alarm ends should one of them wait after all.
TEST(Detect, NamedPipesAreRefusedWithoutWaiting) {
    ScratchDir d;
    for (const char* name : {"pipe.zip", "pipe.7z", "pipe.tar.gz", "pipe.rar", "pipe.klock", "pipe"}) {
        SCOPED_TRACE(name);
        const auto fifo = d / name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ::fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);
            int bad = 0;
            auto refused = [](const Error& e) {
                return e.kind() == ErrorKind::Io && e.display() == "io: not a regular file: a named pipe";
            };
            auto f = detect(fifo);
            if (f || !refused(f.error())) bad |= 1;
            auto dec = decoder(fifo, Format::TarGz);
            if (dec || !refused(dec.error())) bad |= 2;
            auto l = list(fifo);
            if (l || !refused(l.error())) bad |= 4;
            auto x = extract(fifo, d / "out", ExtractOptions{});
            if (x || !refused(x.error())) bad |= 8;
            char* page = kestravon_preview(fifo.c_str());
            if (!page) bad |= 16;
            kestravon_preview_free(page);
            ::_exit(bad);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
        std::filesystem::remove(fifo);
    }
}

TEST(Detect, DevicesAreRefused) {
    auto f = detect("/dev/null");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), ErrorKind::Io);
    EXPECT_EQ(f.error().display(), "io: not a regular file: a character device");
}
