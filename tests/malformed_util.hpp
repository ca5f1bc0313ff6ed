// The runner behind the malformed-input suites: one case is an input file made by a small
// generator, one operation of the library (list, extract, test, preview page) and the outcome
// pinned for it, either the kind of error or success with the exact resulting tree. Every
// extraction is checked for containment: nothing outside the destination changes and no
// link, device or FIFO appears inside it.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containment.hpp"
#include "kestravon/kestravon.h"
#include "kestravon/kestravon.hpp"
#include "test_util.hpp"

namespace kestravon::test::malformed {

namespace sfs = std::filesystem;

enum class Op { List, Extract, Test, Preview };

inline const char* op_name(Op op) {
    switch (op) {
    case Op::List: return "list";
    case Op::Extract: return "extract";
    case Op::Test: return "test_archive";
    case Op::Preview: return "preview";
    }
    return "?";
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

// A tree: relative path -> what is there. Folders are "name/" -> "dir", files the digest of
// their contents, symbolic links "link -> target", anything else "special". In an expected
// tree, "*" stands for a file with any contents.
using Tree = std::map<std::string, std::string>;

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

inline std::string kind_text(const std::optional<ErrorKind>& k) { return k ? kind_name(*k) : "success"; }

// The outcome of one operation, as an error kind or success, with what the operation returned.
struct Got {
    std::optional<ErrorKind> error;
    std::string error_text;
    std::vector<Entry> entries;  // list
    std::uint64_t count = 0;     // test_archive
    std::string page;            // preview
};

inline Got perform(Op op, const sfs::path& archive, const sfs::path& dest, const Setup& s) {
    Got g;
    auto take = [&](const Error& e) {
        g.error = e.kind();
        g.error_text = e.display();
    };
    switch (op) {
    case Op::List: {
        auto r = list(archive, s.password);
        if (!r) take(r.error());
        else g.entries = std::move(*r);
        break;
    }
    case Op::Extract: {
        ExtractOptions o;
        o.password = s.password;
        o.on_conflict = s.policy;
        o.nested = s.nested;
        auto r = extract(archive, dest, o);
        if (!r) take(r.error());
        else g.count = r->files.size();
        break;
    }
    case Op::Test: {
        auto r = test_archive(archive, s.password);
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
    }
    return g;
}

// Runs the operation in a child process and reports its outcome and how far the child's
// peak resident memory rose while it ran. Only the error kind crosses back (as a byte).
inline Got perform_measured(Op op, const sfs::path& archive, const sfs::path& dest, const Setup& s,
                            std::uint64_t& growth) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        struct rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        Got g = perform(op, archive, dest, s);
        ::getrusage(RUSAGE_SELF, &after);
        std::uint64_t msg[3] = {g.error ? static_cast<std::uint64_t>(*g.error) : 255u,
                                static_cast<std::uint64_t>(after.ru_maxrss - before.ru_maxrss) * 1024u, g.count};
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
    Got g;
    if (got != sizeof msg || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the measured operation did not finish normally (status " << status << ")";
        g.error = ErrorKind::Other;
        return g;
    }
    if (msg[0] != 255) g.error = static_cast<ErrorKind>(msg[0]);
    growth = msg[1];
    g.count = msg[2];
    return g;
}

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

inline std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Runs one case on an input file and checks the outcome; every extraction also checks
// containment. The case's name must be in scope through SCOPED_TRACE or the test's name.
inline void check_case(const sfs::path& archive, Op op, const Want& want, const Setup& setup = {}) {
    Containment c;
    plant_links(c, setup.plant);
    std::uint64_t growth = 0;
    Got g = setup.memory_bound ? perform_measured(op, archive, c.dest(), setup, growth)
                               : perform(op, archive, c.dest(), setup);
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
        break;
    }
    c.expect_contained(op_name(op));
}

inline void save(const sfs::path& p, const std::string& bytes) {
    sfs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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

}  // namespace kestravon::test::malformed
