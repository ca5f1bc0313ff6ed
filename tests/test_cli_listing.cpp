// The long listing and the listing's JSON fields beyond the first five, on archives the peers
// wrote from one folder of known times, permission bits and links.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_test_util.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kestravon::test;

namespace {

// in/d/run.sh (0754, 2021-03-04 05:06:07 UTC), in/d/link -> run.sh, in/d/setgid (02755).
void make_tree(const fs::path& root) {
    write_file(root / "in/d/run.sh", "#!/bin/sh\n" + std::string(300, '#'));
    write_file(root / "in/d/setgid", "x");
    write_file(root / "in/d/esc\x1b[2J.txt", "y");
    ASSERT_EQ(run("cd " + q(root / "in/d") + " && chmod 0754 run.sh && chmod 02755 setgid && ln -s run.sh link && "
                  "TZ=UTC touch -d '2021-03-04 05:06:07' run.sh"),
              0);
}

const json* find_entry(const json& arr, const std::string& name) {
    for (const auto& e : arr)
        if (e["name"] == name) return &e;
    return nullptr;
}

std::string row_of(const std::string& out, const std::string& name_part) {
    std::size_t at = out.find(name_part);
    if (at == std::string::npos) return {};
    std::size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return out.substr(start, out.find('\n', at) - start);
}

}  // namespace

TEST(CliListing, LongRowsAndJsonFieldsShowWhatThePeersStored) {
    ScratchDir dir;
    make_tree(dir.path());
    struct Peer {
        std::string archive, tool, command, method;
        bool links;  // stores the symbolic link as a link with its target in the directory
    };
    const std::vector<Peer> peers = {
        {"gnu.tar", "tar", "tar -cf ../gnu.tar d", "", true},
        {"pax.tar.gz", "bsdtar", "bsdtar --format pax -czf ../pax.tar.gz d", "", true},
        {"info.zip", "zip", "zip -qry ../info.zip d", "Deflate", true},
        {"seven.7z", "7zz", "7zz a -bso0 -bsp0 -mx=1 ../seven.7z d", "LZMA2", false},
    };
    for (const auto& p : peers) {
        SCOPED_TRACE(p.archive);
        if (!have_tool(p.tool)) continue;
        ASSERT_EQ(run("cd " + q(dir / "in") + " && " + p.command + " >/dev/null"), 0);
        const std::string prefix = "d/";

        auto js = run_cli(dir.path(), "--json list " + p.archive);
        ASSERT_EQ(js.status, 0) << js.err;
        json arr = json::parse(js.out);
        const json* script = find_entry(arr, prefix + "run.sh");
        ASSERT_NE(script, nullptr);
        EXPECT_EQ((*script)["mtime"], "2021-03-04T05:06:07Z");
        EXPECT_EQ((*script)["mode"], 0754);
        if (!p.method.empty()) {
            EXPECT_EQ((*script)["method"].get<std::string>().rfind(p.method, 0), 0u) << (*script)["method"];
        }
        EXPECT_EQ(find_entry(arr, prefix + "setgid")->value("mode", 0), 02755);
        // The five fields come first, as they always did; the new ones follow them.
        std::size_t extra = js.out.find(",\"mtime\"");
        ASSERT_NE(extra, std::string::npos);
        std::string head = js.out.substr(js.out.rfind('{', extra), extra - js.out.rfind('{', extra));
        for (const char* f : {"\"name\"", "\"size\"", "\"is_dir\"", "\"encrypted\"", "\"legacy_name\""})
            EXPECT_NE(head.find(f), std::string::npos) << head;
        if (p.links) {
            const json* link = find_entry(arr, prefix + "link");
            ASSERT_NE(link, nullptr);
            EXPECT_EQ((*link)["link"], "symbolic");
            EXPECT_EQ((*link)["link_target"], "run.sh");
        }

        auto ls = run_cli(dir.path(), "list --long " + p.archive);
        ASSERT_EQ(ls.status, 0) << ls.err;
        std::string row = row_of(ls.out, "run.sh");
        EXPECT_EQ(row.rfind("-rwxr-xr--  2021-03-04 05:06:07 ", 0), 0u) << row;
        EXPECT_NE(row.find(" 310  "), std::string::npos) << row;  // the size
        EXPECT_EQ(row_of(ls.out, "setgid").rfind("-rwxr-sr-x", 0), 0u) << ls.out;
        EXPECT_EQ(ls.out.rfind("drwx", 0), 0u) << ls.out;  // the folder, listed first by every peer
        if (p.links) {
            EXPECT_EQ(row_of(ls.out, "link -> run.sh").rfind("lrwxrwxrwx", 0), 0u) << ls.out;
        }
        std::string esc = row_of(ls.out, "esc");
        EXPECT_NE(esc.find("esc\\x1b[2J.txt"), std::string::npos) << esc;
        EXPECT_EQ(esc.find('\x1b'), std::string::npos);
    }
}

// What the archive does not state is "-" or "?" in the row and absent from the JSON object;
// encrypted members say "enc"; a single stream has no permission bits.
TEST(CliListing, UnstatedFieldsAreLeftOutAndEncryptionIsShown) {
    ScratchDir dir;
    write_file(dir / "in/a.txt", std::string(1000, 'a'));
    write_file(dir / "pw", "secret\n");
    ASSERT_EQ(run_cli(dir.path(), "create s.zip in --encrypt --password-file pw").status, 0);
    if (have_tool("gzip")) {
        ASSERT_EQ(run("cd " + q(dir.path()) + " && gzip -c in/a.txt > a.txt.gz"), 0);
        auto js = run_cli(dir.path(), "--json list a.txt.gz");
        ASSERT_EQ(js.status, 0) << js.err;
        json arr = json::parse(js.out);
        ASSERT_EQ(arr.size(), 1u);
        EXPECT_FALSE(arr[0].contains("mode")) << js.out;
        EXPECT_FALSE(arr[0].contains("link_target")) << js.out;
        auto ls = run_cli(dir.path(), "list -l a.txt.gz");
        EXPECT_EQ(ls.out.rfind("-?????????", 0), 0u) << ls.out;
    }
    auto ls = run_cli(dir.path(), "list --long s.zip");
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::string row = row_of(ls.out, "a.txt");
    EXPECT_NE(row.find("  enc  "), std::string::npos) << row;
    auto js = run_cli(dir.path(), "--json list s.zip");
    json arr = json::parse(js.out);
    const json* e = find_entry(arr, "in/a.txt");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((*e)["encrypted"], true);
    EXPECT_TRUE(e->contains("packed_size"));
    EXPECT_FALSE(e->contains("link"));
}
