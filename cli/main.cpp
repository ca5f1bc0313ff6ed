// The kestravon command: a thin host over the core library. Every subcommand calls one
// operation and prints its result; no archive logic lives here.
#include <atomic>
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
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "kestravon/kestravon.hpp"

namespace k = kestravon;
using json = nlohmann::json;

namespace {

constexpr int kUsageStatus = 2;

struct Context {
    bool json = false;
    bool quiet = false;
};

// Set by the first Ctrl-C during an operation; the progress observer reads it and cancels.
// A signal handler can reach nothing but static storage.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { interrupted.store(true, std::memory_order_relaxed); }

// From here on, Ctrl-C cancels the running operation, which then cleans up as on any failure;
// the handler is a one-shot, so a second Ctrl-C ends the process at once.
void cancel_on_interrupt() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
}

// A text as it may go to a terminal: control characters (C0, DEL, C1), the bidirectional
// controls and bytes that are not UTF-8 are shown as escapes ("\x1b", "\u202e", "\xff"), so
// that a crafted member name, path or error text can neither move the cursor nor change the
// terminal's state nor make itself read in another order. Everything else passes unchanged.
std::string shown(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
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

int report_error(const Context& ctx, const k::Error& e) {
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
    // Echo goes off before the prompt appears, so nothing typed after the prompt is shown.
    termios old{};
    bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    std::string line;
    std::getline(std::cin, line);
    if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
    return line;
}

// The password from --password-file, the environment, or a prompt when one is needed.
struct PasswordSource {
    std::string file;
    const char* env = "KESTRAVON_PASSWORD";
    std::optional<std::string> get(bool prompt_if_missing, bool& failed) const {
        failed = false;
        if (!file.empty()) {
            auto p = read_password_file(file);
            if (!p) {
                std::cerr << "kestravon: cannot read password file " << shown(file) << "\n";
                failed = true;
            }
            return p;
        }
        if (const char* v = std::getenv(env)) return std::string(v);
        if (prompt_if_missing) return prompt_password("Password: ");
        return std::nullopt;
    }
};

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
    std::vector<std::string> inputs, only;
    bool skip_junk = false, nested = false, encrypt = false, encrypt_names = false, remove_source = false;
    std::string preview_out, preview_max_decoded;
    double preview_max_seconds = 10;
    Args() { source_pw.env = "KESTRAVON_SOURCE_PASSWORD"; }
};

const std::string kExitStatusHelp =
    "Exit status: 0 success; 2 usage error; 10 + kind on an operation error:\n"
    "  10 Io, 11 UnknownFormat, 12 CannotCreate, 13 PasswordRequired,\n"
    "  14 WrongPassword, 15 UnsafePath, 16 Damaged, 17 Other.\n";
const std::string kPasswordsHelp =
    "Passwords come from --password-file FILE, the KESTRAVON_PASSWORD environment variable,\n"
    "or a prompt without echo on a terminal; never from the command line.\n";
const std::string kProgressHelp =
    "On a terminal, work that takes longer than half a second shows a progress line on stderr\n"
    "(not with --json or --quiet). Ctrl-C cancels it: what was being written is removed, and the\n"
    "command fails with \"cancelled\" (status 17); a second Ctrl-C ends it at once.\n";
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

void add_password(CLI::App* sub, Args& a) {
    sub->add_option("--password-file", a.pw.file, "read the password from the first line of FILE");
}

void add_create_opts(CLI::App* sub, Args& a) {
    sub->add_option("--format", a.format_text, "output format: zip, 7z, tar, tar.gz, tar.xz, tar.bz2, tar.zst, gz, xz, bz2, zst, klock");
    sub->add_option("--preset", a.preset_text, "compression preset (default normal)")
        ->check(CLI::IsMember({"fast", "normal", "best"}));
    sub->add_flag("--encrypt", a.encrypt, "encrypt with a password (ZIP and 7z)");
    sub->add_flag("--encrypt-names", a.encrypt_names, "7z: also encrypt the member names");
    sub->add_flag("--skip-junk", a.skip_junk, "leave out clutter files such as .DS_Store");
    add_password(sub, a);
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
    sub->add_option("ARCHIVE", a.archive, "the archive to list")->required();
    add_password(sub, a);
    return sub;
}

int run_list(const Context& ctx, const Args& a) {
    bool pw_failed = false;
    auto password = a.pw.get(false, pw_failed);
    if (pw_failed) return kUsageStatus;
    auto r = k::list(a.archive, password);
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) {
        // One entry at a time, so that no document of every entry is built in memory.
        std::string out = "[";
        for (std::size_t i = 0; i < r->size(); ++i) {
            const auto& e = (*r)[i];
            if (i) out += ',';
            out += dump({{"name", e.name}, {"size", e.size}, {"is_dir", e.is_dir}, {"encrypted", e.encrypted},
                         {"legacy_name", e.legacy_name}});
            if (out.size() >= 1 << 16) {
                std::cout << out;
                out.clear();
            }
        }
        std::cout << out << "]\n";
    } else {
        std::uint64_t total = 0;
        for (auto& e : *r) {
            if (!e.is_dir) total = total + e.size < total ? UINT64_MAX : total + e.size;
            std::printf("%14llu  %-4s  %s\n", static_cast<unsigned long long>(e.size),
                        e.is_dir ? "dir" : (e.encrypted ? "enc" : "file"), shown(e.name).c_str());
        }
        std::printf("%zu members, %s\n", r->size(), human_size(total).c_str());
    }
    return 0;
}

// ---- extract

CLI::App* define_extract(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("extract", "extract an archive into a folder");
    sub->add_option("ARCHIVE", a.archive, "the archive to extract")->required();
    sub->add_option("DEST", a.dest, "the folder to extract into (created when missing)")->required();
    sub->add_option("--only", a.only, "extract only this member or folder (repeatable)");
    sub->add_flag("--skip-junk", a.skip_junk, "skip clutter files such as .DS_Store");
    sub->add_flag("--nested", a.nested, "also extract archives found inside");
    sub->add_option("--on-conflict", a.on_conflict, "if a file is there: rename (write \"name (2).ext\"; the default), overwrite, or skip")
        ->check(CLI::IsMember({"rename", "overwrite", "skip"}));
    add_password(sub, a);
    return sub;
}

int run_extract(const Context& ctx, const Args& a) {
    bool pw_failed = false;
    k::ExtractOptions opts;
    opts.password = a.pw.get(false, pw_failed);
    if (pw_failed) return kUsageStatus;
    if (!a.only.empty()) opts.only = a.only;
    opts.skip_junk = a.skip_junk;
    opts.nested = a.nested;
    opts.on_conflict = a.on_conflict == "overwrite" ? k::ConflictPolicy::Overwrite
                       : a.on_conflict == "skip"    ? k::ConflictPolicy::Skip
                                                    : k::ConflictPolicy::Rename;
    ProgressLine line(ctx);
    opts.progress = line.observer();
    auto r = k::extract(a.archive, a.dest, opts);
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) {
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
               ",\"skipped_junk\":" + std::to_string(r->skipped_junk) + "}";
        std::cout << out << "\n";
    } else {
        for (auto& f : r->files) std::cout << shown(f.string()) << "\n";
        std::cout << r->files.size() << " files written";
        if (r->skipped_junk) std::cout << ", " << r->skipped_junk << " junk skipped";
        if (r->legacy_names) std::cout << ", " << r->legacy_names << " legacy names decoded";
        std::cout << "\n";
    }
    return 0;
}

// ---- create and convert

CLI::App* define_create(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("create", "create an archive from files and folders");
    sub->add_option("OUTPUT", a.output, "the archive to write; it must not exist yet")->required();
    sub->add_option("INPUT", a.inputs, "files and folders to put in it")->required();
    add_create_opts(sub, a);
    return sub;
}

CLI::App* define_convert(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("convert", "rewrite an archive in another format");
    sub->add_option("SOURCE", a.archive, "the archive to read")->required();
    sub->add_option("DEST", a.output, "the archive to write; it must not exist yet")->required();
    add_create_opts(sub, a);
    sub->add_option("--source-password-file", a.source_pw.file, "read the source's password from FILE");
    return sub;
}

// The options that create and convert share: the format (from --format or the output's
// name), the preset and the password. A usage error or an unreadable password file gives
// the status to return instead.
std::optional<int> create_options(const Args& a, k::CreateOptions& opts) {
    std::optional<k::Format> fmt;
    if (!a.format_text.empty()) {
        fmt = format_from_extension(a.format_text);
        if (!fmt) return usage("unknown format " + a.format_text);
    } else {
        fmt = k::from_name(k::Path(a.output).filename().string());
        if (!fmt) return usage("cannot tell the format from " + a.output + "; use --format");
    }
    opts.format = *fmt;
    opts.preset = parse_preset(a.preset_text);
    opts.skip_junk = a.skip_junk;
    opts.encrypt_names = a.encrypt_names;
    if (a.encrypt || opts.format == k::Format::Lock) {
        bool pw_failed = false;
        opts.password = a.pw.get(true, pw_failed);
        if (pw_failed) return kUsageStatus;
    }
    return std::nullopt;
}

int run_create(const Context& ctx, const Args& a) {
    k::CreateOptions opts;
    if (auto status = create_options(a, opts)) return *status;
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
    if (auto status = create_options(a, opts)) return *status;
    ProgressLine line(ctx);
    bool pw_failed = false;
    auto spw = a.source_pw.get(false, pw_failed);
    if (pw_failed) return kUsageStatus;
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
    sub->add_flag("--remove-source", a.remove_source, "remove the source once the lock file is verified");
    add_password(sub, a);
    return sub;
}

int run_lock(const Context& ctx, const Args& a) {
    bool pw_failed = false;
    auto password = a.pw.get(true, pw_failed);
    if (pw_failed) return kUsageStatus;
    ProgressLine line(ctx);
    auto r = k::lock(a.file, password.value_or(""), a.remove_source, line.observer());
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) std::cout << dump({{"output", r->string()}}) << "\n";
    else std::cout << shown(r->string()) << "\n";
    return 0;
}

CLI::App* define_unlock(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("unlock", "restore a .klock file beside itself");
    sub->add_option("LOCKFILE", a.file, "the .klock file to restore")->required();
    sub->add_flag("--remove-source", a.remove_source, "remove the lock file once restored");
    add_password(sub, a);
    return sub;
}

int run_unlock(const Context& ctx, const Args& a) {
    bool pw_failed = false;
    auto password = a.pw.get(true, pw_failed);
    if (pw_failed) return kUsageStatus;
    ProgressLine line(ctx);
    auto r = k::unlock(a.file, password.value_or(""), a.remove_source, line.observer());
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
    sub->add_option("ARCHIVE", a.archive, "the archive to check")->required();
    add_password(sub, a);
    return sub;
}

int run_test(const Context& ctx, const Args& a) {
    bool pw_failed = false;
    auto password = a.pw.get(false, pw_failed);
    if (pw_failed) return kUsageStatus;
    ProgressLine line(ctx);
    auto r = k::test_archive(a.archive, password, line.observer());
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) std::cout << dump({{"files", *r}}) << "\n";
    else std::cout << "OK: " << *r << " files\n";
    return 0;
}

CLI::App* define_sha256(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("sha256", "print a file's SHA-256 checksum");
    sub->add_option("FILE", a.file, "the file to checksum")->required();
    return sub;
}

int run_sha256(const Context& ctx, const Args& a) {
    ProgressLine line(ctx);
    auto r = k::sha256(a.file, line.observer());
    line.clear();
    if (!r) return report_error(ctx, r.error());
    if (ctx.json) std::cout << dump({{"sha256", *r}}) << "\n";
    else std::cout << *r << "  " << shown(a.file) << "\n";
    return 0;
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

// The usage error for what CLI11 refused, or nothing for help and version, which CLI11 prints.
int parse_failure(CLI::App& app, const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::CallForHelp*>(&e) || dynamic_cast<const CLI::CallForAllHelp*>(&e) ||
        dynamic_cast<const CLI::CallForVersion*>(&e))
        return app.exit(e);
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // The unexpected words are not repeated: one of them may be a password typed on the
        // command line, which is never echoed.
        std::cerr << "kestravon: unexpected arguments; passwords come from --password-file or KESTRAVON_PASSWORD\n";
        std::cerr << "usage: kestravon [--json] SUBCOMMAND ... (see kestravon --help)\n";
        return kUsageStatus;
    }
    return usage(e.what());
}

}  // namespace

int main(int argc, char** argv) {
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
                    (s.shows_progress ? kProgressHelp : std::string()) + (s.shows_names ? kNamesHelp : std::string()) +
                    "Global options: --json, --quiet.");
        runners.emplace_back(sub, s.run);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return parse_failure(app, e);
    }
    for (auto& [sub, run] : runners)
        if (sub->parsed()) return run(ctx, args);
    return 0;
}
