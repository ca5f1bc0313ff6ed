// Running the kestravon command from a test: in a folder, with a clean password environment,
// with chosen standard input, capturing status, stdout and stderr.
#pragma once

#include <filesystem>
#include <string>

#include "test_util.hpp"

namespace kestravon::test {

struct CliOutcome {
    int status = -1;
    std::string out, err;
};

// Runs `kestravon ARGS` in `cwd` with stdin from `stdin_from` (a shell redirection source,
// /dev/null unless told, so that the command never prompts) and `env` (VAR=value words).
inline CliOutcome run_cli(const std::filesystem::path& cwd, const std::string& args, const std::string& env = "",
                          const std::string& stdin_from = "/dev/null") {
    CliOutcome o;
    std::filesystem::path err = cwd.parent_path() / (cwd.filename().string() + ".stderr");
    o.out = capture("cd " + q(cwd) + " && env -u KESTRAVON_PASSWORD -u KESTRAVON_SOURCE_PASSWORD " + env + " " +
                        std::string(KESTRAVON_CLI) + " " + args + " <" + stdin_from + " 2>" + q(err),
                    &o.status);
    o.err = read_file(err);
    std::filesystem::remove(err);
    return o;
}

}  // namespace kestravon::test
