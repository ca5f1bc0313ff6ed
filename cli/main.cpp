// The kestravon command: a thin host over the core library. Every subcommand calls one
// operation and prints its result; no archive logic lives here.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "generate.hpp"
#include "kestravon/kestravon.hpp"

namespace k = kestravon;
using json = nlohmann::json;

namespace {

constexpr int kUsageStatus = 2;
// extract: everything selected was written, but an entry of --only selected nothing.
constexpr int kUnmatchedStatus = 1;

struct Context {
    bool json = false;
    bool quiet = false;
};

// Set by Ctrl-C, SIGTERM or SIGHUP during an operation; the progress observer reads it and
// cancels. A signal handler can reach nothing but static storage.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
    interrupted.store(true, std::memory_order_relaxed);
    k::interrupt_stdin();  // a wait for more of standard input ends too
}

// From here on, Ctrl-C, SIGTERM and SIGHUP cancel the running operation, which then cleans up
// as on any failure (the file being written is removed, nothing existing is replaced) and
// fails with "cancelled". Every one of them does the same, a second Ctrl-C included, so that
// no signal can end the process while a temporary file is there.
// Whether the operation reads standard input (where a signal also ends a wait for input).
bool reading_stdin = false;

void cancel_on_interrupt() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// The terminal's settings while a prompt has turned its echo off, for the handler that ends
// the process on a signal at the prompt: it puts the echo back first.
termios prompt_saved{};
std::atomic<bool> prompt_echo_off{false};

extern "C" void on_signal_at_prompt(int sig) {
    if (prompt_echo_off.load(std::memory_order_relaxed)) tcsetattr(STDIN_FILENO, TCSANOW, &prompt_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// A text as it may go to a terminal: control characters (C0, DEL, C1), the bidirectional
// controls and bytes that are not UTF-8 are shown as escapes ("\x1b", "\u202e", "\xff"), so
// that a crafted member name, path or error text can neither move the cursor nor change the
// terminal's state nor make itself read in another order. Everything else passes unchanged.
void append_shown(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The usual name, printable ASCII alone, passes in one piece.
    std::size_t plain = 0;
    while (plain < text.size() && static_cast<unsigned char>(text[plain]) >= 0x20 &&
           static_cast<unsigned char>(text[plain]) < 0x7F)
        ++plain;
    out.append(text.data(), plain);
    text.remove_prefix(plain);
    auto byte_escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) byte_escape(c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length, its code point, and whether it is well formed
        // (no overlong form, no surrogate, nothing beyond U+10FFFF).
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        char32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
        bool ok = len != 0 && c <= 0xF4 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            byte_escape(c);
            ++i;
            continue;
        }
        bool control = cp <= 0x9F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
                       cp == 0x200E || cp == 0x200F;
        if (control) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
        } else {
            out.append(text.data() + i, len);
        }
        i += len;
    }
}

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_shown(out, text);
    return out;
}


// Cuts a UTF-8 text to at most `width` characters, keeping its end ("...end").
std::string fit_tail(const std::string& text, std::size_t width) {
    auto is_start = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t chars = 0;
    for (char c : text) chars += is_start(c);
    if (chars <= width) return text;
    if (width < 4) return std::string();
    std::size_t keep = width - 3, i = text.size();
    while (i > 0 && keep > 0) {
        --i;
        if (is_start(text[i])) --keep;
    }
    return "..." + text.substr(i);
}

std::string duration_text(double seconds) {
    auto s = static_cast<unsigned long long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    return buf;
}

// The progress line: one line on stderr, redrawn in place, for operations that run longer
// than half a second, and only where stderr is a terminal. The observer it hands out also
// carries a Ctrl-C to the operation, with or without the line.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressLine(const Context& ctx)
        : shown_enabled_(!ctx.json && !ctx.quiet && isatty(STDERR_FILENO)), start_(Clock::now()) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { clear(); }

    k::ProgressObserver observer() {
        cancel_on_interrupt();
        return [this](const k::Progress& p) { return update(p); };
    }
    // Removes the line (before the result is printed).
    void clear() {
        if (!drawn_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    bool update(const k::Progress& p) {
        if (interrupted.load(std::memory_order_relaxed)) return false;
        if (!shown_enabled_) return true;
        double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        if (elapsed < 0.5) return true;
        draw(p, elapsed);
        return !interrupted.load(std::memory_order_relaxed);
    }

    void draw(const k::Progress& p, double elapsed) {
        std::string line;
        double rate = elapsed > 0 ? static_cast<double>(p.bytes_done) / elapsed : 0;
        bool known = p.bytes_total > 0 && p.bytes_done <= p.bytes_total;
        if (known) {
            char pct[16];
            std::snprintf(pct, sizeof pct, "%3d%% ",
                          static_cast<int>(100.0 * static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total)));
            line += pct;
            line += k::format_size(p.bytes_done) + " of " + k::format_size(p.bytes_total);
        } else {
            line += k::format_size(p.bytes_done);
        }
        line += "  " + std::to_string(p.members_done);
        if (p.members_total > 0) line += "/" + std::to_string(p.members_total);
        line += p.members_total == 1 ? " member" : " members";
        line += "  " + k::format_size(static_cast<std::uint64_t>(rate)) + "/s";
        if (known && rate > 0)
            line += "  " + duration_text(static_cast<double>(p.bytes_total - p.bytes_done) / rate) + " left";
        std::size_t width = 80;
        winsize ws{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
        // One column short of the width: a line that fills the last column wraps on some terminals.
        // The figures are ASCII; the name is cut by characters.
        if (line.size() >= width) line.resize(width - 1);
        else if (line.size() + 3 < width && !p.member.empty())
            line += "  " + fit_tail(shown(p.member), width - 3 - line.size());
        std::fputs(("\r\033[K" + line).c_str(), stderr);
        std::fflush(stderr);
        drawn_ = true;
    }

    bool shown_enabled_;
    Clock::time_point start_;
    bool drawn_ = false;
};

// JSON out: a text that is not UTF-8 goes out repaired (U+FFFD), never as an abort.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

int report_error(const Context& ctx, const k::Error& given) {
    // A wait for standard input that a signal cut short is the cancellation it asked for.
    const k::Error e = reading_stdin && interrupted.load() && given.kind() == k::ErrorKind::Io ? k::Error::cancelled() : given;
    std::string text = e.display();
    std::cerr << "kestravon: " << shown(text) << "\n";
    if (ctx.json) std::cout << dump({{"error", {{"kind", k::kind_name(e.kind())}, {"message", text}}}}) << "\n";
    return 10 + static_cast<int>(e.kind());
}

std::optional<std::string> read_password_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> prompt_password(const char* prompt) {
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    // Echo goes off before the prompt appears, so nothing typed after the prompt is shown; a
    // signal at the prompt puts it back before it ends the process.
    bool restore = tcgetattr(STDIN_FILENO, &prompt_saved) == 0;
    struct sigaction sa {}, old_int {}, old_term {}, old_hup {};
    sa.sa_handler = on_signal_at_prompt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGHUP, &sa, &old_hup);
    if (restore) {
        termios quiet = prompt_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        prompt_echo_off.store(true);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    std::string line;
    std::getline(std::cin, line);
    if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &prompt_saved);
    prompt_echo_off.store(false);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    std::fprintf(stderr, "\n");
    return line;
}

// How a missing password is asked for on a terminal: not at all, once (to read), or twice
// (to write, so that a typing error cannot lock the data away).
enum class Ask { Never, Once, Twice };

// The end of a subcommand before its operation ran: the status to return, its message printed.
struct Stop {
    int status = 0;
};

int report_refusal(const Context& ctx, k::ErrorKind kind, const std::string& text) {
    std::cerr << "kestravon: " << shown(text) << "\n";
    if (ctx.json) std::cout << dump({{"error", {{"kind", k::kind_name(kind)}, {"message", text}}}}) << "\n";
    return 10 + static_cast<int>(kind);
}

// The password from --password-file, the environment, or a prompt when one is needed.
struct PasswordSource {
    std::string file;
    const char* env = "KESTRAVON_PASSWORD";

    // Whether the file or the environment names a password (the prompt aside).
    bool given() const { return !file.empty() || std::getenv(env) != nullptr; }

    // An unreadable file stops with a usage error; two answers that differ stop with
    // PasswordRequired. An empty answer is no password.
    std::optional<std::string> get(const Context& ctx, Ask ask, Stop& stop) const {
        if (!file.empty()) {
            auto p = read_password_file(file);
            if (!p) {
                std::cerr << "kestravon: cannot read password file " << shown(file) << "\n";
                stop.status = kUsageStatus;
            }
            return p;
        }
        if (const char* v = std::getenv(env)) return std::string(v);
        if (ask == Ask::Never) return std::nullopt;
        auto p = prompt_password("Password: ");
        if (!p || p->empty()) return std::nullopt;
        if (ask == Ask::Twice) {
            auto again = prompt_password("Password again: ");
            if (!again || *again != *p) {
                stop.status = report_refusal(ctx, k::ErrorKind::PasswordRequired, "the passwords typed differ");
                return std::nullopt;
            }
        }
        return p;
    }
};

// Whether reading `archive` takes a password: its names are encrypted, or a member is.
bool needs_password(const std::string& archive) {
    auto r = k::list(archive);
    if (!r) return r.error().kind() == k::ErrorKind::PasswordRequired;
    for (const auto& e : *r)
        if (e.encrypted) return true;
    return false;
}

// The password that reads `archive`: from the file or the environment, else, on a terminal,
// asked for when the archive needs one.
std::optional<std::string> reading_password(const Context& ctx, const PasswordSource& src, const std::string& archive,
                                            Stop& stop) {
    if (src.given() || !isatty(STDIN_FILENO) || archive == "-" || !needs_password(archive))
        return src.get(ctx, Ask::Never, stop);
    return src.get(ctx, Ask::Once, stop);
}

std::optional<k::Format> format_from_extension(const std::string& ext) {
    for (int i = 0; i <= static_cast<int>(k::Format::Lock); ++i) {
        auto f = static_cast<k::Format>(i);
        if (ext == k::extension(f)) return f;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_size(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0) return std::nullopt;
    std::uint64_t n;
    try {
        n = std::stoull(s.substr(0, i));
    } catch (...) {
        return std::nullopt;
    }
    std::string suffix = s.substr(i);
    for (auto& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::uint64_t mul = 1;
    if (suffix.empty() || suffix == "B") mul = 1;
    else if (suffix == "K") mul = 1024ull;
    else if (suffix == "M") mul = 1024ull * 1024;
    else if (suffix == "G") mul = 1024ull * 1024 * 1024;
    else if (suffix == "KB") mul = 1000ull;
    else if (suffix == "MB") mul = 1000ull * 1000;
    else if (suffix == "GB") mul = 1000ull * 1000 * 1000;
    else return std::nullopt;
    if (n != 0 && mul > UINT64_MAX / n) return std::nullopt;
    return n * mul;
}

k::Preset parse_preset(const std::string& p) {
    if (p == "fast") return k::Preset::Fast;
    if (p == "best") return k::Preset::Best;
    return k::Preset::Normal;
}

std::string human_size(std::uint64_t n) { return k::format_size(n); }

// Everything the command line can set, for every subcommand.
struct Args {
    PasswordSource pw;
    PasswordSource source_pw;
    std::string archive, dest, output, file, format_text, preset_text = "normal", size_text, on_conflict = "rename";
    std::vector<std::string> inputs, only, exclude, files;
    std::string check_list;
    bool skip_junk = false, nested = false, encrypt = false, encrypt_names = false, remove_source = false;
    bool long_list = false, to_stdout = false;
    int level = -1;  // -1: the preset's
    std::string preview_out, preview_max_decoded;
    double preview_max_seconds = 10;
    std::uint32_t nested_budget = 1000;
    // What extract and unlock give back besides the data: everything unless turned off.
    bool flat = false, no_times = false, no_permissions = false, no_links = false;
    std::uint32_t threads = 0;  // one per core
    Args() { source_pw.env = "KESTRAVON_SOURCE_PASSWORD"; }
};

const std::string kExitStatusHelp =
    "Exit status: 0 success; 1 extract wrote everything selected but an --only selected nothing;\n"
    "2 usage error (the unknown word is named); 10 + kind on an operation error:\n"
    "  10 Io, 11 UnknownFormat, 12 CannotCreate, 13 PasswordRequired,\n"
    "  14 WrongPassword, 15 UnsafePath, 16 Damaged, 17 Other.\n";
const std::string kRestoreHelp =
    "Restored by default, where the archive records them: modification times of files and\n"
    "folders; permission bits (read, write, execute for owner, group and others, less the\n"
    "umask; never setuid, setgid or sticky, never an owner or group); symbolic links whose\n"
    "target is relative and stays inside the destination, and hard links to members written\n"
    "(a copy where the file system has none). Links are made after every other member; the\n"
    "others are skipped and counted. --flat restores nothing and skips every link.\n";
const std::string kPasswordsHelp =
    "Passwords come from --password-file FILE, the KESTRAVON_PASSWORD environment variable,\n"
    "or a prompt without echo on a terminal; never from the command line. On a terminal the\n"
    "command asks when the archive needs a password and none was given; a new password\n"
    "(create or convert with --encrypt, lock) is asked twice, and answers that differ stop it\n"
    "(status 13). Encryption without any password fails (status 13) and writes nothing.\n";
const std::string kProgressHelp =
    "On a terminal, work that takes longer than half a second shows a progress line on stderr\n"
    "(not with --json or --quiet). Ctrl-C, SIGTERM and SIGHUP cancel it (a second Ctrl-C as well):\n"
    "what was being written is removed, nothing existing is replaced, and the command fails with\n"
    "\"cancelled\" (status 17). A write past the file-size limit (ulimit -f) fails with Io (10).\n";
const std::string kNamesHelp =
    "Member names, paths and error texts on stdout and stderr show control characters and bytes\n"
    "that are not UTF-8 as \\xHH, C1 and bidirectional controls as \\uHHHH; --json keeps\n"
    "them exact (a text that is not UTF-8 goes out with U+FFFD in place of its bad bytes).\n";
const std::string kSourcePasswordHelp =
    "The source's password comes from --source-password-file FILE or the\n"
    "KESTRAVON_SOURCE_PASSWORD environment variable.\n";

int usage(const std::string& msg) {
    std::cerr << "kestravon: " << shown(msg) << "\n";
    std::cerr << "usage: kestravon [--json] SUBCOMMAND ... (see kestravon --help)\n";
    return kUsageStatus;
}

void add_password(CLI::App* sub, Args& a, const char* help = "read the password from the first line of FILE") {
    sub->add_option("--password-file", a.pw.file, help);
}

void add_threads(CLI::App* sub, Args& a) {
    sub->add_option("--threads", a.threads, "threads to work on (default 0: one per core; 1: a single one)")
        ->type_name("N");
}

void add_create_opts(CLI::App* sub, Args& a) {
    sub->add_option("--format", a.format_text, "output format (default: from the output's name)")
        ->type_name("FORMAT:{zip,7z,tar,tar.gz,tar.xz,tar.bz2,tar.zst,gz,xz,bz2,zst,klock}");
    auto* preset = sub->add_option("--preset", a.preset_text, "compression preset: fast (level 1), normal (6, the default), best (9)")
        ->check(CLI::IsMember({"fast", "normal", "best"}));
    sub->add_option("--level", a.level,
                    "compression level 0 (fastest) to 9 (smallest) instead of a preset, on each format's own\n"
                    "scale: zip 0 stores, 1-9 Deflate; gz/tar.gz and xz/tar.xz 0-9 as they are; bz2/tar.bz2\n"
                    "1-9 (0 is 1); zst/tar.zst 0-6 -> 1-6 (0 is 1), 7 -> 9, 8 -> 14, 9 -> 19; 7z and klock\n"
                    "LZMA2 presets 0-9; tar has none")
        ->check(CLI::Range(0, 9))
        ->option_text("N")
        ->excludes(preset);
    sub->add_flag("--encrypt", a.encrypt, "encrypt with a password (ZIP and 7z)");
    sub->add_flag("--encrypt-names", a.encrypt_names, "7z: also encrypt the member names (with --encrypt)");
    sub->add_flag("--skip-junk", a.skip_junk, "leave out clutter files such as .DS_Store");
    sub->add_flag("--no-links", a.no_links,
                  "leave symbolic links out instead of storing them as links (ZIP, 7z, TAR)");
    sub->add_flag("--flat", a.flat, "the library's defaults: links left out (as --no-links)");
    sub->add_option("--exclude", a.exclude,
                    "leave out what this name or pattern selects (* and ? within a folder, [...], ** across\n"
                    "folders; matched against the names in the archive; repeatable)")
        ->option_text("PATTERN");
    add_password(sub, a, "with --encrypt: read the password from the first line of FILE");
    add_threads(sub, a);
}

// ---- preview

CLI::App* define_preview(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("preview", "write the HTML preview page of an archive");
    sub->add_option("ARCHIVE", a.archive, "the archive to show")->required();
    sub->add_option("-o,--output", a.preview_out, "write the page to FILE instead of stdout");
    sub->add_option("--max-decoded", a.preview_max_decoded,
                    "TAR family: stop listing after decoding SIZE bytes (K, M, G suffixes; default 1000 times the "
                    "archive's size, at least 256M) and show the unavailable page");
    sub->add_option("--max-seconds", a.preview_max_seconds,
                    "TAR family: stop listing after this many seconds (default 10; 0: no limit)")
        ->check(CLI::Range(0.0, 86400.0));
    return sub;
}

int run_preview(const Context& ctx, const Args& a) {
    if (ctx.json) return usage("preview has no --json");
    k::PreviewBudget budget;
    if (!a.preview_max_decoded.empty()) {
        auto n = parse_size(a.preview_max_decoded);
        if (!n || *n == 0) return usage("--max-decoded takes a size above zero such as 500M");
        budget.decoded_bytes = *n;
    }
    budget.milliseconds = static_cast<std::uint32_t>(a.preview_max_seconds * 1000.0 + 0.5);
    std::string text = k::preview_page(a.archive, budget);
    if (a.preview_out.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        std::ofstream out(a.preview_out, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) {
            std::cerr << "kestravon: cannot write " << shown(a.preview_out) << "\n";
            return 10;
        }
    }
    return 0;
}

// ---- list

CLI::App* define_list(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("list", "list an archive's members");
    sub->add_option("ARCHIVE", a.archive, "the archive to list; - reads it from standard input")->required();
    sub->add_flag("-l,--long", a.long_list,
                  "one row per member: permission bits (ls style: d folder, l symbolic link, h hard link;\n"
                  "? where the archive states none), modification time (UTC, YYYY-MM-DD HH:MM:SS), size,\n"
                  "packed size, method, \"enc\" for an encrypted member, name and \" -> TARGET\" of a link;\n"
                  "- where the archive does not say");
    add_password(sub, a);
    add_threads(sub, a);
    return sub;
}

// "2024-05-01T12:34:56Z" (RFC 3339, UTC), with the fraction of a second where it is not zero
// (".5", ".123456789"); with `sep` ' ' and no fraction: "2024-05-01 12:34:56".
std::string utc_text(const k::FileTime& t, char sep, bool fraction) {
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    std::int64_t days = t.seconds / 86400, secs = t.seconds % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    std::int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld%c%02lld:%02lld:%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), sep, static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string out = buf;
    if (fraction) {
        if (t.nanoseconds != 0) {
            std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(t.nanoseconds));
            std::string frac = buf;
            while (frac.back() == '0') frac.pop_back();
            out += frac;
        }
        out += 'Z';
    }
    return out;
}

// "-rwxr-xr-x": the kind (d folder, l symbolic link, h hard link, - file) and the permission
// bits as ls shows them, setuid, setgid and sticky included; "?" for bits the archive does not state.
std::string mode_text(const k::Entry& e) {
    std::string out(10, '?');
    out[0] = e.is_dir ? 'd' : e.link == k::LinkKind::Symbolic ? 'l' : e.link == k::LinkKind::Hard ? 'h' : '-';
    if (!e.mode) return out;
    std::uint32_t m = *e.mode;
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) out[static_cast<std::size_t>(1 + i)] = (m >> (8 - i)) & 1 ? rwx[i] : '-';
    auto special = [&](std::size_t at, std::uint32_t bit, char set, char set_no_x) {
        if (m & bit) out[at] = out[at] == 'x' ? set : set_no_x;
    };
    special(3, 04000, 's', 'S');
    special(6, 02000, 's', 'S');
    special(9, 01000, 't', 'T');
    return out;
}

// The fields of an entry beyond the first five, as JSON members (",\"mtime\":...") in a fixed
// order; a field the archive does not state is left out.
std::string extra_fields(const k::Entry& e) {
    std::string out;
    if (e.mtime) out += ",\"mtime\":" + dump(utc_text(*e.mtime, 'T', true));
    if (e.mode) out += ",\"mode\":" + std::to_string(*e.mode);
    if (e.packed_size) out += ",\"packed_size\":" + std::to_string(*e.packed_size);
    if (e.method) out += ",\"method\":" + dump(*e.method);
    if (e.link != k::LinkKind::None) out += std::string(",\"link\":") + (e.link == k::LinkKind::Symbolic ? "\"symbolic\"" : "\"hard\"");
    if (e.link_target) out += ",\"link_target\":" + dump(*e.link_target);
    return out;
}

// Output held back until it is known to be whole: in memory up to a few MiB, beyond that in
// an unnamed temporary file, so that listing a huge archive takes no memory per member and a
// listing that fails or starts over leaves nothing on standard output.
class HeldOutput {
public:
    ~HeldOutput() {
        if (spill_) std::fclose(spill_);
    }
    void add(const std::string& text) {
        buf_ += text;
        if (buf_.size() >= kHold) flush_to_spill();
    }
    void clear() {
        buf_.clear();
        if (spill_) {
            std::fclose(spill_);
            spill_ = nullptr;
        }
    }
    // Writes everything to standard output; false when the temporary file failed.
    bool emit() {
        std::fflush(stdout);
        if (spill_) {
            flush_to_spill();
            if (failed_ || std::fflush(spill_) != 0) return false;
            std::rewind(spill_);
            char chunk[1 << 16];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, spill_)) > 0) std::fwrite(chunk, 1, n, stdout);
        }
        std::fwrite(buf_.data(), 1, buf_.size(), stdout);
        std::fflush(stdout);
        return true;
    }

private:
    static constexpr std::size_t kHold = 4u << 20;
    void flush_to_spill() {
        if (!spill_ && !failed_) spill_ = std::tmpfile();
        if (!spill_) {
            failed_ = true;  // kept in memory instead
            return;
        }
        if (std::fwrite(buf_.data(), 1, buf_.size(), spill_) != buf_.size()) failed_ = true;
        buf_.clear();
    }
    std::string buf_;
    std::FILE* spill_ = nullptr;
    bool failed_ = false;
};

// Formats each entry as it is listed, as JSON or as a line of text.
class ListPrinter final : public k::EntrySink {
public:
    ListPrinter(bool json, bool long_list) : json_(json), long_list_(long_list) { restart(); }
    void entry(k::Entry&& e) override {
        if (json_) {
            std::string out = count_ ? "," : "";
            std::string first = dump({{"name", e.name}, {"size", e.size}, {"is_dir", e.is_dir},
                                      {"encrypted", e.encrypted}, {"legacy_name", e.legacy_name}});
            first.pop_back();  // its closing brace: the extra fields follow the first five
            out += first + extra_fields(e) + '}';
            out_.add(out);
        } else {
            if (!e.is_dir) total_ = total_ + e.size < total_ ? UINT64_MAX : total_ + e.size;
            if (long_list_) {
                out_.add(long_line(e));
            } else {
                short_line(e, line_);
                out_.add(line_);
            }
        }
        ++count_;
    }
    void restart() override {
        out_.clear();
        count_ = total_ = 0;
        if (json_) out_.add("[");
    }
    bool emit() {
        if (json_) out_.add("]\n");
        else out_.add(std::to_string(count_) + " members, " + human_size(total_) + "\n");
        return out_.emit();
    }

private:
    // "          1234  file  name": the size right-aligned in 14 columns, the kind in 4.
    static void short_line(const k::Entry& e, std::string& line) {
        line.clear();
        char digits[20];
        int n = 0;
        std::uint64_t v = e.size;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (n < 14) line.append(static_cast<std::size_t>(14 - n), ' ');
        while (n > 0) line += digits[--n];
        line += e.is_dir ? "  dir   " : (e.encrypted ? "  enc   " : "  file  ");
        append_shown(line, e.name);
        line += '\n';
    }
    static std::string long_line(const k::Entry& e) {
        char nums[64];
        std::string when = e.mtime ? utc_text(*e.mtime, ' ', false) : std::string("-");
        std::string packed = e.packed_size ? std::to_string(*e.packed_size) : std::string("-");
        std::string line = mode_text(e) + "  " + when;
        std::snprintf(nums, sizeof nums, "  %14llu  %14s  ", static_cast<unsigned long long>(e.size), packed.c_str());
        line += nums;
        std::string method = e.method ? shown(*e.method) : std::string("-");
        if (method.size() < 12) method.resize(12, ' ');
        line += method + "  " + (e.encrypted ? "enc" : "-  ") + "  " + shown(e.name);
        if (e.link_target) line += (e.link == k::LinkKind::Hard ? " link to " : " -> ") + shown(*e.link_target);
        return line + "\n";
    }
    bool json_, long_list_;
    std::string line_;  // reused for every short line
    HeldOutput out_;
    std::uint64_t count_ = 0, total_ = 0;
};

// "-" as the archive on a terminal: nobody types an archive, so it is refused rather than waited for.
std::optional<int> refuse_terminal_input(const std::string& archive) {
    if (archive == "-" && isatty(STDIN_FILENO)) return usage("standard input is a terminal: not reading archive data from it");
    return std::nullopt;
}

int run_list(const Context& ctx, const Args& a) {
    if (auto status = refuse_terminal_input(a.archive)) return *status;
    Stop stop;
    auto password = a.pw.get(ctx, Ask::Never, stop);
    if (stop.status) return stop.status;
    ListPrinter printer(ctx.json, a.long_list);
    const bool from_stdin = a.archive == "-";
    auto list = [&]() -> k::Result<void> {
        if (!from_stdin) return k::list_into(a.archive, password, printer, a.threads);
        auto entries = k::list_stdin(password, {});
        if (!entries) return tl::unexpected(std::move(entries.error()));
        for (auto& e : *entries) printer.entry(std::move(e));
        return {};
    };
    auto r = list();
    // Encrypted names: on a terminal, ask and list again.
    if (!r && !from_stdin && r.error().kind() == k::ErrorKind::PasswordRequired && !a.pw.given() &&
        isatty(STDIN_FILENO)) {
        password = a.pw.get(ctx, Ask::Once, stop);
        if (stop.status) return stop.status;
        if (password) {
            printer.restart();
            r = list();
        }
    }
    if (!r) return report_error(ctx, r.error());
    if (!printer.emit()) return report_error(ctx, k::Error::io(k::IoError::os(errno)));
    return 0;
}

// ---- extract

// What extract and unlock give back of each member besides its data.
void add_restore_opts(CLI::App* sub, Args& a) {
    sub->add_flag("--flat", a.flat, "give back the data alone: no times, no permission bits, links skipped");
    sub->add_flag("--no-times", a.no_times, "leave every file and folder dated now");
    sub->add_flag("--no-permissions", a.no_permissions, "leave every file and folder with the usual bits");
    sub->add_flag("--no-links", a.no_links, "skip the links");
}

// The restore options of extract and unlock: all, less those turned off.
void set_restore(k::ExtractOptions& opts, const Args& a) {
    opts.restore_times = !a.flat && !a.no_times;
    opts.restore_permissions = !a.flat && !a.no_permissions;
    opts.restore_links = !a.flat && !a.no_links;
}

CLI::App* define_extract(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("extract", "extract an archive into a folder");
    sub->add_option("ARCHIVE", a.archive, "the archive to extract; - reads it from standard input")->required();
    sub->add_option("DEST", a.dest, "the folder to extract into (created when missing; not with --to-stdout)");
    sub->add_flag("-O,--to-stdout", a.to_stdout,
                  "write the data of the selected file members to standard output, one after another in\n"
                  "archive order, instead of files (nothing is written to disk; no --json)");
    sub->add_option("--only", a.only,
                    "extract only this member or folder, or what this pattern selects: * and ? within a\n"
                    "folder, [...], ** across folders (repeatable); one that selects nothing is reported\n"
                    "and makes the status 1 once the rest is extracted");
    sub->add_option("--exclude", a.exclude, "skip the members this name or pattern selects (repeatable)")
        ->option_text("PATTERN");
    sub->add_flag("--skip-junk", a.skip_junk, "skip clutter files such as .DS_Store");
    sub->add_flag("--nested", a.nested, "also extract archives found inside");
    sub->add_option("--nested-budget", a.nested_budget,
                    "with --nested, expand no more once the archives inside have written RATIO times the "
                    "archive's size (an archive under 1 MiB counts as 1 MiB); those left stay files; 0: no bound")
        ->default_val(1000)
        ->type_name("RATIO");
    sub->add_option("--on-conflict", a.on_conflict, "if a file is there: rename (write \"name (2).ext\"; the default), overwrite, or skip")
        ->check(CLI::IsMember({"rename", "overwrite", "skip"}));
    add_restore_opts(sub, a);
    add_password(sub, a);
    add_threads(sub, a);
    return sub;
}

int run_extract(const Context& ctx, const Args& a) {
    if (a.to_stdout && !a.dest.empty()) return usage("extract --to-stdout takes no DEST");
    if (!a.to_stdout && a.dest.empty()) return usage("extract needs a DEST folder (or --to-stdout)");
    if (a.to_stdout && ctx.json) return usage("extract --to-stdout writes data to stdout: no --json");
    if (auto status = refuse_terminal_input(a.archive)) return *status;
    Stop stop;
    k::ExtractOptions opts;
    opts.password = reading_password(ctx, a.pw, a.archive, stop);
    if (stop.status) return stop.status;
    if (!a.only.empty()) opts.only = a.only;
    if (!a.exclude.empty()) opts.exclude = a.exclude;
    opts.skip_junk = a.skip_junk;
    opts.nested = a.nested;
    opts.nested_budget = a.nested_budget;
    opts.threads = a.threads;
    opts.on_conflict = a.on_conflict == "overwrite" ? k::ConflictPolicy::Overwrite
                       : a.on_conflict == "skip"    ? k::ConflictPolicy::Skip
                                                    : k::ConflictPolicy::Rename;
    set_restore(opts, a);
    if (a.to_stdout) {
        std::fflush(stdout);
        opts.data_fd = STDOUT_FILENO;
    }
    reading_stdin = a.archive == "-";
    ProgressLine line(ctx);
    opts.progress = line.observer();
    auto r = a.archive == "-" ? k::extract_stdin(a.dest, opts) : k::extract(a.archive, a.dest, opts);
    line.clear();
    if (!r) return report_error(ctx, r.error());
    // Entries of --only that selected no member, as tar and unzip report them.
    json unmatched = json::array();
    for (std::size_t i = 0; i < a.only.size(); ++i) {
        if (i < r->only_matches.size() && r->only_matches[i] > 0) continue;
        std::cerr << "kestravon: " << shown(a.only[i]) << ": not found in the archive\n";
        unmatched.push_back(a.only[i]);
    }
    if (a.to_stdout) {
        // Standard output holds the data alone.
    } else if (ctx.json) {
        // The same document as one built whole, written a file at a time.
        std::string out = "{\"files\":[";
        for (std::size_t i = 0; i < r->files.size(); ++i) {
            if (i) out += ',';
            out += dump(r->files[i].string());
            if (out.size() >= 1 << 16) {
                std::cout << out;
                out.clear();
            }
        }
        out += "],\"legacy_names\":" + std::to_string(r->legacy_names) +
               ",\"skipped_junk\":" + std::to_string(r->skipped_junk) +
               ",\"skipped_links\":" + std::to_string(r->skipped_links);
        if (!unmatched.empty()) out += ",\"unmatched\":" + dump(unmatched);
        std::cout << out << "}\n";
    } else {
        for (auto& f : r->files) std::cout << shown(f.string()) << "\n";
        std::cout << r->files.size() << " files written";
        if (r->skipped_junk) std::cout << ", " << r->skipped_junk << " junk skipped";
        if (r->skipped_links) std::cout << ", " << r->skipped_links << " links skipped";
        if (r->legacy_names) std::cout << ", " << r->legacy_names << " legacy names decoded";
        std::cout << "\n";
    }
    return unmatched.empty() ? 0 : kUnmatchedStatus;
}

// ---- create and convert

CLI::App* define_create(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("create", "create an archive from files and folders");
    sub->add_option("OUTPUT", a.output,
                    "the archive to write; it must not exist yet; - writes it to standard output (TAR family\n"
                    "and single streams, with --format)")
        ->required();
    sub->add_option("INPUT", a.inputs, "files and folders to put in it")->required();
    add_create_opts(sub, a);
    return sub;
}

CLI::App* define_convert(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("convert", "rewrite an archive in another format");
    sub->add_option("SOURCE", a.archive, "the archive to read")->required();
    sub->add_option("DEST", a.output,
                    "the archive to write; it must not exist yet; - writes it to standard output (TAR family\n"
                    "and single streams, with --format)")
        ->required();
    add_create_opts(sub, a);
    sub->add_option("--source-password-file", a.source_pw.file, "read the source's password from FILE");
    return sub;
}

// An output that is already there is refused before any work, with the error the final
// no-replace move would give; that move stays the guarantee against one that appears meanwhile.
std::optional<int> refuse_existing(const Context& ctx, const std::string& output) {
    struct stat st {};
    if (lstat(output.c_str(), &st) != 0) return std::nullopt;
    return report_error(ctx, k::Error::io(k::IoError::os(EEXIST)));
}

// The options that create and convert share: the format (from --format or the output's
// name), the preset and the password. Encryption never fails open: asked for without a
// password, it stops with PasswordRequired before anything is written; a password file or
// name encryption without --encrypt is a usage error. Gives the status to stop with.
std::optional<int> create_options(const Context& ctx, const Args& a, k::CreateOptions& opts) {
    std::optional<k::Format> fmt;
    bool to_stdout = a.output == "-";
    if (to_stdout && a.format_text.empty()) return usage("an output of - (standard output) needs --format");
    if (!a.format_text.empty()) {
        fmt = format_from_extension(a.format_text);
        if (!fmt) return usage("unknown format " + a.format_text);
        std::string ext = k::extension(*fmt);
        bool streams = ext == "tar" || ext.rfind("tar.", 0) == 0 || ext == "gz" || ext == "xz" || ext == "bz2" || ext == "zst";
        if (to_stdout && !streams)
            return usage(ext + " cannot be written to standard output (it is written by seeking back); "
                         "use a TAR format or a single stream, or name a file");
        if (to_stdout && ctx.json) return usage("an output of - writes the archive to standard output: no --json");
        if (to_stdout && isatty(STDOUT_FILENO)) return usage("standard output is a terminal: not writing archive data to it");
        if (to_stdout) opts.output_fd = STDOUT_FILENO;
    } else {
        fmt = k::from_name(k::Path(a.output).filename().string());
        if (!fmt) return usage("cannot tell the format from " + a.output + "; use --format");
    }
    opts.format = *fmt;
    opts.preset = parse_preset(a.preset_text);
    if (a.level >= 0) opts.level = a.level;
    opts.skip_junk = a.skip_junk;
    opts.store_links = !a.no_links && !a.flat;
    opts.threads = a.threads;
    if (!a.exclude.empty()) opts.exclude = a.exclude;
    opts.encrypt_names = a.encrypt_names;
    bool locked = opts.format == k::Format::Lock;
    if (a.encrypt_names && !a.encrypt) return usage("--encrypt-names needs --encrypt");
    if (!a.pw.file.empty() && !a.encrypt && !locked) return usage("--password-file needs --encrypt");
    if (!to_stdout)
        if (auto status = refuse_existing(ctx, a.output)) return status;
    if (a.encrypt || locked) {
        Stop stop;
        opts.password = a.pw.get(ctx, Ask::Twice, stop);
        if (stop.status) return stop.status;
        if (!opts.password) return report_error(ctx, k::Error::password_required());
    }
    return std::nullopt;
}

int run_create(const Context& ctx, const Args& a) {
    k::CreateOptions opts;
    if (auto status = create_options(ctx, a, opts)) return *status;
    ProgressLine line(ctx);
    std::vector<k::Path> in(a.inputs.begin(), a.inputs.end());
    opts.progress = line.observer();
    auto r = k::create(in, a.output, opts);
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) std::cout << dump({{"output", a.output}}) << "\n";
    return 0;
}

int run_convert(const Context& ctx, const Args& a) {
    k::CreateOptions opts;
    if (auto status = create_options(ctx, a, opts)) return *status;
    ProgressLine line(ctx);
    Stop stop;
    auto spw = reading_password(ctx, a.source_pw, a.archive, stop);
    if (stop.status) return stop.status;
    opts.progress = line.observer();
    auto r = k::convert(a.archive, a.output, spw, opts);
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) std::cout << dump({{"output", a.output}}) << "\n";
    return 0;
}

// ---- split and join

CLI::App* define_split(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("split", "cut a file into numbered parts");
    sub->add_option("FILE", a.file, "the file to cut; parts FILE.001, FILE.002, ... go beside it")->required();
    sub->add_option("SIZE", a.size_text, "part size: bytes, or with K, M, G (1024) or KB, MB, GB (1000)")->required();
    return sub;
}

int run_split(const Context& ctx, const Args& a) {
    auto size = parse_size(a.size_text);
    if (!size) return usage("bad size " + a.size_text);
    ProgressLine line(ctx);
    auto r = k::split(a.file, *size, line.observer());
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) {
        json arr = json::array();
        for (auto& p : *r) arr.push_back(p.string());
        std::cout << dump(arr) << "\n";
    } else {
        for (auto& p : *r) std::cout << shown(p.string()) << "\n";
    }
    return 0;
}

CLI::App* define_join(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("join", "join numbered parts into one file");
    sub->add_option("PART", a.file, "any part of the series (NAME.001, NAME.002, ...)")->required();
    sub->add_option("DEST", a.output, "the file to write (an existing one is replaced once complete)")->required();
    return sub;
}

int run_join(const Context& ctx, const Args& a) {
    ProgressLine line(ctx);
    auto r = k::join(a.file, a.output, line.observer());
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) std::cout << dump({{"output", a.output}}) << "\n";
    return 0;
}

// ---- lock and unlock

CLI::App* define_lock(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("lock", "lock a file or folder into an encrypted .klock file");
    sub->add_option("SOURCE", a.file, "the file or folder to lock; SOURCE.klock is written beside it")->required();
    sub->add_flag("--remove-source", a.remove_source,
                  "remove the source once the lock file is verified: what the lock file holds, and the\n"
                  "folder once empty; what stays (named pipes, devices, ...) is named on stderr");
    sub->add_flag("--no-links", a.no_links, "leave symbolic links out instead of storing them as links");
    add_password(sub, a);
    add_threads(sub, a);
    return sub;
}

int run_lock(const Context& ctx, const Args& a) {
    Stop stop;
    auto password = a.pw.get(ctx, Ask::Twice, stop);
    if (stop.status) return stop.status;
    ProgressLine line(ctx);
    k::CreateOptions store;
    store.store_links = !a.no_links;
    store.threads = a.threads;
    auto r = k::lock_with_report(a.file, password.value_or(""), a.remove_source, line.observer(), store);
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (!r->stayed.empty()) {
        // What the lock file does not hold stays where it was, and is named.
        constexpr std::size_t kNamed = 10;
        std::string text = std::to_string(r->stayed.size()) +
                           (r->stayed.size() == 1 ? " entry" : " entries") + " not in the lock file stayed in place: ";
        for (std::size_t i = 0; i < r->stayed.size() && i < kNamed; ++i) text += (i ? ", " : "") + r->stayed[i].string();
        if (r->stayed.size() > kNamed) text += ", and " + std::to_string(r->stayed.size() - kNamed) + " more";
        std::cerr << "kestravon: " << shown(text) << "\n";
    }
    if (ctx.json) {
        json stayed = json::array();
        for (const auto& p : r->stayed) stayed.push_back(p.string());
        json out = {{"output", r->output.string()}};
        if (!r->stayed.empty()) out["stayed"] = stayed;
        std::cout << dump(out) << "\n";
    } else {
        std::cout << shown(r->output.string()) << "\n";
    }
    return 0;
}

CLI::App* define_unlock(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("unlock", "restore a .klock file beside itself");
    sub->add_option("LOCKFILE", a.file, "the .klock file to restore")->required();
    sub->add_flag("--remove-source", a.remove_source, "remove the lock file once restored");
    add_restore_opts(sub, a);
    add_password(sub, a);
    add_threads(sub, a);
    return sub;
}

int run_unlock(const Context& ctx, const Args& a) {
    Stop stop;
    auto password = a.pw.get(ctx, Ask::Once, stop);
    if (stop.status) return stop.status;
    ProgressLine line(ctx);
    k::ExtractOptions restore;
    set_restore(restore, a);
    restore.threads = a.threads;
    auto r = k::unlock(a.file, password.value_or(""), a.remove_source, line.observer(), restore);
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) {
        json arr = json::array();
        for (auto& q : *r) arr.push_back(q.string());
        std::cout << dump(arr) << "\n";
    } else {
        for (auto& q : *r) std::cout << shown(q.string()) << "\n";
    }
    return 0;
}

// ---- test, sha256, estimate, detect

CLI::App* define_test(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("test", "check that an archive extracts completely");
    sub->add_option("ARCHIVE", a.archive, "the archive to check; - reads it from standard input")->required();
    add_password(sub, a);
    add_threads(sub, a);
    return sub;
}

int run_test(const Context& ctx, const Args& a) {
    if (auto status = refuse_terminal_input(a.archive)) return *status;
    Stop stop;
    auto password = reading_password(ctx, a.pw, a.archive, stop);
    if (stop.status) return stop.status;
    reading_stdin = a.archive == "-";
    ProgressLine line(ctx);
    auto r = a.archive == "-" ? k::test_stdin(password, line.observer(), a.threads)
                              : k::test_archive(a.archive, password, line.observer(), a.threads);
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) std::cout << dump({{"files", *r}}) << "\n";
    else std::cout << "OK: " << *r << " files\n";
    return 0;
}

CLI::App* define_sha256(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("sha256", "print the SHA-256 checksums of files, or check a list of them");
    sub->add_option("FILE", a.files, "the files to checksum; - is standard input");
    sub->add_option("-c,--check", a.check_list,
                    "check the files named in LIST (lines \"HEX  NAME\" as sha256 writes them, - is standard\n"
                    "input): NAME: OK or NAME: FAILED each; status 16 when one differs, 10 when one cannot be read")
        ->option_text("LIST");
    return sub;
}

// The checksum tools' list layout: "HEX  NAME", where a name holding a backslash, a line end
// or anything a terminal would act on is written escaped ("\\", "\n", "\r", "\xHH",
// "\uHHHH") and the line starts with a backslash.
std::string checksum_line(const std::string& hex, const std::string& name) {
    std::string escaped;
    for (char c : name) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else if (c == '\r') escaped += "\\r";
        else escaped += c;
    }
    escaped = shown(escaped);
    bool marked = escaped != name;
    return (marked ? "\\" : "") + hex + "  " + escaped;
}

// The name of a list line written with escapes, as it was: the reverse of checksum_line.
std::optional<std::string> unescape_name(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        char c = text[i];
        if (c == '\\') out += '\\';
        else if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 'x' || c == 'u') {
            std::size_t digits = c == 'x' ? 2 : 4;
            unsigned long v = 0;
            for (std::size_t k = 1; k <= digits; ++k) {
                if (i + k >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + k]))) return std::nullopt;
                char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + k])));
                v = v * 16 + static_cast<unsigned long>(d <= '9' ? d - '0' : d - 'a' + 10);
            }
            i += digits;
            if (c == 'x') {
                out += static_cast<char>(v);
            } else if (v < 0x800) {  // C1 controls and the bidirectional controls
                out += static_cast<char>(0xC0 | (v >> 6));
                out += static_cast<char>(0x80 | (v & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (v >> 12));
                out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (v & 0x3F));
            }
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string stdin_path(const std::string& name) { return name == "-" ? "/dev/stdin" : name; }

int run_sha256_check(const Context& ctx, const Args& a) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (a.check_list != "-") {
        file.open(a.check_list, std::ios::binary);
        if (!file) return report_error(ctx, k::Error::io(k::IoError::os(errno ? errno : ENOENT)));
        in = &file;
    }
    std::uint64_t ok = 0, bad_lines = 0;
    json failed = json::array(), unreadable = json::array();
    int status = 0;
    for (std::string line; std::getline(*in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        bool escaped = line[0] == '\\';
        std::string rest = escaped ? line.substr(1) : line;
        // 64 hex digits, a space, then " " (text) or "*" (binary), then the name.
        bool well_formed = rest.size() > 66 && (rest[65] == ' ' || rest[65] == '*') && rest[64] == ' ';
        for (std::size_t i = 0; well_formed && i < 64; ++i) well_formed = std::isxdigit(static_cast<unsigned char>(rest[i]));
        std::optional<std::string> name;
        if (well_formed) name = escaped ? unescape_name(rest.substr(66)) : rest.substr(66);
        if (!name) {
            ++bad_lines;
            continue;
        }
        std::string want = rest.substr(0, 64);
        for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ProgressLine progress(ctx);
        auto r = k::sha256(stdin_path(*name), progress.observer());
        progress.clear();
        if (!r) {
            if (!ctx.json) std::cout << shown(*name) << ": FAILED open or read\n";
            std::cerr << "kestravon: " << shown(*name) << ": " << shown(r.error().display()) << "\n";
            unreadable.push_back(*name);
            if (status == 0) status = 10;
        } else if (*r != want) {
            if (!ctx.json) std::cout << shown(*name) << ": FAILED\n";
            failed.push_back(*name);
            status = 10 + static_cast<int>(k::ErrorKind::Damaged);
        } else {
            if (!ctx.json) std::cout << shown(*name) << ": OK\n";
            ++ok;
        }
    }
    if (bad_lines) std::cerr << "kestravon: " << bad_lines << " line" << (bad_lines == 1 ? " is" : "s are") << " improperly formatted\n";
    if (!failed.empty())
        std::cerr << "kestravon: " << failed.size() << " computed checksum" << (failed.size() == 1 ? "" : "s")
                  << " did NOT match\n";
    if (ok == 0 && failed.empty() && unreadable.empty()) {
        std::cerr << "kestravon: no properly formatted checksum lines found\n";
        status = 10 + static_cast<int>(k::ErrorKind::Damaged);
    }
    if (ctx.json) std::cout << dump({{"ok", ok}, {"failed", failed}, {"unreadable", unreadable}}) << "\n";
    return status;
}

int run_sha256(const Context& ctx, const Args& a) {
    if (!a.check_list.empty()) {
        if (!a.files.empty()) return usage("sha256 --check takes no FILE");
        return run_sha256_check(ctx, a);
    }
    if (a.files.empty()) return usage("sha256 needs a FILE or --check LIST");
    if (a.files.size() == 1) {
        const std::string& name = a.files[0];
        ProgressLine line(ctx);
        auto r = k::sha256(stdin_path(name), line.observer());
        line.clear();
        if (!r) return report_error(ctx, r.error());
        if (ctx.json) std::cout << dump({{"sha256", *r}}) << "\n";
        else std::cout << checksum_line(*r, name) << "\n";
        return 0;
    }
    // Several files: one line each; a file that cannot be read is reported and the rest go on.
    json arr = json::array();
    int status = 0;
    for (const auto& name : a.files) {
        ProgressLine line(ctx);
        auto r = k::sha256(stdin_path(name), line.observer());
        line.clear();
        if (!r) {
            std::cerr << "kestravon: " << shown(name) << ": " << shown(r.error().display()) << "\n";
            if (ctx.json) arr.push_back({{"file", name}, {"error", {{"kind", k::kind_name(r.error().kind())}, {"message", r.error().display()}}}});
            if (status == 0) status = 10 + static_cast<int>(r.error().kind());
            continue;
        }
        if (ctx.json) arr.push_back({{"file", name}, {"sha256", *r}});
        else std::cout << checksum_line(*r, name) << std::endl;
    }
    if (ctx.json) std::cout << dump(arr) << "\n";
    return status;
}

CLI::App* define_estimate(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("estimate", "estimate the compressed size ratio of a kind of file");
    sub->add_option("EXTENSION", a.file, "a file extension such as jpg or txt")->required();
    sub->add_option("--preset", a.preset_text, "compression preset (default normal)")
        ->check(CLI::IsMember({"fast", "normal", "best"}));
    return sub;
}

int run_estimate(const Context& ctx, const Args& a) {
    double ratio = k::estimate_ratio(a.file, parse_preset(a.preset_text));
    if (ctx.json) std::cout << dump({{"ratio", ratio}}) << "\n";
    else std::cout << ratio << "\n";
    return 0;
}

CLI::App* define_detect(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("detect", "print an archive's format");
    sub->add_option("FILE", a.file, "the file to recognise")->required();
    return sub;
}

int run_detect(const Context& ctx, const Args& a) {
    auto r = k::detect(a.file);
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) std::cout << dump({{"format", k::extension(*r)}}) << "\n";
    else std::cout << k::extension(*r) << "\n";
    return 0;
}

// ---- the command

using Runner = int (*)(const Context&, const Args&);

struct Subcommand {
    CLI::App* (*define)(CLI::App&, Args&);
    Runner run;
    bool shows_progress;
    bool shows_names;  // prints member names
};

// In the order --help lists them.
constexpr Subcommand kSubcommands[] = {
    {define_preview, run_preview, false, false}, {define_list, run_list, false, true},
    {define_extract, run_extract, true, true},   {define_create, run_create, true, false},
    {define_convert, run_convert, true, false},  {define_split, run_split, true, false},
    {define_join, run_join, true, false},        {define_lock, run_lock, true, false},
    {define_unlock, run_unlock, true, true},     {define_test, run_test, true, false},
    {define_sha256, run_sha256, true, false},    {define_estimate, run_estimate, false, false},
    {define_detect, run_detect, false, false},
};

// The usage line after an error, pointing at the help of the subcommand when there is one.
int usage_of(const CLI::App* sub, const std::string& msg) {
    std::string name = sub ? sub->get_name() + " " : std::string();
    std::cerr << "kestravon: " << shown(msg) << "\n";
    std::cerr << "usage: kestravon [--json] " << (sub ? name : std::string("SUBCOMMAND ")) << "... (see kestravon "
              << name << "--help)\n";
    return kUsageStatus;
}

// The name of an option word: "--name" of "--name=value", "-o" of "-oFILE"; never the value.
std::string option_name(const std::string& word) {
    if (word.rfind("--", 0) == 0) return word.substr(0, word.find('='));
    return word.substr(0, 2);
}

// Finds the first word that no subcommand or option of the command line knows, before CLI11
// parses it, so that the error can name it: an unknown subcommand by its word, an unknown
// option by its name alone (its value may be a password typed where it does not belong).
// Words after "--" and the values of known options are not looked at.
std::optional<int> refuse_unknown_words(CLI::App& app, int argc, char** argv) {
    CLI::App* sub = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        if (word.size() > 1 && word[0] == '-') {
            std::string name = option_name(word);
            const CLI::Option* opt = sub ? sub->get_option_no_throw(name) : nullptr;
            if (!opt) opt = app.get_option_no_throw(name);
            if (!opt && (name == "-h" || name == "--help")) continue;
            if (!opt) return usage_of(sub, "unknown option " + name);
            bool attached = word.find('=') != std::string::npos || (word[1] != '-' && word.size() > 2);
            if (opt->get_items_expected_min() > 0 && !attached) ++i;  // its value
            continue;
        }
        if (sub) continue;  // a positional argument; CLI11 counts them
        for (CLI::App* s : app.get_subcommands({}))
            if (s->get_name() == word) sub = s;
        if (!sub) return usage_of(nullptr, "unknown subcommand " + word);
    }
    return std::nullopt;
}

// The usage error for what CLI11 refused, or nothing for help and version, which CLI11 prints.
int parse_failure(CLI::App& app, const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::CallForHelp*>(&e) || dynamic_cast<const CLI::CallForAllHelp*>(&e) ||
        dynamic_cast<const CLI::CallForVersion*>(&e))
        return app.exit(e);
    const CLI::App* sub = nullptr;
    for (const CLI::App* s : app.get_subcommands({}))
        if (s->parsed()) sub = s;
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // The unexpected words are not repeated: one of them may be a password typed on the
        // command line, which is never echoed.
        return usage_of(sub, "unexpected arguments; passwords come from --password-file or KESTRAVON_PASSWORD");
    }
    if (dynamic_cast<const CLI::ValidationError*>(&e) || dynamic_cast<const CLI::ConversionError*>(&e)) {
        // "--preset: bogus not in {...}": the option is named, its value is not repeated.
        std::string text = e.what();
        std::string name = text.substr(0, text.find(':'));
        if (name.rfind("-", 0) == 0) return usage_of(sub, "invalid value for " + name);
        return usage_of(sub, "invalid value");
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        std::string text = e.what();
        std::string name = text.substr(0, text.find(':'));
        if (name.rfind("-", 0) == 0) return usage_of(sub, name + " needs a value");
    }
    if (!sub && dynamic_cast<const CLI::RequiredError*>(&e)) return usage_of(nullptr, "a subcommand is required");
    return usage_of(sub, e.what());
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit (ulimit -f) fails with EFBIG, so the operation reports
    // Io and removes what it was writing, instead of the process ending with it left behind.
    signal(SIGXFSZ, SIG_IGN);
    // Without TZ, every localtime() call (a RAR library makes one per header) looks at the
    // system's zone file again; naming that same file reads it once. Times are unchanged.
    if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
    Context ctx;
    Args args;
    CLI::App app{"kestravon: list, extract, create and transform archives"};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "kestravon 0.1.0");
    app.add_flag("--json", ctx.json, "print one JSON document on stdout (no progress line)");
    app.add_flag("-q,--quiet", ctx.quiet, "no progress line on stderr");
    app.footer(kExitStatusHelp + kPasswordsHelp + kProgressHelp + kNamesHelp +
               "Global options (--json, --quiet) may also follow the subcommand.\n"
               "Run kestravon SUBCOMMAND --help for a subcommand's arguments and options.");

    std::vector<std::pair<CLI::App*, Runner>> runners;
    for (const auto& s : kSubcommands) {
        CLI::App* sub = s.define(app, args);
        bool takes_password = sub->get_option_no_throw("--password-file") != nullptr;
        sub->footer(kExitStatusHelp + (takes_password ? kPasswordsHelp : std::string()) +
                    (sub->get_name() == "convert" ? kSourcePasswordHelp : "") +
                    (sub->get_option_no_throw("--no-times") ? kRestoreHelp : std::string()) +
                    (s.shows_progress ? kProgressHelp : std::string()) + (s.shows_names ? kNamesHelp : std::string()) +
                    "Global options: --json, --quiet.");
        runners.emplace_back(sub, s.run);
    }

    // The build writes the manual page and the completions from these same tables:
    // kestravon --generate man|bash|zsh|fish [FILE] (not listed in --help).
    if (argc >= 3 && argc <= 4 && std::string(argv[1]) == "--generate")
        return kestravon::cli::generate(app, argv[2], argc == 4 ? argv[3] : "", "kestravon 0.1.0");
    if (auto status = refuse_unknown_words(app, argc, argv)) return *status;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return parse_failure(app, e);
    }
    for (auto& [sub, run] : runners)
        if (sub->parsed()) return run(ctx, args);
    return 0;
}
