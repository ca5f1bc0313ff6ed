// Passwords in the command: encryption never fails open, and on a terminal the command asks
// for a missing password (twice for a new one) without echo.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "test_util.hpp"
#include "transform_test_util.hpp"

namespace fs = std::filesystem;
using namespace kestravon::test;

// Without a terminal and without a password, every way of asking for encryption fails before
// anything is written; a password file or name encryption without --encrypt is a usage error.
TEST(CliPasswords, EncryptionWithoutAPasswordWritesNothing) {
    ScratchDir dir;
    write_file(dir / "in" / "a.txt", "secret");
    write_file(dir / "pw.txt", "pw\n");
    ASSERT_EQ(run_cli(dir.path(), "create src.zip in").status, 0);
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    const std::string required = "kestravon: a password is required\n";
    const Case cases[] = {
        {"create s.zip in --encrypt", 13, required},
        {"create s.7z in --encrypt --encrypt-names", 13, required},
        {"create s.klock in", 13, required},
        {"convert src.zip d.7z --encrypt", 13, required},
        {"convert src.zip d.7z --encrypt --encrypt-names", 13, required},
        {"create s.7z in --encrypt-names", 2, ""},
        {"create s.zip in --password-file pw.txt", 2, ""},
        {"convert src.zip d.zip --password-file pw.txt", 2, ""},
        {"convert src.zip d.7z --encrypt-names", 2, ""},
    };
    for (const auto& c : cases) {
        auto o = run_cli(dir.path(), c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        if (!c.err.empty()) {
            EXPECT_EQ(o.err, c.err) << c.args;
        } else {
            EXPECT_NE(o.err.find("--help"), std::string::npos) << c.args << "\n" << o.err;
        }
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"in", "pw.txt", "src.zip"})) << c.args;
    }
    auto j = run_cli(dir.path(), "--json create s.zip in --encrypt");
    EXPECT_EQ(j.out, "{\"error\":{\"kind\":\"PasswordRequired\",\"message\":\"a password is required\"}}\n");
    // With a password, the same commands encrypt.
    auto ok = run_cli(dir.path(), "create s.7z in --encrypt --encrypt-names --password-file pw.txt");
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(run_cli(dir.path(), "list s.7z").status, 13);
}

namespace {

// Runs the command on a terminal and types `answers`, one at each password prompt.
struct Typed {
    int status;
    std::string screen;
};
Typed on_terminal(const fs::path& cwd, const std::vector<std::string>& args, const std::vector<std::string>& answers) {
    Terminal t(cwd, args);
    for (const auto& a : answers) {
        if (!t.wait_for("assword")) break;
        if (!t.wait_for(": ")) break;
        t.type(a);
    }
    int status = t.finish();
    return {status, t.screen()};
}

int prompts(const std::string& screen) {
    int n = 0;
    for (std::size_t at = screen.find("Password"); at != std::string::npos; at = screen.find("Password", at + 1)) ++n;
    return n;
}

}  // namespace

// A new password is asked twice: answers that differ, or an empty one, write nothing; the
// same answer twice locks, and the lock file opens with it.
TEST(CliPasswords, NewPasswordsAreAskedTwiceOnATerminal) {
    ScratchDir dir;
    write_file(dir / "Box" / "note.txt", "note");
    const std::string secret = "typed-Secret-7";

    auto differ = on_terminal(dir.path(), {"lock", "Box", "--remove-source"}, {secret, secret + "x"});
    EXPECT_EQ(differ.status, 13) << differ.screen;
    EXPECT_NE(differ.screen.find("the passwords typed differ"), std::string::npos) << differ.screen;
    auto empty = on_terminal(dir.path(), {"create", "e.zip", "Box", "--encrypt"}, {""});
    EXPECT_EQ(empty.status, 13) << empty.screen;
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"Box"}));

    auto locked = on_terminal(dir.path(), {"lock", "Box"}, {secret, secret});
    EXPECT_EQ(locked.status, 0) << locked.screen;
    EXPECT_EQ(prompts(locked.screen), 2) << locked.screen;
    auto created = on_terminal(dir.path(), {"create", "s.7z", "Box", "--encrypt", "--encrypt-names"}, {secret, secret});
    EXPECT_EQ(created.status, 0) << created.screen;
    for (const auto* o : {&differ, &locked, &created}) EXPECT_EQ(o->screen.find(secret), std::string::npos) << o->screen;
    if (have_tool("7zz")) {
        EXPECT_EQ(run("7zz t -bd -p" + secret + " " + q(dir / "s.7z") + " >/dev/null 2>&1"), 0);
    }
    EXPECT_EQ(run_cli(dir.path(), "test Box.klock", "KESTRAVON_PASSWORD=" + secret).status, 0);
}

// Reading: list, extract, test, convert and unlock ask once when the archive needs a password
// and none was given; a wrong answer fails as WrongPassword, an empty one as PasswordRequired,
// and an archive without encryption is read without a question.
TEST(CliPasswords, ReadingAsksOnATerminalWhenTheArchiveNeedsIt) {
    ScratchDir dir;
    write_file(dir / "in" / "a.txt", "alpha");
    const std::string secret = "open-Sesame-3";
    auto env = "KESTRAVON_PASSWORD=" + secret;
    ASSERT_EQ(run_cli(dir.path(), "create names.7z in --encrypt --encrypt-names", env).status, 0);
    ASSERT_EQ(run_cli(dir.path(), "create data.zip in --encrypt", env).status, 0);
    ASSERT_EQ(run_cli(dir.path(), "create plain.zip in").status, 0);
    ASSERT_EQ(run_cli(dir.path(), "lock in", env).status, 0);
    fs::rename(dir / "in.klock", dir / "box.klock");

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> answers;
        int status;
        int prompts;
    };
    const Case cases[] = {
        {{"list", "names.7z"}, {secret}, 0, 1},
        {{"list", "names.7z"}, {"wrong"}, 14, 1},
        {{"list", "names.7z"}, {""}, 13, 1},
        {{"list", "data.zip"}, {}, 0, 0},  // the names are readable: no question
        {{"extract", "data.zip", "out1"}, {secret}, 0, 1},
        {{"extract", "names.7z", "out2"}, {"wrong"}, 14, 1},
        {{"extract", "plain.zip", "out3"}, {}, 0, 0},
        {{"test", "data.zip"}, {secret}, 0, 1},
        {{"test", "names.7z"}, {"wrong"}, 14, 1},
        {{"convert", "data.zip", "c.tar"}, {secret}, 0, 1},
        {{"unlock", "box.klock"}, {secret}, 0, 1},
    };
    for (const auto& c : cases) {
        std::string what = c.args[0] + " " + c.args[1] + (c.answers.empty() ? "" : " <" + c.answers[0] + ">");
        auto o = on_terminal(dir.path(), c.args, c.answers);
        EXPECT_EQ(o.status, c.status) << what << "\n" << o.screen;
        EXPECT_EQ(prompts(o.screen), c.prompts) << what << "\n" << o.screen;
        EXPECT_EQ(o.screen.find(secret), std::string::npos) << what << "\n" << o.screen;
    }
    EXPECT_EQ(read_file(dir / "out1" / "in" / "a.txt"), "alpha");
    EXPECT_EQ(capture("tar -xOf " + q(dir / "c.tar") + " in/a.txt"), "alpha");
    EXPECT_EQ(read_file(dir / "in (2)" / "a.txt"), "alpha");
}
