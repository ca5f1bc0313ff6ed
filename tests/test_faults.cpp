// A full disk in the middle of every writing operation. Each operation runs in a child
// process whose file-size limit is small (SIGXFSZ ignored, so a write past it fails with
// EFBIG as a full disk fails with ENOSPC); one test runs on a small tmpfs when mounting is
// allowed. The operation must fail with Io, leave no temporary file behind, and leave every
// file that existed before as it was, bytes and times.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
namespace sfs = std::filesystem;

namespace {

// Writes past this offset fail: above every small file of the fixtures, below every big one.
constexpr rlim_t kLimit = 64 * 1024;

// "ok", or the error's kind name, a colon and its display text.
std::string outcome(const Result<void>& r) {
    return r ? std::string("ok") : std::string(kind_name(r.error().kind())) + ": " + r.error().display();
}
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? std::string("ok") : std::string(kind_name(r.error().kind())) + ": " + r.error().display();
}

// Runs `op` in a child process with the file-size limit and TMPDIR set to `tmpdir`; returns
// its outcome text ("crashed ..." when the child died).
std::string run_limited(const std::function<std::string()>& op, const Path& tmpdir, rlim_t limit = kLimit) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
        std::string text = op();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "crashed with signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with " + std::to_string(status);
    return text;
}

// Every entry below `root`: files with size, modification time and contents, folders, links.
std::map<std::string, std::string> state(const Path& root) {
    std::map<std::string, std::string> out;
    for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string d;
        if (S_ISDIR(st.st_mode)) d = "D";
        else if (S_ISLNK(st.st_mode)) d = "L:" + sfs::read_symlink(it->path()).string();
        else
            d = "F " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                digest(read_file(it->path()));
        out[it->path().lexically_relative(root).string()] = d;
    }
    return out;
}

// Hidden scratch names (".tmp" and six characters), wherever they lie below `root`.
std::vector<std::string> temporaries(const Path& root) {
    std::vector<std::string> found;
    for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it)
        if (it->path().filename().string().rfind(".tmp", 0) == 0)
            found.push_back(it->path().lexically_relative(root).string());
    return found;
}

// The archives every case can start from; encrypted ones too, since a failure of the output
// must not pass for a wrong password.
struct Kind {
    Format format;
    bool password;
    std::string label() const { return std::string(extension(format)) + (password ? " with password" : ""); }
};
const Kind kKinds[] = {{Format::Zip, false}, {Format::Zip, true},    {Format::SevenZip, false}, {Format::SevenZip, true},
                       {Format::Tar, false}, {Format::TarGz, false}, {Format::TarZst, false},   {Format::Lock, true}};

// A scratch folder with the inputs of every case, archives of every kind made from them
// without a limit, and a TMPDIR of its own that must end empty.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        // big: one file far above the limit. many: files below the limit, together far above it.
        write_file(dir_ / "big" / "a.txt", "small\n");
        write_file(dir_ / "big" / "big.bin", noise(300000, 1));
        write_file(dir_ / "big" / "more" / "big2.bin", noise(200000, 2));
        for (int i = 0; i < 5; ++i)
            write_file(dir_ / "many" / ("part" + std::to_string(i) + ".bin"), noise(40000, 10 + i));
        write_file(dir_ / "zeros" / "zeros.bin", std::string(1000000, '\0'));
        sfs::create_directories(tmp());
        sfs::create_directories(dir_ / "archives");
        for (const Kind& k : kKinds) {
            for (const char* tree : {"big", "many"}) {
                CreateOptions o;
                o.format = k.format;
                o.preset = Preset::Fast;
                if (k.password) o.password = "pw";
                auto ok = create({dir_ / tree}, archive(tree, k), o);
                ASSERT_TRUE(ok) << ok.error();
            }
        }
    }

    Path archive(const std::string& tree, Kind k) const {
        return dir_ / "archives" / (tree + (k.password ? "-pw." : ".") + extension(k.format));
    }
    Path archive(const std::string& tree, Format f) const { return archive(tree, Kind{f, f == Format::Lock}); }
    Path tmp() const { return dir_ / "tmp"; }
    const Path& root() const { return dir_.path(); }

    // Runs `op` under the limit and checks: the outcome is an Io error, nothing that existed
    // is changed, no temporary name is left anywhere, TMPDIR is empty.
    // `may_change` names files the operation was asked to replace.
    void expect_io_failure(const std::string& what, const std::function<std::string()>& op,
                           const std::vector<Path>& may_change = {}) {
        auto before = state(root());
        std::string got = run_limited(op, tmp());
        EXPECT_EQ(got.rfind("Io: ", 0), 0u) << what << ": " << got;
        auto after = state(root());
        for (const auto& [path, d] : before) {
            auto it = after.find(path);
            if (it == after.end()) ADD_FAILURE() << what << ": " << path << " was removed";
            else if (it->second != d && std::find(may_change.begin(), may_change.end(), root() / path) == may_change.end())
                ADD_FAILURE() << what << ": " << path << " changed";
        }
        auto temps = temporaries(root());
        EXPECT_TRUE(temps.empty()) << what << ": left " << temps.front();
        EXPECT_TRUE(sfs::is_empty(tmp())) << what << ": the temporary location is not empty";
    }

    // A fresh folder for one case's output.
    Path fresh(const std::string& name) {
        Path p = dir_ / "cases" / name;
        sfs::create_directories(p);
        return p;
    }

    ScratchDir dir_;
};

}  // namespace

// Extraction of every kind, under each conflict policy, into a destination that already
// holds files of the members' names: the member that meets the limit fails, the files already
// there keep their bytes and times (but for the small member that Overwrite was asked to
// replace and did), and its partial data is not left under any name.
TEST_F(Faults, ExtractFailsWithIoAndKeepsExistingFiles) {
    const std::pair<ConflictPolicy, const char*> policies[] = {
        {ConflictPolicy::Overwrite, "overwrite"}, {ConflictPolicy::Rename, "rename"}, {ConflictPolicy::Skip, "skip"}};
    for (const Kind& k : kKinds) {
        for (const auto& pp : policies) {
            const ConflictPolicy policy = pp.first;
            std::string what = k.label() + " " + pp.second;
            Path dest = fresh(what);
            write_file(dest / "keep.txt", "keep\n");
            write_file(dest / "big" / "big.bin", "old big\n");
            write_file(dest / "big" / "a.txt", "old small\n");
            expect_io_failure(what, [&] {
                ExtractOptions o;
                o.on_conflict = policy;
                if (k.password) o.password = "pw";
                return outcome(extract(archive("big", k), dest, o));
            }, policy == ConflictPolicy::Overwrite ? std::vector<Path>{dest / "big" / "a.txt"} : std::vector<Path>{});
            // The member that met the limit never replaces the file of its name.
            EXPECT_EQ(read_file(dest / "big" / "big.bin"), "old big\n") << what;
        }
    }
}

// RAR members go through the UnRAR-shaped engine, whose codes cannot say "disk full": the
// output's own failure must still come out as Io.
TEST_F(Faults, ExtractRarFailsWithIo) {
    Path volume = thirdparty_dir() / "test_read_format_rar_multivolume.part0001.rar";
    if (thirdparty_dir().empty() || !sfs::exists(volume)) GTEST_SKIP() << "third-party archives are absent";
    for (ConflictPolicy policy : {ConflictPolicy::Overwrite, ConflictPolicy::Rename}) {
        Path dest = fresh("rar" + std::to_string(static_cast<int>(policy)));
        write_file(dest / "ppmd_lzss_conversion_test.txt", "already here\n");
        expect_io_failure("rar", [&] {
            ExtractOptions o;
            o.on_conflict = policy;
            return outcome(extract(volume, dest, o));
        });
    }
}

// Every output format: the archive outgrows the limit, create fails with Io, and neither a new
// output nor a temporary file remains; an existing output keeps its bytes.
TEST_F(Faults, CreateFailsWithIoForEveryFormat) {
    struct Case {
        Format format;
        bool password;
    };
    const Case cases[] = {{Format::Zip, false},    {Format::Zip, true},    {Format::SevenZip, false},
                          {Format::SevenZip, true}, {Format::Tar, false},   {Format::TarGz, false},
                          {Format::TarXz, false},   {Format::TarBz2, false}, {Format::TarZst, false},
                          {Format::Gz, false},      {Format::Xz, false},    {Format::Bz2, false},
                          {Format::Zst, false},     {Format::Lock, true}};
    for (const auto& c : cases) {
        bool single = c.format == Format::Gz || c.format == Format::Xz || c.format == Format::Bz2 || c.format == Format::Zst;
        std::string what = std::string(extension(c.format)) + (c.password ? " with password" : "");
        Path out = fresh(what);
        write_file(out / ("existing." + std::string(extension(c.format))), "existing\n");
        for (const char* name : {"new", "existing"}) {
            Path output = out / (std::string(name) + "." + extension(c.format));
            expect_io_failure(what + " -> " + name, [&] {
                CreateOptions o;
                o.format = c.format;
                o.preset = Preset::Fast;
                if (c.password) o.password = "pw", o.encrypt_names = true;
                return outcome(create({single ? dir_ / "big" / "big.bin" : dir_ / "many"}, output, o));
            });
        }
        EXPECT_FALSE(sfs::exists(out / ("new." + std::string(extension(c.format))))) << what;
    }
}

// Conversion fails while extracting into its scratch folder (a member above the limit) or
// while creating (members below it, the new archive above it); either way the scratch folder
// goes and nothing appears at the destination.
TEST_F(Faults, ConvertFailsWithIoInEitherHalf) {
    for (Format from : {Format::Zip, Format::SevenZip, Format::TarGz, Format::Lock}) {
        for (const char* tree : {"big", "many"}) {
            for (Format to : {Format::Zip, Format::SevenZip, Format::TarXz}) {
                std::string what = std::string(tree) + "." + extension(from) + " -> " + extension(to);
                Path out = fresh(what);
                write_file(out / "existing.txt", "existing\n");
                expect_io_failure(what, [&] {
                    CreateOptions o;
                    o.format = to;
                    o.preset = Preset::Fast;
                    return outcome(convert(archive(tree, from), out / "converted", from == Format::Lock ? "pw" : std::optional<std::string>{}, o));
                });
                EXPECT_FALSE(sfs::exists(out / "converted")) << what;
            }
        }
    }
}

// split keeps the parts written before the failure (the part that failed is partly written)
// and touches nothing else; join into a new file keeps what it wrote, into an existing file
// leaves that file as it was.
TEST_F(Faults, SplitAndJoinFailWithIo) {
    Path d = fresh("split");
    sfs::copy_file(dir_ / "big" / "big.bin", d / "big.bin");
    write_file(d / "big.bin.009", "not a part of this run\n");
    write_file(d / "neighbour.txt", "neighbour\n");
    expect_io_failure("split", [&] { return outcome(split(d / "big.bin", 100000)); });
    EXPECT_EQ(read_file(d / "big.bin.009"), "not a part of this run\n");

    Path j = fresh("join");
    sfs::copy_file(dir_ / "big" / "big.bin", j / "big.bin");
    auto parts = split(j / "big.bin", 50000);
    ASSERT_TRUE(parts) << parts.error();
    write_file(j / "existing", "existing joined file\n");
    expect_io_failure("join into a new file", [&] { return outcome(join(parts->front(), j / "new")); });
    expect_io_failure("join into an existing file", [&] { return outcome(join(parts->front(), j / "existing")); });
    EXPECT_EQ(read_file(j / "existing"), "existing joined file\n");
}

// lock fails while writing (the lock file outgrows the limit) or while testing the new lock
// file (it is small but its content is not); the source stays even when asked to be removed.
// unlock fails while restoring and keeps the lock file and whatever has the members' names.
TEST_F(Faults, LockAndUnlockFailWithIo) {
    for (const char* tree : {"many", "zeros"}) {
        Path d = fresh(std::string("lock-") + tree);
        sfs::copy(dir_ / tree, d / tree, sfs::copy_options::recursive);
        write_file(d / (std::string(tree) + ".klock"), "an existing lock file\n");
        expect_io_failure(std::string("lock ") + tree, [&] { return outcome(lock(d / tree, "pw", true)); });
        // Only a lock file that was written completely may stay (its test failed); its name is
        // a fresh one.
        for (const auto& e : sfs::directory_iterator(d)) {
            std::string n = e.path().filename().string();
            if (n == tree || n == std::string(tree) + ".klock") continue;
            EXPECT_EQ(std::string(tree), "zeros") << "lock " << tree << " left " << n;
            auto tested = test_archive(e.path(), "pw");
            EXPECT_TRUE(tested) << "lock " << tree << " left a lock file that does not read back: " << n;
        }
    }

    Path u = fresh("unlock");
    sfs::copy_file(archive("big", Format::Lock), u / "big.klock");
    write_file(u / "big" / "a.txt", "an existing folder of the member's name\n");
    expect_io_failure("unlock", [&] { return outcome(unlock(u / "big.klock", "pw", true)); });
    EXPECT_TRUE(sfs::exists(u / "big.klock"));
}

// A test writes nothing: an archive whose members exceed the file-size limit passes it, with
// the count of its files, and the temporary location stays empty.
TEST_F(Faults, TestWritesNothingAndPassesBeyondTheLimit) {
    for (const Kind& k : kKinds) {
        std::string got = run_limited(
            [&] {
                auto n = test_archive(archive("big", k), k.password ? std::optional<std::string>("pw") : std::nullopt);
                return n ? "ok " + std::to_string(*n) : outcome(n);
            },
            tmp());
        EXPECT_EQ(got, "ok 3") << k.label();
        EXPECT_TRUE(sfs::is_empty(tmp())) << k.label();
    }
}

// The command reports a full disk with the status for Io (10) and leaves nothing behind.
TEST_F(Faults, CommandExitsWithIoStatus) {
    Path d = fresh("cli");
    write_file(d / "keep.txt", "keep\n");
    // sh counts `ulimit -f` in blocks of 512 bytes (dash) or 1024 bytes (bash): 64 of either
    // stays below the big member.
    auto limited = [&](const std::string& args) {
        return run("cd " + q(d) + " && TMPDIR=" + q(tmp()) + " sh -c \"trap '' XFSZ; ulimit -f 64; exec " +
                   std::string(KESTRAVON_CLI) + " " + args + "\" >/dev/null 2>&1");
    };
    auto before = state(root());
    EXPECT_EQ(limited("extract " + q(archive("big", Format::Zip)) + " out"), 10);
    EXPECT_EQ(limited("create new.7z " + q(dir_ / "many")), 10);
    EXPECT_EQ(limited("convert " + q(archive("many", Format::Zip)) + " new.tar.gz"), 10);
    EXPECT_FALSE(sfs::exists(d / "new.7z"));
    EXPECT_FALSE(sfs::exists(d / "new.tar.gz"));
    auto after = state(root());
    for (const auto& [path, desc] : before) EXPECT_EQ(after[path], desc) << path;
    auto temps = temporaries(root());
    EXPECT_TRUE(temps.empty()) << temps.front();
    EXPECT_TRUE(sfs::is_empty(tmp()));
}

// A real full file system where mounting is allowed (root on a machine that permits it):
// ENOSPC instead of EFBIG, and the temporary files live on the full file system too.
TEST_F(Faults, FullTmpfs) {
    Path disk = fresh("disk");
    if (::geteuid() != 0 || ::mount("kestravon-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
    struct Unmount {
        Path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{disk};

    write_file(disk / "keep.txt", "keep\n");
    write_file(disk / "dest" / "big" / "big.bin", "old big\n");
    write_file(disk / "existing.zip", "existing\n");
    auto before = state(disk);
    auto check = [&](const std::string& what, const std::string& got) {
        EXPECT_EQ(got.rfind("Io: ", 0), 0u) << what << ": " << got;
        auto after = state(disk);
        for (const auto& [path, d] : before) EXPECT_EQ(after[path], d) << what << ": " << path;
        auto temps = temporaries(disk);
        EXPECT_TRUE(temps.empty()) << what << ": left " << temps.front();
    };
    for (const Kind& k : kKinds) {
        for (ConflictPolicy p : {ConflictPolicy::Overwrite, ConflictPolicy::Rename}) {
            ExtractOptions o;
            o.on_conflict = p;
            if (k.password) o.password = "pw";
            check("extract " + k.label(), outcome(extract(archive("big", k), disk / "dest", o)));
        }
    }
    for (Format f : {Format::Zip, Format::SevenZip, Format::TarGz, Format::Lock}) {
        for (const char* name : {"new.zip", "existing.zip"}) {
            CreateOptions o;
            o.format = f;
            o.preset = Preset::Fast;
            if (f == Format::Lock) o.password = "pw";
            check(std::string("create ") + extension(f), outcome(create({dir_ / "big"}, disk / name, o)));
        }
        EXPECT_FALSE(sfs::exists(disk / "new.zip"));
    }
    // Most of the file system taken by the file to split: its first part does not fit.
    sfs::copy_file(dir_ / "big" / "more" / "big2.bin", disk / "big2.bin");
    before = state(disk);
    check("split", outcome(split(disk / "big2.bin", 100000)));
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(disk))
        if (e.path().filename().string().rfind("big2.bin", 0) == 0) sfs::remove(e.path(), ec);
    before = state(disk);
    Path parts = fresh("parts");
    sfs::copy_file(dir_ / "big" / "big.bin", parts / "big.bin");
    auto series = split(parts / "big.bin", 100000);
    ASSERT_TRUE(series) << series.error();
    check("join", outcome(join(series->front(), disk / "existing.zip")));
}
