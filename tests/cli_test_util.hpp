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

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestravon::test {

// The command on a pseudo-terminal of its own (stdin, stdout and stderr), driven like a user
// at the keyboard: wait until a text shows, type a line, send a signal, read the screen.
class Terminal {
public:
    // Starts `kestravon ARGS...` in `cwd`, without the password variables, with `env` added.
    Terminal(const std::filesystem::path& cwd, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        std::string slave_name = ptsname(master_);
        std::vector<std::string> argv_s = {KESTRAVON_CLI};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);
            if (slave < 0) _exit(126);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
            close(master_);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            unsetenv("KESTRAVON_PASSWORD");
            unsetenv("KESTRAVON_SOURCE_PASSWORD");
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            for (auto& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    pid_t pid() const { return pid_; }

    // Waits until `text` has shown after what an earlier wait consumed; false when the
    // command ended or nothing came for a minute (a guard against a hang, not a timing).
    bool wait_for(const std::string& text) {
        for (;;) {
            auto at = screen_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (!read_some(60'000)) return false;
        }
    }
    void type(const std::string& line) {
        std::string s = line + "\n";
        if (write(master_, s.data(), s.size()) < 0) return;
    }
    void signal(int sig) { kill(pid_, sig); }

    // Reads until the command ends; its exit status, or 128 + the signal that ended it.
    int finish() {
        while (read_some(60'000)) {
        }
        int st = 0;
        if (waitpid(pid_, &st, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    const std::string& screen() const { return screen_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // EIO once the command has closed the terminal
        screen_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string screen_;
    std::size_t seen_ = 0;
};

}  // namespace kestravon::test
