// The preview page in a real browser: headless Chromium renders the page of an archive
// whose member names try to inject markup, and the rendered document is checked for the
// heading, the rows, the names as plain text, the absence of any script run, and that
// nothing is wider than the preview's 820 pixels.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestravon/kestravon.hpp"
#include "test_preview_fixtures.hpp"
#include "test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;

namespace {

std::string browser() {
    for (const char* name : {"chromium", "chromium-browser"})
        if (have_tool(name)) return name;
    return {};
}

std::string base64_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

const std::string kFile = "\xF0\x9F\x93\x84 ";
const std::string kFolder = "\xF0\x9F\x93\x81 ";

}  // namespace

TEST(PreviewBrowser, HostileNamesRenderAsTextWithinTheWidth) {
    const std::string chromium = browser();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it); browser check skipped";

    ScratchDir dir;
    const std::string long_name = std::string(296, 'W') + ".txt";  // 300 characters, no break opportunity
    ASSERT_EQ(long_name.size(), 300u);
    const std::vector<TarMember> members = {
        {"<script>window.__ran='script';top.__ran='script'</script>.txt", 10, '0'},
        {"<img src=x onerror=\"top.__ran='img'\">.png", 20, '0'},
        {"\"><svg onload=top.__ran='svg'>", 30, '0'},
        {"\"double\" and 'single' quotes.txt", 40, '0'},
        {"Tom & Jerry &amp; &lt;friends&gt; &#60;b&#62;.txt", 1500, '0'},
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D/", 0, '5'},
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D/\xD7\x9E\xD7\xA1\xD7\x9E\xD7\x9A.txt", 5, '0'},
        {"\xD9\x85\xD9\x84\xD9\x81 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A.txt", 6, '0'},
        {"invoice\xE2\x80\xAEtxt.exe", 7, '0'},
        {long_name, 1234, '0'},
        {"folder <x>/", 0, '5'},
    };
    const std::string archive_name = "browser <b>it's<i> & \"names\".tar";
    write_file(dir / archive_name, tar_archive(members));

    // The page exactly as the command writes it; the harness loads it unchanged.
    ASSERT_EQ(run(std::string(KESTRAVON_CLI) + " preview " + q(dir / archive_name) + " -o " + q(dir / "page.html")), 0);
    std::filesystem::copy_file(std::filesystem::path(KESTRAVON_SOURCE_DIR) / "tests/browser/harness.html",
                               dir / "harness.html");
    std::filesystem::create_directories(dir / "profile");

    std::string cmd = (have_tool("timeout") ? "timeout 300 " : "") + chromium +
                      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                      " --disable-background-networking --disable-component-update --disable-sync"
                      " --disable-dev-shm-usage --allow-file-access-from-files --window-size=820,600"
                      " --virtual-time-budget=15000 --user-data-dir=" +
                      q(dir / "profile") + " --dump-dom " + q("file://" + (dir / "harness.html").string()) +
                      " 2>" + q(dir / "chromium.log");
    int status = -1;
    std::string dom = capture(cmd, &status);
    ASSERT_EQ(status, 0) << read_file(dir / "chromium.log");
    const std::string marker = "<pre id=\"result\">RESULT:";
    auto start = dom.find(marker);
    auto end = dom.find(":END", start == std::string::npos ? 0 : start);
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << dom << read_file(dir / "chromium.log");
    start += marker.size();
    nlohmann::json r = nlohmann::json::parse(base64_decode(dom.substr(start, end - start)));
    ASSERT_FALSE(r.contains("error")) << r.dump();

    EXPECT_EQ(r["heading"], archive_name);
    EXPECT_EQ(r["rows"], members.size() + 1);
    EXPECT_EQ(r["paragraphs"][0], "11 items \xC2\xB7 Total contents: 2.85 KB \xC2\xB7 No files extracted");

    std::vector<std::vector<std::string>> want_cells = {{"th:Name", "th:Size"}};
    for (const auto& m : members) {
        // A bidirectional control shows as text, so "invoice<U+202E>txt.exe" cannot read as a .txt file.
        std::string name = m.name;
        if (auto at = name.find("\xE2\x80\xAE"); at != std::string::npos) name.replace(at, 3, "[U+202E]");
        if (m.type == '5') want_cells.push_back({"td:" + kFolder + name, "td:"});
        else want_cells.push_back({"td:" + kFile + name, "td:" + format_size(m.size)});
    }
    EXPECT_EQ(r["cells"].get<std::vector<std::vector<std::string>>>(), want_cells);

    // Only the page's own markup exists: the names added no element and ran nothing.
    EXPECT_EQ(r["tags"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"body", "h1", "head", "html", "meta", "p", "style", "table", "tbody", "td", "th",
                                        "tr"}));
    EXPECT_TRUE(r["ran"].is_null()) << r["ran"];
    EXPECT_EQ(r["title"], "preview page check");

    // Nothing wider than the preview: no horizontal scrolling inside the 820 pixels (less a
    // vertical scroll bar, when the rows are taller than the frame).
    const double viewport = r["viewport"].get<double>();
    EXPECT_LE(viewport, 820.0);
    EXPECT_GE(viewport, 780.0);
    EXPECT_LE(r["scrollWidth"].get<double>(), viewport) << r.dump();
    EXPECT_LE(r["maxRight"].get<double>(), viewport) << r.dump();
}
