// Usage errors: status 2, a line that names the unknown subcommand or option (never an
// option's value, which may be a password typed where it does not belong) and points at the
// help of the subcommand.
#include <string>

#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "test_util.hpp"

using namespace kestravon::test;

TEST(CliUsage, ErrorsNameTheWordAndPointAtHelp) {
    ScratchDir dir;
    const std::string secret = "Hunter2-Secret";
    struct Case {
        std::string args, first_line, help;
    };
    const Case cases[] = {
        {"bogus a b", "unknown subcommand bogus", "kestravon --help"},
        {"--bogus list a", "unknown option --bogus", "kestravon --help"},
        {"list a --bogus", "unknown option --bogus", "kestravon list --help"},
        {"list a --password=" + secret, "unknown option --password", "kestravon list --help"},
        {"lock F --password " + secret, "unknown option --password", "kestravon lock --help"},
        {"extract a b -p" + secret, "unknown option -p", "kestravon extract --help"},
        {"--json test a -z", "unknown option -z", "kestravon test --help"},
        {"extract a b --on-conflict " + secret, "invalid value for --on-conflict", "kestravon extract --help"},
        {"create o.zip in --preset=" + secret, "invalid value for --preset", "kestravon create --help"},
        {"unlock L.klock " + secret, "unexpected arguments; passwords come from --password-file or KESTRAVON_PASSWORD",
         "kestravon unlock --help"},
        {"list a --password-file", "--password-file needs a value", "kestravon list --help"},
        {"list", "ARCHIVE is required", "kestravon list --help"},
        {"--json", "a subcommand is required", "kestravon --help"},
    };
    for (const auto& c : cases) {
        auto o = run_cli(dir.path(), c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_EQ(o.out, "") << c.args;
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "kestravon: " + c.first_line) << c.args;
        EXPECT_NE(o.err.find("(see " + c.help + ")"), std::string::npos) << c.args << "\n" << o.err;
        EXPECT_EQ(o.err.find("Hunter2"), std::string::npos) << c.args << "\n" << o.err;
    }
    // Words after "--" and values of known options are arguments, not options.
    write_file(dir / "-odd.txt", "odd");
    auto c = run_cli(dir.path(), "create --format zip o.zip -- -odd.txt");
    EXPECT_EQ(c.status, 0) << c.err;
}
