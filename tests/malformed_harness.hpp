// A table-driven runner for damaged and hostile archives. Each case makes its archive, runs one
// public operation on it, and pins the outcome: an error kind, or success with the exact tree
// (or listing). Every case that writes (extract, unlock, integrity test) runs inside a
// Containment and is checked for escapes afterwards.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "containment.hpp"
#include "io/io.hpp"
#include "sevenz/writer.hpp"
#include "kestravon/kestravon.h"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"
#include "tree_util.hpp"

namespace kestravon::test::malformed {

namespace sfs = std::filesystem;
using Tree = std::map<std::string, std::string>;

enum class Op { List, Extract, Test, Preview, Unlock };

inline const char* op_name(Op op) {
    switch (op) {
        case Op::List: return "list";
        case Op::Extract: return "extract";
        case Op::Test: return "test_archive";
        case Op::Preview: return "preview";
        case Op::Unlock: return "unlock";
    }
    return "?";
}

// Where a generator may put things: `work` for the archive and its companions (volumes), and
// the containment's folders for cases that plant something in the destination.
struct Ctx {
    sfs::path work;  // scratch outside the containment
    sfs::path root;  // the containment's root (sentinels)
    sfs::path dest;  // the destination
    // Writes `bytes` as work/name and returns the path.
    sfs::path put(const std::string& name, const std::string& bytes) const {
        write_file(work / name, bytes);
        return work / name;
    }
};

struct Case {
    std::string name;
    // Makes the archive (and whatever lies beside it) and returns the path to operate on.
    std::function<sfs::path(const Ctx&)> make;
    Op op = Op::Extract;
    std::optional<ErrorKind> kind;  // absent: the operation succeeds
    // On success: the exact destination tree (extract, unlock; as snapshot() shows it), the
    // listing (name -> "D" or "S:<size>", " E" when encrypted), {"count": N} for the integrity
    // test, {"page": "listed" | "unavailable"} for the preview. On failure, when present, what
    // the destination holds afterwards.
    std::optional<Tree> tree;
    std::optional<std::string> password;
    ExtractOptions options;  // for extract (its password is `password`)
    // Plants entries in the destination before the operation. The names listed in `planted`
    // are removed afterwards (when they are still symbolic links) before the tree is compared.
    std::function<void(const Ctx&)> plant;
    std::vector<std::string> planted;
    // Runs the operation in a child process and fails when its peak resident memory grew by
    // more than this many MiB (checked only without AddressSanitizer, whose quarantine
    // keeps freed memory).
    std::optional<long> max_growth_mib;
    bool needs_fixtures = false;
    std::vector<std::string> page_has, page_lacks;  // preview: texts the page must (not) hold
};

// What the test list and failure messages show for a case: its name.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " (" << op_name(c.op) << ")"; }

inline std::string case_label(const ::testing::TestParamInfo<Case>& info) {
    std::string s;
    for (char c : info.param.name) s += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return s;
}

// ---------------------------------------------------------------- byte helpers

inline std::string le(std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

inline std::uint64_t get_le(const std::string& s, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
    return v;
}

inline std::uint32_t crc32_of(std::string_view s) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline std::string flip(std::string s, std::size_t at, std::uint8_t mask = 0x55) {
    if (at < s.size()) s[at] = static_cast<char>(s[at] ^ mask);
    return s;
}

// An archive written by the engine's writer from (name, data) pairs; null data is a folder.
inline std::string engine_write(const std::vector<std::pair<std::string, std::optional<std::string>>>& entries,
                         std::optional<std::string> password = std::nullopt, bool encrypt_header = false,
                         std::optional<std::uint32_t> attr = std::nullopt) {
    ScratchDir dir;
    {
        auto f = io::File::create(dir / "a.7z");
        if (!f) return {};
        sevenz::WriterOptions wo;
        wo.level = 1;
        wo.password = std::move(password);
        wo.encrypt_header = encrypt_header;
        wo.cycles_power = 8;
        auto w = sevenz::Writer::start(*f, wo);
        if (!w) return {};
        for (const auto& [name, data] : entries) {
            sevenz::WriteEntry e;
            e.name = name;
            e.is_dir = !data;
            e.attributes = attr;
            std::string s = data.value_or("");
            io::MemoryReader r(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
            if (!(*w)->push(e, data ? &r : nullptr)) return {};
        }
        if (!(*w)->finish()) return {};
    }
    return read_file(dir / "a.7z");
}

// ---------------------------------------------------------------- running

inline bool under_asan() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

inline long peak_rss_kib() {
    struct rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

struct Got {
    std::optional<Error> error;
    Tree tree;
};

inline Tree listing_tree(const std::vector<Entry>& entries) {
    Tree t;
    for (const auto& e : entries) {
        std::string key = e.name;
        for (int n = 2; t.count(key); ++n) key = e.name + " #" + std::to_string(n);
        t[key] = (e.is_dir ? std::string("D") : "S:" + std::to_string(e.size)) + (e.encrypted ? " E" : "");
    }
    return t;
}

// Runs the operation and returns its error, or fills `got.tree` for what is compared in the
// parent (list, count and page results; trees on disk are read afterwards).
inline std::optional<Error> run_op(const Case& c, const sfs::path& archive, const Ctx& ctx, Tree& result) {
    switch (c.op) {
        case Op::List: {
            auto r = list(archive, c.password);
            if (!r) return r.error();
            result = listing_tree(*r);
            return std::nullopt;
        }
        case Op::Extract: {
            ExtractOptions o = c.options;
            o.password = c.password;
            auto r = extract(archive, ctx.dest, o);
            if (!r) return r.error();
            return std::nullopt;
        }
        case Op::Test: {
            // The throw-away folder goes inside the destination, so that the containment
            // sees it and can tell that it was removed.
            std::optional<std::string> old;
            if (const char* t = std::getenv("TMPDIR")) old = t;
            ::setenv("TMPDIR", ctx.dest.c_str(), 1);
            auto r = test_archive(archive, c.password);
            if (old) ::setenv("TMPDIR", old->c_str(), 1);
            else ::unsetenv("TMPDIR");
            if (!r) return r.error();
            result["count"] = std::to_string(*r);
            return std::nullopt;
        }
        case Op::Preview: {
            char* page = kestravon_preview(archive.c_str());
            std::string text = page ? page : "";
            kestravon_preview_free(page);
            result["page"] = text.find("Contents unavailable") != std::string::npos ? "unavailable" : "listed";
            result["text"] = text;
            return std::nullopt;
        }
        case Op::Unlock: {
            auto r = unlock(archive, c.password.value_or(std::string()), false);
            if (!r) return r.error();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// In a child process: runs the operation and reports its error kind (or 255 for success) and
// the growth of its peak resident memory in KiB through a pipe.
inline std::optional<Error> run_op_measured(const Case& c, const sfs::path& archive, const Ctx& ctx, long& growth_kib,
                                            Tree& result) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return std::nullopt;
    }
    ::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        long before = peak_rss_kib();
        Tree ignored;
        auto err = run_op(c, archive, ctx, ignored);
        long msg[2] = {err ? static_cast<long>(err->kind()) : 255L, peak_rss_kib() - before};
        ssize_t w = ::write(fds[1], msg, sizeof msg);
        ::_exit(w == static_cast<ssize_t>(sizeof msg) ? 0 : 1);
    }
    ::close(fds[1]);
    long msg[2] = {-1, 0};
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof msg)) {
        ssize_t n = ::read(fds[0], reinterpret_cast<char*>(msg) + got, sizeof msg - static_cast<std::size_t>(got));
        if (n <= 0) break;
        got += n;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the operation's process ended abnormally: " << status;
    growth_kib = msg[1];
    (void)result;
    if (msg[0] == 255 || msg[0] < 0) return std::nullopt;
    // Only the kind crosses the process boundary; the payload is not compared here.
    switch (static_cast<ErrorKind>(msg[0])) {
        case ErrorKind::Io: return Error::io(IoError::msg("(in child)"));
        case ErrorKind::UnknownFormat: return Error::unknown_format();
        case ErrorKind::CannotCreate: return Error::cannot_create("?");
        case ErrorKind::PasswordRequired: return Error::password_required();
        case ErrorKind::WrongPassword: return Error::wrong_password();
        case ErrorKind::UnsafePath: return Error::unsafe_path("(in child)");
        case ErrorKind::Damaged: return Error::damaged("(in child)");
        case ErrorKind::Other: return Error::other("(in child)");
    }
    return std::nullopt;
}

// Removes the planted names that are still symbolic links, leaving whatever replaced them.
inline void remove_planted(const Case& c, const Ctx& ctx) {
    for (const auto& n : c.planted) {
        std::error_code ec;
        if (sfs::is_symlink(sfs::symlink_status(ctx.dest / n, ec))) sfs::remove(ctx.dest / n, ec);
    }
}

// Equal trees, where an expected "F:*" stands for any file.
inline bool tree_matches(const Tree& got, const Tree& want) {
    if (got.size() != want.size()) return false;
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end()) return false;
        if (v == "F:*" ? it->second.rfind("F:", 0) != 0 : it->second != v) return false;
    }
    return true;
}

inline bool no_hidden_temp(const sfs::path& d) {
    for (auto& e : sfs::directory_iterator(d))
        if (e.path().filename().string().rfind(".tmp", 0) == 0) return false;
    return true;
}

inline void run_case(const Case& c) {
    if (c.needs_fixtures && thirdparty_dir().empty())
        GTEST_SKIP() << "the third-party archives folder is absent";
    SCOPED_TRACE("case " + c.name + " (" + op_name(c.op) + ")");
    ScratchDir work;
    Containment box;
    Ctx ctx{work.path(), box.root(), box.dest()};
    sfs::path archive = c.make(ctx);
    ASSERT_FALSE(archive.empty()) << c.name << ": the generator made nothing";
    if (c.op == Op::Unlock) {
        // Unlocking restores beside the lock file: the lock file lies in the destination.
        sfs::path inside = ctx.dest / archive.filename();
        sfs::copy_file(archive, inside, sfs::copy_options::overwrite_existing);
        archive = inside;
    }
    if (c.plant) c.plant(ctx);

    Tree result;
    std::optional<Error> err;
    if (c.max_growth_mib && !under_asan()) {
        long growth = 0;
        err = run_op_measured(c, archive, ctx, growth, result);
        EXPECT_LE(growth, *c.max_growth_mib * 1024) << c.name << ": peak memory grew by " << growth / 1024 << " MiB";
        if (c.op == Op::List || c.op == Op::Test || c.op == Op::Preview) {
            // These results do not cross the process boundary; run once more here.
            err = run_op(c, archive, ctx, result);
        }
    } else {
        err = run_op(c, archive, ctx, result);
    }

    if (c.kind) {
        EXPECT_TRUE(err.has_value()) << c.name << ": succeeded, expected " << kind_name(*c.kind);
        if (err) {
            EXPECT_EQ(kind_name(err->kind()), std::string(kind_name(*c.kind))) << c.name << ": " << *err;
        }
    } else {
        EXPECT_FALSE(err.has_value()) << c.name << ": " << *err;
    }

    const bool writes = c.op == Op::Extract || c.op == Op::Unlock || c.op == Op::Test;
    if (writes) {
        remove_planted(c, ctx);
        Tree on_disk = snapshot(ctx.dest);
        if (c.op == Op::Unlock) on_disk.erase(archive.filename().string());
        if (c.op == Op::Test) {
            EXPECT_TRUE(on_disk.empty()) << c.name << ": the integrity test left something behind";
        } else if (c.tree && (!err || c.kind)) {
            EXPECT_TRUE(tree_matches(on_disk, *c.tree))
                << c.name << ": the destination differs\n got: " << ::testing::PrintToString(on_disk)
                << "\nwant: " << ::testing::PrintToString(*c.tree);
        }
        if (c.op == Op::Unlock) {
            EXPECT_TRUE(no_hidden_temp(ctx.dest)) << c.name << ": a temporary folder was left";
        }
        box.expect_contained(c.name);
    }
    if (!err && c.tree && (c.op == Op::List || c.op == Op::Test)) {
        EXPECT_EQ(result, *c.tree) << c.name;
    }
    if (c.op == Op::Preview) {
        const std::string& text = result["text"];
        if (c.tree) {
            EXPECT_EQ(result["page"], c.tree->at("page")) << c.name;
        }
        for (const auto& s : c.page_has) {
            EXPECT_NE(text.find(s), std::string::npos) << c.name << ": page lacks " << s;
        }
        for (const auto& s : c.page_lacks) {
            EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": page holds " << s;
        }
    }
}

}  // namespace kestravon::test::malformed
