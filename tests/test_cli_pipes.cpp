// Pipes: "-" as the archive of list, extract and test (standard input), "-" as the output of
// create and convert (standard output), and extract --to-stdout, with the peers at the other end.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using namespace kestravon::test;

namespace {

// in/d/small.txt, in/d/sub/big.bin (3 MiB that do not compress: past what standard input
// keeps for a second look at its start), in/d/empty.
void make_tree(const fs::path& root) {
    write_file(root / "in/d/small.txt", "small file\n");
    std::string big;
    unsigned x = 7;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) {
        x = x * 1664525u + 1013904223u;
        big += static_cast<char>(x >> 24);
    }
    write_file(root / "in/d/sub/big.bin", big);
    write_file(root / "in/d/empty", "");
    fs::create_directories(root / "tmp");
}

// The files of a tree, by relative path, with their contents' digests.
std::vector<std::string> tree_of(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string() + " " + digest(read_file(e.path())));
    std::sort(out.begin(), out.end());
    return out;
}

bool empty_dir(const fs::path& dir) { return fs::is_empty(dir); }

}  // namespace

// Archives the peers write, piped in: each is extracted, listed and tested as the same file
// is, and the formats that seek leave no copy behind in the temporary folder.
TEST(CliPipes, PeerArchivesPipedInExtractListAndTest) {
    ScratchDir dir;
    make_tree(dir.path());
    struct Case {
        std::string archive, tool, make;
    };
    const std::vector<Case> cases = {
        {"p.tar", "tar", "tar -cf ../p.tar d"},
        {"p.tar.gz", "tar", "tar -czf ../p.tar.gz d"},
        {"p.tar.xz", "xz", "tar -cJf ../p.tar.xz d"},
        {"p.tar.bz2", "bzip2", "tar -cjf ../p.tar.bz2 d"},
        {"p.tar.zst", "zstd", "tar -cf - d | zstd -q -o ../p.tar.zst"},
        {"p.zip", "zip", "zip -qr ../p.zip d"},
        {"p.7z", "7zz", "7zz a -bso0 -bsp0 ../p.7z d"},
        {"p.rar", "rar", "rar a -idq ../p.rar d"},
    };
    const std::string env = "TMPDIR=" + q(dir / "tmp");
    auto want = tree_of(dir / "in");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        if (!have_tool(c.tool)) continue;
        ASSERT_EQ(run("cd " + q(dir / "in") + " && " + c.make), 0);
        std::string out = "out-" + c.archive;
        auto x = run_cli(dir.path(), "extract - " + out, env, c.archive);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(tree_of(dir / out), want);
        auto piped = run_cli(dir.path(), "list -", env, c.archive);
        auto named = run_cli(dir.path(), "list " + c.archive);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, named.out);
        auto t = run_cli(dir.path(), "test -", env, c.archive);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "OK: 3 files\n");
        EXPECT_TRUE(empty_dir(dir / "tmp"));
        // Through a real pipe, not a redirected file.
        int status = -1;
        capture("cd " + q(dir.path()) + " && cat " + c.archive + " | " + env + " " + KESTRAVON_CLI + " extract - pipe-" +
                    c.archive + " >/dev/null",
                &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(tree_of(dir / ("pipe-" + c.archive)), want);
    }
    // A single compressed stream from standard input is the member "stdin.out".
    ASSERT_EQ(run("cd " + q(dir.path()) + " && gzip -c in/d/small.txt > s.gz"), 0);
    auto s = run_cli(dir.path(), "extract - single", env, "s.gz");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(read_file(dir / "single/stdin.out"), "small file\n");
    // What is no archive is refused by its content.
    write_file(dir / "junk", "not an archive at all");
    EXPECT_EQ(run_cli(dir.path(), "list -", env, "junk").status, 11);
}

// Archives written to standard output are read by the peers as they come out of the pipe.
TEST(CliPipes, CreateAndConvertToStandardOutputFeedThePeers) {
    ScratchDir dir;
    make_tree(dir.path());
    auto want = tree_of(dir / "in");
    const std::string cli = std::string(KESTRAVON_CLI);
    struct Case {
        std::string format, reader;
    };
    const std::vector<Case> cases = {
        {"tar", "tar -xf -"},          {"tar.gz", "tar -xzf -"},          {"tar.xz", "tar -xJf -"},
        {"tar.bz2", "tar -xjf -"},     {"tar.zst", "zstd -dc | tar -xf -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        fs::path out = dir / ("x-" + c.format);
        fs::create_directories(out);
        int status = -1;
        capture("cd " + q(dir / "in") + " && " + cli + " create - d --format " + c.format + " | (cd " + q(out) + " && " +
                    c.reader + ")",
                &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(tree_of(out), want);
    }
    int status = -1;
    std::string listed = capture("cd " + q(dir / "in") + " && " + cli + " create - d --format tar.gz | tar -tzf -", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(listed.find("d/sub/big.bin"), std::string::npos) << listed;
    EXPECT_EQ(capture("cd " + q(dir / "in") + " && " + cli + " create - d/small.txt --format xz --level 9 | xz -dc"),
              "small file\n");
    // convert: a ZIP of the peer's into a TAR stream.
    ASSERT_EQ(run("cd " + q(dir / "in") + " && zip -qr ../c.zip d"), 0);
    fs::create_directories(dir / "conv");
    capture("cd " + q(dir.path()) + " && " + cli + " convert c.zip - --format tar | (cd conv && tar -xf -)", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tree_of(dir / "conv"), want);
    EXPECT_FALSE(fs::exists(dir / "-"));
    EXPECT_FALSE(fs::exists(dir / "in/-"));

    // The formats that seek back, and an output of - without a format, are usage errors.
    for (const char* args : {"create - in --format zip", "create - in --format 7z", "create - in",
                             "convert c.zip - --format 7z", "--json create - in --format tar"}) {
        SCOPED_TRACE(args);
        auto r = run_cli(dir.path(), std::string(args) + " >/dev/null");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "-"));
}

// --to-stdout gives the selected members' data as unzip -p and tar -O do, and writes nothing.
TEST(CliPipes, ExtractToStdoutMatchesThePeers) {
    ScratchDir dir;
    make_tree(dir.path());
    ASSERT_EQ(run("cd " + q(dir / "in") + " && zip -qr ../p.zip d && tar -czf ../p.tar.gz d"), 0);
    const std::string cli = std::string(KESTRAVON_CLI);
    for (const std::string only : {"", " --only d/small.txt", " --only 'd/sub/*'"}) {
        SCOPED_TRACE(only);
        std::string peer_only = only.empty() ? "" : only.substr(only.find(' ', 1) + 1);
        std::string want = capture("cd " + q(dir.path()) + " && unzip -p p.zip " + peer_only);
        EXPECT_FALSE(want.empty());
        EXPECT_TRUE(capture("cd " + q(dir.path()) + " && " + cli + " extract p.zip --to-stdout" + only) == want);
        EXPECT_TRUE(capture("cd " + q(dir.path()) + " && " + cli + " extract -O p.tar.gz" + only) ==
                    capture("cd " + q(dir.path()) + " && tar -xzOf p.tar.gz " + (only.empty() ? "" : "--wildcards " + peer_only)));
        EXPECT_TRUE(capture("cd " + q(dir.path()) + " && cat p.tar.gz | " + cli + " extract - --to-stdout" + only) ==
                    capture("cd " + q(dir.path()) + " && tar -xzOf p.tar.gz " + (only.empty() ? "" : "--wildcards " + peer_only)));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in", "p.tar.gz", "p.zip", "tmp"}));
    auto r = run_cli(dir.path(), "extract p.zip out --to-stdout");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(run_cli(dir.path(), "--json extract p.zip -O").status, 2);
    auto missing = run_cli(dir.path(), "extract p.zip -O --only nothing");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_NE(missing.err.find("nothing: not found"), std::string::npos) << missing.err;
}

// SIGTERM while the command waits for more of standard input cancels like Ctrl-C: status 17,
// nothing half-written in the destination, no copy left in the temporary folder.
TEST(CliPipes, SignalWhileWaitingForInputCancelsAndCleansUp) {
    ScratchDir dir;
    make_tree(dir.path());
    ASSERT_EQ(run("cd " + q(dir / "in") + " && tar -cf ../p.tar d && zip -qr ../p.zip d"), 0);
    for (const char* archive : {"p.tar", "p.zip"}) {
        SCOPED_TRACE(archive);
        std::string data = read_file(dir / archive);
        fs::path out = dir / (std::string("out-") + archive);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string tmp = "TMPDIR=" + (dir / "tmp").string();
            putenv(tmp.data());
            execl(KESTRAVON_CLI, KESTRAVON_CLI, "extract", "-", out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Half of the archive: the big member is under way when the signal comes. Once the
        // command has taken all of it from the pipe, its handlers are in place.
        std::size_t half = data.size() / 2;
        ASSERT_EQ(write(fds[1], data.data(), half), static_cast<ssize_t>(half));
        for (int queued = 1, i = 0; queued > 0 && i < 6000; ++i) {
            if (ioctl(fds[0], FIONREAD, &queued) != 0) break;
            if (queued > 0) usleep(10000);
        }
        close(fds[0]);
        kill(pid, SIGTERM);
        // The command ends at once; a minute without it is a hang (a guard, not a timing).
        int st = 0;
        pid_t done = 0;
        for (int i = 0; i < 6000 && done == 0; ++i) {
            done = waitpid(pid, &st, WNOHANG);
            if (done == 0) usleep(10000);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            close(fds[1]);
            FAIL() << "the command kept waiting for input after SIGTERM";
        }
        ASSERT_EQ(done, pid);
        close(fds[1]);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 17);
        EXPECT_TRUE(empty_dir(dir / "tmp"));
        if (fs::exists(out)) {
            for (const auto& e : fs::recursive_directory_iterator(out)) {
                EXPECT_TRUE(e.is_directory() || e.path().filename() == "small.txt" || e.path().filename() == "empty")
                    << e.path();
            }
        }
    }
}

// Standard input or output on a terminal carries no archive: refused at once, not waited for.
TEST(CliPipes, TerminalIsNeverTakenForArchiveData) {
    ScratchDir dir;
    write_file(dir / "in/a.txt", "a");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list", "-"}, {"extract", "-", "out"}, {"test", "-"}, {"create", "-", "in", "--format", "tar"}}) {
        SCOPED_TRACE(args[0]);
        Terminal t(dir.path(), args);
        EXPECT_EQ(t.finish(), 2);
        EXPECT_NE(t.screen().find("is a terminal"), std::string::npos) << t.screen();
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// The library's side: a level out of range and a stream output of a format that seeks are
// refused before anything is written.
TEST(CliPipes, LibraryRefusesWhatCannotBeWritten) {
    ScratchDir dir;
    write_file(dir / "a.txt", "a");
    kestravon::CreateOptions opts;
    opts.format = kestravon::Format::Zip;
    opts.level = 10;
    auto r = kestravon::create({dir / "a.txt"}, dir / "a.zip", opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kestravon::ErrorKind::Other);
    opts.level = 9;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    opts.output_fd = fds[1];
    r = kestravon::create({dir / "a.txt"}, dir / "b.zip", opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kestravon::ErrorKind::Other);
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(fs::exists(dir / "a.zip"));
    EXPECT_FALSE(fs::exists(dir / "b.zip"));
}
