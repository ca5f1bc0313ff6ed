// The command's sha256 over several files and standard input, its --check, with the
// checksum tools as the peers: each reads the other's lists.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "test_util.hpp"
#include "transform_test_util.hpp"

namespace fs = std::filesystem;
using namespace kestravon::test;

TEST(CliChecksums, SeveralFilesStandardInputAndListsBothWays) {
    if (!have_tool("sha256sum")) GTEST_SKIP() << "sha256sum is needed";
    ScratchDir dir;
    write_file(dir / "big.bin", random_bytes(3'000'000, 4));
    write_file(dir / "empty", "");
    write_file(dir / "back\\slash", "b");
    write_file(dir / "line\nend", "n");
    write_file(dir / "ret\rurn", "r");
    const std::string files = "big.bin empty " + q("back\\slash") + " " + q("line\nend") + " " + q("ret\rurn");

    // The same lines as the peer, escapes included.
    auto ours = run_cli(dir.path(), "sha256 " + files);
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out, capture("cd " + q(dir.path()) + " && sha256sum " + files));
    auto piped = run_cli(dir.path(), "sha256 -", "", "big.bin");
    EXPECT_EQ(piped.out, capture("cd " + q(dir.path()) + " && sha256sum - < big.bin"));

    // Each checks the other's list.
    write_file(dir / "ours.sha256", ours.out);
    EXPECT_EQ(run("cd " + q(dir.path()) + " && sha256sum --quiet --check ours.sha256"), 0);
    ASSERT_EQ(run("cd " + q(dir.path()) + " && sha256sum -b " + files + " > peer.sha256"), 0);
    auto check = run_cli(dir.path(), "sha256 --check peer.sha256");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "big.bin: OK\nempty: OK\nback\\slash: OK\nline\\x0aend: OK\nret\\x0durn: OK\n");
    auto from_stdin = run_cli(dir.path(), "--json sha256 -c -", "", "ours.sha256");
    EXPECT_EQ(from_stdin.out, "{\"failed\":[],\"ok\":5,\"unreadable\":[]}\n");

    // A changed file, a missing one, a line that is no checksum line.
    write_file(dir / "empty", "now full");
    fs::remove(dir / "big.bin");
    write_file(dir / "peer.sha256", read_file(dir / "peer.sha256") + "not a checksum line\n");
    auto bad = run_cli(dir.path(), "sha256 --check peer.sha256");
    EXPECT_EQ(bad.status, 16);
    EXPECT_EQ(bad.out, "big.bin: FAILED open or read\nempty: FAILED\nback\\slash: OK\nline\\x0aend: OK\nret\\x0durn: OK\n");
    EXPECT_NE(bad.err.find("1 computed checksum did NOT match"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("1 line is improperly formatted"), std::string::npos) << bad.err;
    auto missing_only = run_cli(dir.path(), "sha256 empty big.bin " + q("back\\slash"));
    EXPECT_EQ(missing_only.status, 10);
    EXPECT_EQ(missing_only.out.find("big.bin"), std::string::npos);
    EXPECT_NE(missing_only.out.find("  back\\\\slash\n"), std::string::npos) << missing_only.out;
    EXPECT_EQ(run_cli(dir.path(), "sha256").status, 2);
    EXPECT_EQ(run_cli(dir.path(), "sha256 empty --check peer.sha256").status, 2);
}

// An output that is already there is refused before any work: before the inputs are read,
// before a password is asked for, and the error is the one the final move would give.
TEST(CliChecksums, ExistingOutputIsRefusedFirst) {
    ScratchDir dir;
    write_file(dir / "taken.zip", "mine");
    write_file(dir / "taken.7z", "mine too");
    for (std::string args : {"create taken.zip no-such-input", "convert no-such.zip taken.7z",
                             "create taken.7z no-such-input --encrypt"}) {
        auto o = run_cli(dir.path(), args);
        EXPECT_EQ(o.status, 10) << args;
        EXPECT_EQ(o.err, "kestravon: io: File exists (os error 17)\n") << args;
    }
    Terminal t(dir.path(), {"create", "taken.7z", "no-such-input", "--encrypt"});
    EXPECT_EQ(t.finish(), 10);
    EXPECT_EQ(t.screen().find("Password"), std::string::npos) << t.screen();
    EXPECT_EQ(read_file(dir / "taken.zip"), "mine");
    EXPECT_EQ(read_file(dir / "taken.7z"), "mine too");
}
