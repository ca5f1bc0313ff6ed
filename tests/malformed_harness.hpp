// The runner behind the malformed-input suites (ZIP, TAR, compressed streams, 7z, RAR, lock
// files). One case is an input made by a small generator, one public operation of the library
// (list, extract, integrity test, preview page, unlock) and the outcome pinned for it: the kind
// of error, or success with the exact resulting tree or listing. Every operation that writes
// (extract, unlock, integrity test) runs inside a Containment and is checked for escapes:
// nothing outside the destination changes and no link, device or FIFO appears inside it.
//
// The operations, their runner and the child-process memory check are shared; two ways of
// stating a case sit on top of them:
//  - check_case(): an input file, a Want (error kind or success with a tree of contents
//    digests) and a Setup (password, conflict policy, planted links, memory bound);
//  - run_case(): a table Case whose generator writes into a Ctx and whose trees are snapshots
//    (tree_util.hpp).
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// What an operation is given besides its input and destination.
struct OpArgs {
    std::optional<std::string> password;  // unlock takes the empty text when absent
    ExtractOptions options;               // for extract (its password is `password`)
};

// The outcome of one operation: its error kind (absent on success) with what it returned.
struct Outcome {
    std::optional<ErrorKind> error;
    std::string error_text;
    std::vector<Entry> entries;  // list
    std::uint64_t count = 0;     // extract: files written; test_archive: files tested; unlock: items restored
    std::string page;            // preview
};

// Runs one operation. The integrity test's throw-away folder goes inside the destination, so
// that the containment sees it and can tell that it was removed.
inline Outcome perform(Op op, const sfs::path& archive, const sfs::path& dest, const OpArgs& a) {
    Outcome g;
    auto take = [&](const Error& e) {
        g.error = e.kind();
        g.error_text = e.display();
    };
    switch (op) {
        case Op::List: {
            auto r = list(archive, a.password);
            if (!r) take(r.error());
            else g.entries = std::move(*r);
            break;
        }
        case Op::Extract: {
            ExtractOptions o = a.options;
            o.password = a.password;
            auto r = extract(archive, dest, o);
            if (!r) take(r.error());
            else g.count = r->files.size();
            break;
        }
        case Op::Test: {
            std::optional<std::string> old;
            if (const char* t = std::getenv("TMPDIR")) old = t;
            ::setenv("TMPDIR", dest.c_str(), 1);
            auto r = test_archive(archive, a.password);
            if (old) ::setenv("TMPDIR", old->c_str(), 1);
            else ::unsetenv("TMPDIR");
            if (!r) take(r.error());
            else g.count = *r;
            break;
        }
        case Op::Preview: {
            char* page = kestravon_preview(archive.c_str());
            if (page) g.page = page;
            kestravon_preview_free(page);
            break;
        }
        case Op::Unlock: {
            auto r = unlock(archive, a.password.value_or(std::string()), false);
            if (!r) take(r.error());
            else g.count = r->size();
            break;
        }
    }
    return g;
}

// Runs the operation in a child process and reports its outcome and how far the child's peak
// resident memory rose (in bytes) while it ran. Only the error kind and the count cross back.
inline Outcome perform_measured(Op op, const sfs::path& archive, const sfs::path& dest, const OpArgs& a,
                                std::uint64_t& growth) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    ::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        long before = peak_rss_kib();
        Outcome g = perform(op, archive, dest, a);
        long after = peak_rss_kib();
        std::uint64_t msg[3] = {g.error ? static_cast<std::uint64_t>(*g.error) : 255u,
                                static_cast<std::uint64_t>(after - before) * 1024u, g.count};
        ssize_t w = ::write(fds[1], msg, sizeof msg);
        ::_exit(w == static_cast<ssize_t>(sizeof msg) ? 0 : 1);
    }
    ::close(fds[1]);
    std::uint64_t msg[3] = {0, 0, 0};
    std::size_t got = 0;
    while (got < sizeof msg) {
        ssize_t n = ::read(fds[0], reinterpret_cast<char*>(msg) + got, sizeof msg - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome g;
    if (got != sizeof msg || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the measured operation did not finish normally (status " << status << ")";
        g.error = ErrorKind::Other;
        return g;
    }
    if (msg[0] != 255) {
        g.error = static_cast<ErrorKind>(msg[0]);
        g.error_text = "(in child)";
    }
    growth = msg[1];
    g.count = msg[2];
    return g;
}

inline std::string kind_text(const std::optional<ErrorKind>& k) { return k ? kind_name(*k) : "success"; }

inline std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Size and FNV-1a hash of a byte sequence fed in pieces; the same text as digest().
class Hasher {
public:
    void add(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
        size_ += n;
    }
    std::string text() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%llu bytes #%016llx", static_cast<unsigned long long>(size_),
                      static_cast<unsigned long long>(h_));
        return buf;
    }

private:
    std::uint64_t h_ = 1469598103934665603ull;
    std::uint64_t size_ = 0;
};

inline std::string file_digest(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buf(1 << 16);
    Hasher h;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        h.add(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    return h.text();
}

// The digest of `n` zero bytes, without holding them.
inline std::string zeros_digest(std::uint64_t n) {
    std::vector<char> z(1 << 16, 0);
    Hasher h;
    while (n > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, z.size()));
        h.add(z.data(), k);
        n -= k;
    }
    return h.text();
}

// ---------------------------------------------------------------- cases against a Want

// A tree: relative path -> what is there. Folders are "name/" -> "dir", files the digest of
// their contents, symbolic links "link -> target", anything else "special". In an expected
// tree, "*" stands for a file with any contents.

// Builds an expected tree from contents; keys ending in "/" are folders.
inline Tree files(std::initializer_list<std::pair<std::string, std::string>> items) {
    Tree t;
    for (const auto& [k, v] : items) t[k] = (!k.empty() && k.back() == '/') ? "dir" : digest(v);
    return t;
}

inline Tree tree_of(const sfs::path& root) {
    Tree t;
    std::error_code ec;
    if (!sfs::is_directory(root, ec)) return t;
    for (auto it = sfs::recursive_directory_iterator(root, ec); it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        std::string rel = it->path().lexically_relative(root).string();
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) t[rel] = "link -> " + sfs::read_symlink(it->path(), ec).string();
        else if (S_ISDIR(st.st_mode)) t[rel + "/"] = "dir";
        else if (S_ISREG(st.st_mode)) t[rel] = file_digest(it->path());
        else t[rel] = "special";
    }
    return t;
}

inline std::size_t file_count(const Tree& t) {
    std::size_t n = 0;
    for (const auto& [k, v] : t)
        if (v != "dir" && v.rfind("link -> ", 0) != 0) ++n;
    return n;
}

// What a case must give: an error of this kind, or success. `tree` is, for extract, the
// destination's exact contents afterwards (on failure: what the members before the fault
// left); for list on success, the listed names with their sizes (folders as "dir"); for
// test_archive and the preview page, the files counted.
struct Want {
    std::optional<ErrorKind> error;
    Tree tree;
};

inline Want ok(Tree t = {}) { return Want{std::nullopt, std::move(t)}; }
inline Want err(ErrorKind k, Tree remains = {}) { return Want{k, std::move(remains)}; }

// Links planted in the destination before the operation: name -> target.
using Plants = std::vector<std::pair<std::string, std::string>>;

struct Setup {
    std::optional<std::string> password;
    ConflictPolicy policy = ConflictPolicy::Rename;
    bool nested = false;
    // Links created inside the destination before extraction. A target starting with "@"
    // is taken relative to the folder that holds the destination (where the sentinels are).
    Plants plant;
    // Runs the operation in a child process and requires its peak memory to grow by less
    // than this many bytes (0: no check).
    std::uint64_t memory_bound = 0;
};

inline void plant_links(const Containment& c, const Plants& plants) {
    for (const auto& [name, target] : plants) {
        sfs::path t = target.rfind('@', 0) == 0 ? c.root() / target.substr(1) : sfs::path(target);
        sfs::create_directories((c.dest() / name).parent_path());
        sfs::create_symlink(t, c.dest() / name);
    }
}

// Expected tree entries for the planted links that are still in place.
inline Tree with_plants(const Containment& c, const Plants& plants, Tree t) {
    for (const auto& [name, target] : plants) {
        sfs::path tp = target.rfind('@', 0) == 0 ? c.root() / target.substr(1) : sfs::path(target);
        t.emplace(name, "link -> " + tp.string());
    }
    return t;
}

// Runs one case on an input file and checks the outcome; every extraction also checks
// containment. The case's name must be in scope through SCOPED_TRACE or the test's name.
inline void check_case(const sfs::path& archive, Op op, const Want& want, const Setup& setup = {}) {
    Containment c;
    plant_links(c, setup.plant);
    std::uint64_t growth = 0;
    OpArgs args;
    args.password = setup.password;
    args.options.on_conflict = setup.policy;
    args.options.nested = setup.nested;
    Outcome g = setup.memory_bound ? perform_measured(op, archive, c.dest(), args, growth)
                                   : perform(op, archive, c.dest(), args);
    SCOPED_TRACE(std::string(op_name(op)) + " gave " + kind_text(g.error) + " " + g.error_text);

    if (op == Op::Preview) {
        // The page reports a failed listing on a page of its own and counts what it lists.
        bool unavailable = g.page.find("Contents unavailable") != std::string::npos;
        EXPECT_NE(g.page.rfind("<!doctype html>", 0), std::string::npos);
        EXPECT_EQ(unavailable, want.error.has_value()) << g.page.substr(0, 2000);
        if (!want.error) { EXPECT_EQ(count_of(g.page, "<tr><td>\U0001F4C4 "), file_count(want.tree)); }
    } else {
        EXPECT_EQ(kind_text(g.error), kind_text(want.error));
    }
    if (setup.memory_bound) { EXPECT_LT(growth, setup.memory_bound) << "peak memory grew by " << growth << " bytes"; }

    switch (op) {
    case Op::List:
        if (!want.error && !g.error) {
            Tree listed;
            for (const auto& e : g.entries) listed[e.name] = e.is_dir ? "dir" : std::to_string(e.size) + " bytes";
            Tree expected;
            for (const auto& [k, v] : want.tree) expected[k] = v == "dir" ? v : v.substr(0, v.find(" bytes")) + " bytes";
            EXPECT_EQ(listed, expected);
        }
        break;
    case Op::Test:
        if (!want.error && !g.error) { EXPECT_EQ(g.count, file_count(want.tree)); }
        break;
    case Op::Extract: {
        Tree got = tree_of(c.dest());
        Tree expected = with_plants(c, setup.plant, want.tree);
        // "*" stands for any contents: damage that the format finds only after the member.
        for (const auto& [k, v] : expected)
            if (v == "*" && got.count(k) && got[k] != "dir") got[k] = "*";
        EXPECT_EQ(got, expected);
        if (!want.error && !g.error) { EXPECT_EQ(g.count, file_count(want.tree)); }
        // Planted links are the test's own; what matters is that nothing went through them.
        for (const auto& [name, target] : setup.plant) {
            std::error_code ec;
            if (sfs::is_symlink(sfs::symlink_status(c.dest() / name, ec))) sfs::remove(c.dest() / name, ec);
        }
        break;
    }
    case Op::Preview:
    case Op::Unlock:
        break;
    }
    c.expect_contained(op_name(op));
}

inline void save(const sfs::path& p, const std::string& bytes) {
    sfs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Saves `bytes` as `file_name` in a fresh folder and checks the case on it. `tree`, when set,
// works out the expected tree, for trees too costly to build before the test runs.
inline void check_bytes(const std::string& file_name, const std::string& bytes, Op op, Want want,
                        const Setup& setup = {}, const std::function<Tree()>& tree = nullptr) {
    ScratchDir in;
    auto path = in / file_name;
    save(path, bytes);
    if (tree) want.tree = tree();
    check_case(path, op, want, setup);
}

// Truncates `bytes` at every length below its size and requires, for each prefix, that the
// listing and the extraction either fail with an error or give exactly the members of
// `full` that they report, and that nothing escapes. `file_name` decides the suffix.
inline void check_every_truncation(const std::string& bytes, const std::string& file_name, const Tree& full,
                                   std::size_t step = 1) {
    ScratchDir in;
    Containment c;
    for (std::size_t len = 0; len < bytes.size(); len += step) {
        SCOPED_TRACE("cut at " + std::to_string(len) + " of " + std::to_string(bytes.size()));
        auto path = in / file_name;
        save(path, bytes.substr(0, len));
        auto l = list(path);
        if (l) {
            for (const auto& e : *l) {
                // A prefix whose content no longer shows a TAR archive inside is a single stream.
                if (e.is_dir || e.name == single_stream_name(path)) continue;
                auto it = full.find(e.name);
                if (it == full.end()) ADD_FAILURE() << "listed an unknown member " << e.name;
                else EXPECT_EQ(std::to_string(e.size), it->second.substr(0, it->second.find(" bytes")));
            }
        }
        auto r = extract(path, c.dest(), ExtractOptions{});
        // What was written must be exactly what the archive held, error or not.
        for (const auto& [k, v] : tree_of(c.dest())) {
            auto it = full.find(k);
            if (it == full.end()) ADD_FAILURE() << "wrote an unknown entry " << k << " (" << v << ")";
            else EXPECT_EQ(v, it->second) << k;
        }
        if (r) { EXPECT_EQ(r->files.size(), file_count(tree_of(c.dest()))); }
        c.expect_contained("truncated extraction");
        c.reset();
        if (::testing::Test::HasFailure()) break;
    }
}

// ---------------------------------------------------------------- table cases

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

inline Tree listing_tree(const std::vector<Entry>& entries) {
    Tree t;
    for (const auto& e : entries) {
        std::string key = e.name;
        for (int n = 2; t.count(key); ++n) key = e.name + " #" + std::to_string(n);
        t[key] = (e.is_dir ? std::string("D") : "S:" + std::to_string(e.size)) + (e.encrypted ? " E" : "");
    }
    return t;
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

    OpArgs args{c.password, c.options};
    Outcome g;
    if (c.max_growth_mib && !under_asan()) {
        std::uint64_t growth = 0;
        g = perform_measured(c.op, archive, ctx.dest, args, growth);
        EXPECT_LE(growth, static_cast<std::uint64_t>(*c.max_growth_mib) << 20)
            << c.name << ": peak memory grew by " << (growth >> 20) << " MiB";
        if (c.op == Op::List || c.op == Op::Test || c.op == Op::Preview) {
            // These results do not cross the process boundary; run once more here.
            g = perform(c.op, archive, ctx.dest, args);
        }
    } else {
        g = perform(c.op, archive, ctx.dest, args);
    }
    const std::optional<ErrorKind>& err = g.error;
    Tree result;
    if (!err && c.op == Op::List) result = listing_tree(g.entries);
    if (!err && c.op == Op::Test) result["count"] = std::to_string(g.count);
    if (c.op == Op::Preview) {
        result["page"] = g.page.find("Contents unavailable") != std::string::npos ? "unavailable" : "listed";
        result["text"] = g.page;
    }

    if (c.kind) {
        EXPECT_TRUE(err.has_value()) << c.name << ": succeeded, expected " << kind_name(*c.kind);
        if (err) {
            EXPECT_EQ(kind_name(*err), std::string(kind_name(*c.kind))) << c.name << ": " << g.error_text;
        }
    } else {
        EXPECT_FALSE(err.has_value()) << c.name << ": " << kind_text(err) << " " << g.error_text;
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
