// The manual page and the bash, zsh and fish completions of the command, written from the
// CLI11 app that also prints --help.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace kestravon::cli {

// Writes the `kind` ("man", "bash", "zsh", "fish") of `app` to `path` (stdout for "" or "-");
// the exit status: 0, 2 for an unknown kind, 10 when the file cannot be written.
int generate(const CLI::App& app, const std::string& kind, const std::string& path, const std::string& version);

}  // namespace kestravon::cli
