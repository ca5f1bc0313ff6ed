// Runs a command and appends one line to LOG: wall seconds, user seconds, system seconds and
// peak resident set in KiB (the figures of wait4, which include the command's children).
//   runstat LOG COMMAND [ARG]...
// Exits with the command's status. The benchmark runner wraps every timed run in it, so that
// the CPU time of each run is known and its median can be taken.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: runstat LOG COMMAND [ARG]...\n");
        return 2;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("runstat: fork");
        return 125;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror("runstat: exec");
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) {
        std::perror("runstat: wait4");
        return 125;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double wall = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    if (std::FILE* log = std::fopen(argv[1], "a")) {
        std::fprintf(log, "%.6f %.6f %.6f %ld\n", wall, seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss);
        std::fclose(log);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
