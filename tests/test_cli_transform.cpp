// The command's convert, split, join, lock, unlock, test and sha256 subcommands: output,
// JSON, exit statuses, and where passwords come from (never the command line, never printed).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "transform_test_util.hpp"

namespace k = kestravon;
namespace fs = std::filesystem;
using k::test::capture;
using k::test::dir_names;
using k::test::have_tool;
using k::test::q;
using k::test::random_bytes;
using k::test::read_file;
using k::test::run;
using k::test::ScratchDir;
using k::test::write_file;

namespace {

// Holds what one run of the command left behind: its exit status and its two streams, kept apart.
// The tests below fill a ScratchDir with inputs, pass a command line and sometimes password
// variables to cli(), then compare the Outcome and the files on disk with exact values. Steps
// within a test build on each other, so an archive or part written by one call is the input of
// later ones and their order matters.
struct Outcome {
    // Starts at -1, a value that no check here expects, so a status that was never filled in
    // cannot pass as success.
    int status = -1;
    std::string out, err;
};

// Runs the command in `cwd` with stdin from /dev/null (so it never prompts), capturing both streams.
Outcome cli(const fs::path& cwd, const std::string& args, const std::string& env = "") {
    Outcome o;
    // The file sits beside `cwd`, not in it: for a directory abc it is abc/../abc.stderr. Inside,
    // it would turn up in the directory listing that the convert test compares.
    fs::path err = cwd / ".." / (cwd.filename().string() + ".stderr");
    // Both password variables are removed first and `env` is applied after that, so a password set
    // in the developer's shell cannot leak in while one given by the test still counts. `env` and
    // `args` reach the shell unquoted; callers quote values with spaces themselves.
    o.out = capture("cd " + q(cwd) + " && env -u KESTRAVON_PASSWORD -u KESTRAVON_SOURCE_PASSWORD " + env + " " +
                        std::string(KESTRAVON_CLI) + " " + args + " </dev/null 2>" + q(err),
                    &o.status);
    // Has to be read before the removal below. The next call with the same directory uses the same
    // name.
    o.err = read_file(err);
    fs::remove(err);
    return o;
}

}  // namespace

TEST(CliTransform, Sha256PrintsLikeChecksumTools) {
    ScratchDir dir;
    write_file(dir / "data.bin", random_bytes(2'000'000, 1));
    auto o = cli(dir.path(), "sha256 data.bin");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, capture("cd " + q(dir.path()) + " && sha256sum data.bin"));
    auto j = cli(dir.path(), "--json sha256 data.bin");
    // A SHA-256 digest is 256 / 4 = 64 hex digits, so the first 64 characters of the plain line
    // are the digest without the file name.
    EXPECT_EQ(j.out, "{\"sha256\":\"" + o.out.substr(0, 64) + "\"}\n");
    auto missing = cli(dir.path(), "sha256 nope");
    EXPECT_EQ(missing.status, 10);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check. The system's own wording after it is left open.
    EXPECT_EQ(missing.err.rfind("kestravon: io: ", 0), 0u) << missing.err;
}

TEST(CliTransform, SplitAndJoin) {
    ScratchDir dir;
    std::string data = random_bytes(5000, 2);
    write_file(dir / "f.bin", data);
    auto s = cli(dir.path(), "split f.bin 2K");
    EXPECT_EQ(s.status, 0) << s.err;
    // 2K means 2048 bytes: 5000 = 2048 + 2048 + 904, hence three parts.
    EXPECT_EQ(s.out, "f.bin.001\nf.bin.002\nf.bin.003\n");
    EXPECT_EQ(fs::file_size(dir / "f.bin.001"), 2048u);

    // 2KB is decimal, so the parts are 2000, 2000 and 1000 bytes. They replace those of the first
    // split under the same names, and the joins below read this second set.
    auto sj = cli(dir.path(), "--json split f.bin 2KB");
    EXPECT_EQ(sj.out, "[\"f.bin.001\",\"f.bin.002\",\"f.bin.003\"]\n");
    EXPECT_EQ(fs::file_size(dir / "f.bin.001"), 2000u);

    // Starting from the middle part must still give the whole file, so the join has to go back to
    // .001 by itself.
    auto j = cli(dir.path(), "join f.bin.002 joined.bin");
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out, "");
    EXPECT_EQ(read_file(dir / "joined.bin"), data);
    auto jj = cli(dir.path(), "--json join f.bin.001 j2.bin");
    EXPECT_EQ(jj.out, "{\"output\":\"j2.bin\"}\n");

    auto zero = cli(dir.path(), "split f.bin 0");
    EXPECT_EQ(zero.status, 17);
    EXPECT_EQ(zero.err, "kestravon: part size must be > 0\n");
    // A size that cannot be parsed is a usage error (2), whereas the 0 above parses and is refused
    // later with 17.
    auto bad = cli(dir.path(), "split f.bin 12Q");
    EXPECT_EQ(bad.status, 2);

    // With --json the error object goes to stdout and the plain line still goes to stderr.
    auto none = cli(dir.path(), "--json join g.bin.001 out.bin");
    EXPECT_EQ(none.status, 17);
    EXPECT_EQ(none.err, "kestravon: no parts found\n");
    EXPECT_EQ(none.out, "{\"error\":{\"kind\":\"Other\",\"message\":\"no parts found\"}}\n");
    // The destination is the last input here; opening it for writing would destroy data still to
    // be read.
    auto self = cli(dir.path(), "join f.bin.001 f.bin.003");
    EXPECT_EQ(self.status, 17);
    EXPECT_EQ(self.err, "kestravon: destination is one of the parts\n");
    // Belongs to the join of g.bin.001 above: a failed join leaves no output file.
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

TEST(CliTransform, LockUnlockAndTestTakePasswordsFromFileOrEnvironment) {
    ScratchDir dir;
    const std::string secret = "correct horse battery";
    // Only the first line counts, without its CR LF. The archive is locked from this file and
    // later opened with the bare secret from the environment, which fails if the "\r" stays in the
    // password.
    write_file(dir / "pw.txt", secret + "\r\nsecond line ignored\n");
    write_file(dir / "Folder" / "note.txt", "note");

    // No password anywhere and no terminal: locking is refused and nothing is written.
    auto nopw = cli(dir.path(), "lock Folder");
    EXPECT_EQ(nopw.status, 13);
    EXPECT_EQ(nopw.err, "kestravon: a password is required\n");
    EXPECT_FALSE(fs::exists(dir / "Folder.klock"));

    auto locked = cli(dir.path(), "lock Folder --password-file pw.txt");
    ASSERT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out, "Folder.klock\n");

    auto tested = cli(dir.path(), "test Folder.klock", "KESTRAVON_PASSWORD='" + secret + "'");
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(tested.out, "OK: 1 files\n");
    auto tj = cli(dir.path(), "--json test Folder.klock --password-file pw.txt");
    EXPECT_EQ(tj.out, "{\"files\":1}\n");
    // Testing needs the password too; without one it ends with 13, as locking does, not with the
    // 14 of a wrong one.
    auto tnopw = cli(dir.path(), "test Folder.klock");
    EXPECT_EQ(tnopw.status, 13);

    auto wrong = cli(dir.path(), "--json unlock Folder.klock", "KESTRAVON_PASSWORD=nope");
    EXPECT_EQ(wrong.status, 14);
    EXPECT_EQ(wrong.out, "{\"error\":{\"kind\":\"WrongPassword\",\"message\":\"wrong password\"}}\n");
    EXPECT_EQ(wrong.out.find("nope"), std::string::npos);

    // A password file that cannot be read counts as a usage error (2), unlike a missing input
    // file, which gives 10.
    auto missing_file = cli(dir.path(), "unlock Folder.klock --password-file absent.txt");
    EXPECT_EQ(missing_file.status, 2);

    // Unlocking beside the still-present folder restores a numbered copy.
    auto unlocked = cli(dir.path(), "unlock Folder.klock --remove-source", "KESTRAVON_PASSWORD='" + secret + "'");
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_EQ(unlocked.out, "./Folder (2)\n");
    EXPECT_EQ(read_file(dir / "Folder (2)" / "note.txt"), "note");
    EXPECT_FALSE(fs::exists(dir / "Folder.klock"));

    // Locking can use the name Folder.klock again because the unlock above removed it. Removing
    // the folder in turn lets the next unlock restore it as ./Folder, without a number.
    auto lj = cli(dir.path(), "--json lock Folder --remove-source", "KESTRAVON_PASSWORD='" + secret + "'");
    ASSERT_EQ(lj.status, 0) << lj.err;
    EXPECT_EQ(lj.out, "{\"output\":\"Folder.klock\"}\n");
    EXPECT_FALSE(fs::exists(dir / "Folder"));
    auto uj = cli(dir.path(), "--json unlock Folder.klock", "KESTRAVON_PASSWORD='" + secret + "'");
    EXPECT_EQ(uj.out, "[\"./Folder\"]\n");

    // The password is never echoed, whatever the subcommand printed.
    for (const auto* o : {&locked, &tested, &tj, &unlocked, &lj, &uj}) {
        EXPECT_EQ(o->out.find(secret), std::string::npos);
        EXPECT_EQ(o->err.find(secret), std::string::npos);
    }
    // Nothing on the command line takes a password.
    for (std::string args : {"lock Folder --password '" + secret + "'", "lock Folder '--password=" + secret + "'",
                             "unlock Folder.klock '" + secret + "'"}) {
        // Both Folder and Folder.klock exist at this point, so status 2 comes from the arguments
        // and not from a missing input.
        auto onargs = cli(dir.path(), args);
        EXPECT_EQ(onargs.status, 2) << args;
        EXPECT_EQ(onargs.err.find(secret), std::string::npos) << onargs.err;
        // The middle word alone catches a message that repeats just a piece of the password.
        EXPECT_EQ(onargs.err.find("horse"), std::string::npos) << onargs.err;
    }
}

TEST(CliTransform, ConvertWithSourceAndTargetPasswords) {
    if (!have_tool("7zz") || !have_tool("zip")) GTEST_SKIP() << "7zz and zip are needed";
    ScratchDir dir;
    write_file(dir / "src" / "s.txt", "secret text");
    ASSERT_EQ(run("cd " + q(dir / "src") + " && zip -q -P oldpw ../in.zip s.txt"), 0);
    write_file(dir / "old.txt", "oldpw\n");
    write_file(dir / "new.txt", "newpw\n");

    // The source is encrypted and no password is offered, so the conversion stops with 13.
    auto nopw = cli(dir.path(), "convert in.zip out.7z");
    EXPECT_EQ(nopw.status, 13);
    auto noname = cli(dir.path(), "convert in.zip out.unknown");
    EXPECT_EQ(noname.status, 2);

    // Two separate passwords: old.txt opens the source, new.txt protects the result.
    auto c = cli(dir.path(), "--json convert in.zip out.7z --source-password-file old.txt --encrypt --password-file new.txt");
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "{\"output\":\"out.7z\"}\n");
    EXPECT_EQ(run("7zz t -bd -pnewpw " + q(dir / "out.7z") + " >/dev/null 2>&1"), 0);
    // An archive written without encryption would pass the check above with any password; the
    // failure here proves that it is encrypted.
    EXPECT_NE(run("7zz t -bd -pwrong " + q(dir / "out.7z") + " >/dev/null 2>&1"), 0);

    auto env = cli(dir.path(), "convert in.zip plain.tar --format tar", "KESTRAVON_SOURCE_PASSWORD=oldpw");
    EXPECT_EQ(env.status, 0) << env.err;
    EXPECT_EQ(k::test::capture("tar -xOf " + q(dir / "plain.tar") + " s.txt"), "secret text");

    // An existing destination is refused with 10, not overwritten.
    auto exists = cli(dir.path(), "convert in.zip plain.tar", "KESTRAVON_SOURCE_PASSWORD=oldpw");
    EXPECT_EQ(exists.status, 10);
    auto pwtar = cli(dir.path(), "convert in.zip x.tar.gz --encrypt",
                     "KESTRAVON_SOURCE_PASSWORD=oldpw KESTRAVON_PASSWORD=newpw");
    EXPECT_EQ(pwtar.status, 17);
    EXPECT_EQ(pwtar.err, "kestravon: TAR.GZ cannot hold a password; use ZIP or 7z\n");
    // The full listing shows that the refused conversions left no out.unknown, x.tar.gz or
    // temporary file.
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"in.zip", "new.txt", "old.txt", "out.7z", "plain.tar", "src"}));
}

// On a terminal without another source, the command asks for the password without echo.
// The answer is typed repeatedly, so that one line lands after the prompt has turned the
// echo off, however slowly the command starts.
TEST(CliTransform, PromptOnATerminalDoesNotEcho) {
    if (!have_tool("script") || !have_tool("timeout")) GTEST_SKIP() << "script and timeout are needed";
    ScratchDir dir;
    write_file(dir / "Box" / "inside.txt", "inside");
    const std::string secret = "typed-secret-42";
    // 240 lines at 0.25 s apart last 60 s, as long as the timeout given to the command below.
    std::string feed = "(for i in $(seq 240); do sleep 0.25; printf '" + secret + "\\n'; done)";
    auto term = [&](const std::string& args) {
        int status = -1;
        // script runs the command on a pseudo-terminal, and its -e option hands on the command's
        // exit status. Being last in the pipeline, that status is the one captured, not that of
        // the typing loop.
        std::string out = capture("cd " + q(dir.path()) + " && " + feed + " | env -u KESTRAVON_PASSWORD timeout 60 script -qec " +
                                      q(std::string(KESTRAVON_CLI) + " " + args) + " /dev/null 2>&1",
                                  &status);
        return std::make_pair(status, out);
    };
    auto [lock_status, lock_out] = term("lock Box --remove-source");
    ASSERT_EQ(lock_status, 0) << lock_out;
    // Must stop the test on failure, because the lambda below adds to the position found without
    // checking it.
    ASSERT_NE(lock_out.find("Password: "), std::string::npos) << lock_out;
    // What the terminal shows on the prompt's line: an echoed answer would stand there. Lines
    // typed once the password has been read (and the terminal echoes again) do not count.
    auto between = [](const std::string& out, const std::string&) {
        // The prompt "Password: " is 10 characters long, so this is the first position after it.
        auto start = out.find("Password: ") + 10;
        return out.substr(start, out.find('\n', start) - start);
    };
    ASSERT_NE(lock_out.find("Box.klock"), std::string::npos) << lock_out;
    EXPECT_EQ(between(lock_out, "Box.klock").find(secret), std::string::npos) << lock_out;

    auto [unlock_status, unlock_out] = term("unlock Box.klock");
    ASSERT_EQ(unlock_status, 0) << unlock_out;
    // The content comes back only if both prompts read the same typed line.
    EXPECT_EQ(read_file(dir / "Box" / "inside.txt"), "inside");
    ASSERT_NE(unlock_out.find("Password: "), std::string::npos) << unlock_out;
    ASSERT_NE(unlock_out.find("./Box"), std::string::npos) << unlock_out;
    EXPECT_EQ(between(unlock_out, "./Box").find(secret), std::string::npos) << unlock_out;
}
