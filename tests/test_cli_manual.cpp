// The manual page and the shell completions the build writes: every subcommand and option
// that --help shows is in each, the tools that read them accept them, the completions
// complete, and cmake --install puts them where man and the shells look.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using namespace kestravon::test;

namespace {

const fs::path kManualDir = KESTRAVON_MANUAL_DIR;

// The subcommands that kestravon --help lists.
std::vector<std::string> subcommands() {
    std::string help = capture(std::string(KESTRAVON_CLI) + " --help");
    std::vector<std::string> out;
    auto at = help.find("Subcommands:");
    EXPECT_NE(at, std::string::npos) << help;
    std::regex row(R"(^  ([a-z0-9]+) )");
    std::stringstream lines(help.substr(at == std::string::npos ? 0 : at));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
        std::smatch m;
        if (std::regex_search(line, m, row)) out.push_back(m[1]);
    }
    return out;
}

// The long options that `kestravon SUB --help` shows.
std::set<std::string> options_of(const std::string& sub) {
    std::string help = capture(std::string(KESTRAVON_CLI) + " " + sub + " --help");
    std::set<std::string> out;
    std::regex opt(R"((?:^|[ ,])(--[a-z0-9-]+))");
    std::stringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;  // option rows only, not descriptions
        for (std::sregex_iterator it(line.begin(), line.end(), opt), end; it != end; ++it) out.insert((*it)[1]);
    }
    return out;
}

// The manual page spells a hyphen as "\-".
std::string in_roff(const std::string& word) {
    std::string out;
    for (char c : word) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

}  // namespace

TEST(CliManual, NamesEverySubcommandAndOption) {
    const std::string man = read_file(kManualDir / "kestravon.1"), bash = read_file(kManualDir / "kestravon.bash"),
                      zsh = read_file(kManualDir / "_kestravon"), fish = read_file(kManualDir / "kestravon.fish");
    auto subs = subcommands();
    EXPECT_GE(subs.size(), 13u);
    for (const auto& sub : subs) {
        SCOPED_TRACE(sub);
        EXPECT_NE(man.find(".SS " + sub + "\n"), std::string::npos);
        EXPECT_NE(bash.find("    " + sub + ")\n"), std::string::npos);
        EXPECT_NE(zsh.find("'" + sub + ":"), std::string::npos);
        EXPECT_NE(fish.find("-a " + sub + " "), std::string::npos);
        auto opts = options_of(sub);
        EXPECT_FALSE(opts.empty());
        // Each option in the subcommand's own part of the page and of the fish file.
        std::size_t from = man.find(".SS " + sub + "\n"), to = man.find(".SS ", from + 1);
        std::string section = man.substr(from, to == std::string::npos ? std::string::npos : to - from);
        for (const auto& o : opts) {
            SCOPED_TRACE(o);
            EXPECT_NE(section.find("\\fB" + in_roff(o) + "\\fR"), std::string::npos);
            EXPECT_NE(bash.find(o), std::string::npos);
            EXPECT_NE(zsh.find(o), std::string::npos);
            bool in_fish = false;
            std::stringstream rows(fish);
            for (std::string row; std::getline(rows, row) && !in_fish;)
                in_fish = (row.find("__fish_seen_subcommand_from " + sub + "'") != std::string::npos ||
                           row.find("-n 'true'") != std::string::npos) &&
                          row.find(" -l " + o.substr(2) + " ") != std::string::npos;
            EXPECT_TRUE(in_fish);
        }
    }
    // What --help shows besides: the value sets of the options that take one.
    EXPECT_NE(bash.find("'fast normal best'"), std::string::npos);
    EXPECT_NE(fish.find("-l format -x -a 'zip 7z tar"), std::string::npos);
}

TEST(CliManual, TheReadersAcceptTheFiles) {
    if (have_tool("groff")) {
        int status = -1;
        std::string warnings = capture("groff -man -z -ww " + q(kManualDir / "kestravon.1") + " 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(warnings, "");
    }
    if (have_tool("man")) {
        std::string page = capture("MANWIDTH=100 man -l " + q(kManualDir / "kestravon.1") + " 2>&1");
        EXPECT_NE(page.find("--to-stdout"), std::string::npos) << page.substr(0, 400);
        EXPECT_NE(page.find("KESTRAVON_PASSWORD"), std::string::npos);
    }
    EXPECT_EQ(run("bash -n " + q(kManualDir / "kestravon.bash")), 0);
    if (have_tool("zsh")) {
        EXPECT_EQ(run("zsh -n " + q(kManualDir / "_kestravon")), 0);
    }
    if (have_tool("fish")) {
        EXPECT_EQ(run("fish -n " + q(kManualDir / "kestravon.fish")), 0);
    }
}

// The completions complete: a subcommand from its start, an option of the subcommand, the
// values of an option that names them.
TEST(CliManual, CompletionsComplete) {
    const std::string bash_file = q(kManualDir / "kestravon.bash");
    auto bash = [&](const std::string& words, int cword) {
        return capture("bash -c 'source " + bash_file + "; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                       std::to_string(cword) + "; _kestravon; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
    };
    EXPECT_EQ(bash("kestravon ext", 1), "extract\n");
    EXPECT_EQ(bash("kestravon --json ext", 2), "extract\n");
    EXPECT_EQ(bash("kestravon create out.zip --le", 3), "--level\n");
    EXPECT_EQ(bash("kestravon create out.zip --preset \"\"", 4), "fast\nnormal\nbest\n");
    EXPECT_EQ(bash("kestravon extract a.zip --on-conflict o", 4), "overwrite\n");
    if (have_tool("fish")) {
        std::string fish_file = q(kManualDir / "kestravon.fish");
        std::string got = capture("fish -c 'source " + fish_file + "; complete -C \"kestravon list --lo\"'");
        EXPECT_EQ(got.rfind("--long", 0), 0u) << got;
        got = capture("fish -c 'source " + fish_file + "; complete -C \"kestravon create x --format tar.\"'");
        EXPECT_NE(got.find("tar.zst"), std::string::npos) << got;
    }
}

TEST(CliManual, InstallPutsThemWhereManAndTheShellsLook) {
    ScratchDir dir;
    int status = -1;
    std::string out = capture("cmake --install " + q(KESTRAVON_BINARY_DIR) + " --prefix " + q(dir.path()) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    for (const char* p : {"share/man/man1/kestravon.1", "share/bash-completion/completions/kestravon",
                          "share/zsh/site-functions/_kestravon", "share/fish/vendor_completions.d/kestravon.fish"}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(fs::is_regular_file(dir / p));
    }
    EXPECT_EQ(read_file(dir / "share/man/man1/kestravon.1"), read_file(kManualDir / "kestravon.1"));
}
