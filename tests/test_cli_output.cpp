// What the command prints when names, paths and error texts carry control characters,
// bidirectional controls or bytes that are not UTF-8: human-readable lines show them as
// escapes, JSON keeps them exact (repaired only where it must be UTF-8), and nothing aborts.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_test_util.hpp"
#include "test_preview_fixtures.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kestravon::test;

namespace {

struct HostileName {
    std::string name, shown;
};

// Names a file can have on disk, each with what a terminal line shows of it.
const std::vector<HostileName>& hostile_names() {
    static const std::vector<HostileName> names = {
        {"title\x1b]0;owned\x07.txt", "title\\x1b]0;owned\\x07.txt"},
        {"clear\x1b[2J\x1b[H.txt", "clear\\x1b[2J\\x1b[H.txt"},
        {"row\n999  file  fake.txt", "row\\x0a999  file  fake.txt"},
        {"tab\tcr\r.txt", "tab\\x09cr\\x0d.txt"},
        {"del\x7f.txt", "del\\x7f.txt"},
        {"csi\xc2\x9b" "31m.txt", "csi\\u009b31m.txt"},
        {"\xe2\x80\xaegnp.exe", "\\u202egnp.exe"},
        {"iso\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f.txt", "iso\\u2066x\\u2069\\u200f.txt"},
        {"caf\xc3\xa9 \xe2\x80\x94 ok.txt", "caf\xc3\xa9 \xe2\x80\x94 ok.txt"},
    };
    return names;
}

// No byte that could steer a terminal: C0 but the line end, DEL, C1, the bidirectional controls.
bool terminal_safe(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
        if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return false;
        if (c == 0xe2 && i + 2 < text.size() && (text.compare(i, 2, "\xe2\x80") == 0 || text.compare(i, 2, "\xe2\x81") == 0)) {
            auto b = static_cast<unsigned char>(text[i + 2]);
            bool bidi = text[i + 1] == '\x80' ? (b == 0x8e || b == 0x8f || (b >= 0xaa && b <= 0xae)) : (b >= 0xa6 && b <= 0xa9);
            if (bidi) return false;
        }
    }
    return true;
}

}  // namespace

// Archives written by the peers and by the command itself, from one folder of hostile names:
// every listing row and every extracted path shows the escapes, JSON holds the exact names,
// and extraction writes the exact names to disk.
TEST(CliOutput, HostileNamesAreEscapedOnTerminalLinesAndExactInJson) {
    ScratchDir dir;
    for (const auto& h : hostile_names()) write_file(dir / ("in/" + h.name), "data of " + h.name);

    std::vector<std::string> archives;
    if (have_tool("tar") && run("cd " + q(dir / "in") + " && tar -cf ../peer.tar -- *") == 0) archives.push_back("peer.tar");
    if (have_tool("7zz") && run("cd " + q(dir / "in") + " && 7zz a -bd -bso0 ../peer.7z -- * >/dev/null") == 0)
        archives.push_back("peer.7z");
    if (have_tool("rar") && run("cd " + q(dir / "in") + " && rar a -idq ../peer.rar -- * >/dev/null") == 0)
        archives.push_back("peer.rar");
    for (const char* ext : {"zip", "7z", "tar.gz"}) {
        std::string name = std::string("own.") + ext;
        auto c = run_cli(dir.path(), "create " + name + " in");
        ASSERT_EQ(c.status, 0) << c.err;
        archives.push_back(name);
    }
    EXPECT_GE(archives.size(), 3u);
    for (const auto& a : archives) {
        SCOPED_TRACE(a);
        std::string prefix = a.rfind("own.", 0) == 0 ? "in/" : "";
        auto listed = run_cli(dir.path(), "list " + a);
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_TRUE(terminal_safe(listed.out)) << listed.out;
        for (const auto& h : hostile_names())
            EXPECT_NE(listed.out.find("  " + prefix + h.shown + "\n"), std::string::npos) << h.shown << "\n" << listed.out;

        auto as_json = run_cli(dir.path(), "--json list " + a);
        ASSERT_EQ(as_json.status, 0) << as_json.err;
        std::set<std::string> names;
        for (const auto& e : json::parse(as_json.out)) names.insert(e["name"].get<std::string>());
        for (const auto& h : hostile_names()) EXPECT_EQ(names.count(prefix + h.name), 1u) << h.shown;

        fs::path dest = dir / ("out-" + a);
        auto extracted = run_cli(dir.path(), "extract " + a + " " + q(dest));
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_TRUE(terminal_safe(extracted.out)) << extracted.out;
        for (const auto& h : hostile_names()) {
            EXPECT_NE(extracted.out.find(prefix + h.shown + "\n"), std::string::npos) << h.shown;
            EXPECT_EQ(read_file(dest / (prefix + h.name)), "data of " + h.name) << h.shown;
        }
    }
}

// Error texts carry names too: the line on stderr shows them escaped, the JSON message exact.
TEST(CliOutput, ErrorTextsShowNamesEscaped) {
    ScratchDir dir;
    write_file(dir / "evil.tar", tar_archive({{"../\x1b]0;owned\x07\xe2\x80\xae" "evil", 3}}));
    auto e = run_cli(dir.path(), "extract evil.tar out");
    EXPECT_EQ(e.status, 15);
    EXPECT_EQ(e.err, "kestravon: unsafe path inside archive: ../\\x1b]0;owned\\x07\\u202eevil\n");
    auto j = run_cli(dir.path(), "--json extract evil.tar out");
    EXPECT_EQ(j.status, 15);
    EXPECT_EQ(json::parse(j.out)["error"]["message"], "unsafe path inside archive: ../\x1b]0;owned\x07\xe2\x80\xae" "evil");
    EXPECT_TRUE(terminal_safe(j.err));

    // Usage errors that quote a name: the output's name, from which no format follows.
    auto u = run_cli(dir.path(), "create " + q("o\x1b[2J.unknown") + " evil.tar");
    EXPECT_EQ(u.status, 2);
    EXPECT_TRUE(terminal_safe(u.err)) << u.err;
    EXPECT_NE(u.err.find("o\\x1b[2J.unknown"), std::string::npos) << u.err;
}

// Texts that are not UTF-8 (a file name with byte 0xFF): JSON goes out valid with U+FFFD in
// their place, on the error path as on the success path, and the stderr line shows "\xff".
TEST(CliOutput, TextsThatAreNotUtf8NeverAbortJson) {
    ScratchDir dir;
    auto missing = run_cli(dir.path(), "--json create o.zip " + q("gone\xff"));
    EXPECT_GE(missing.status, 10);
    auto m = json::parse(missing.out);
    EXPECT_EQ(m["error"]["kind"], "Other");
    EXPECT_NE(missing.err.find("gone\\xff"), std::string::npos) << missing.err;
    EXPECT_NE(m["error"]["message"].get<std::string>().find("gone\xef\xbf\xbd"), std::string::npos) << missing.out;
    EXPECT_FALSE(fs::exists(dir / "o.zip"));

    write_file(dir / "bad.tar", tar_archive({{"bad\xff\xfe.txt", 2}, {"good.txt", 1}}));
    auto listed = run_cli(dir.path(), "--json list bad.tar");
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto l = json::parse(listed.out);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(l[0]["name"].get<std::string>().find("\xef\xbf\xbd") != std::string::npos) << listed.out;
    auto extracted = run_cli(dir.path(), "--json extract bad.tar out");
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(json::parse(extracted.out)["files"].size(), 2u);
}
