// Archive layouts that take different paths through listing and creation: ZIP directories
// in and out of local-header order (and broken ones), the preview page built while the
// entries arrive, ZIP members around the size below which they are compressed in one
// pass, and 7z members whose dictionary is cut down to their size.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "quicklook.hpp"
#include "test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;

namespace {

std::uint32_t crc32_of(const std::string& s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put16(std::string& o, std::uint32_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& o, std::uint32_t v) {
    put16(o, v & 0xFFFF);
    put16(o, v >> 16);
}

struct Member {
    std::string name, data;
};

// A ZIP of stored members whose central records come in `order` (indexes into members);
// `patch` may then change the central record of member i (offset into the text of the
// record) before the archive is put together.
struct ZipLayout {
    std::vector<Member> members;
    std::vector<std::size_t> order;
    std::function<void(std::size_t member, std::string& record, std::vector<std::uint32_t>& offsets)> patch;
    std::function<void(std::string& data_area, const std::vector<std::uint32_t>& offsets)> patch_data;
    std::int64_t count_delta = 0;
};

std::string build_zip(const ZipLayout& z) {
    std::string data;
    std::vector<std::uint32_t> offsets;
    for (const auto& m : z.members) {
        offsets.push_back(static_cast<std::uint32_t>(data.size()));
        put32(data, 0x04034b50);
        put16(data, 20);
        put16(data, 0);
        put16(data, 0);
        put16(data, 0);
        put16(data, 0x21);
        put32(data, crc32_of(m.data));
        put32(data, static_cast<std::uint32_t>(m.data.size()));
        put32(data, static_cast<std::uint32_t>(m.data.size()));
        put16(data, static_cast<std::uint32_t>(m.name.size()));
        put16(data, 0);
        data += m.name;
        data += m.data;
    }
    if (z.patch_data) z.patch_data(data, offsets);
    std::string cd;
    for (std::size_t i : z.order) {
        const auto& m = z.members[i];
        std::string r;
        put32(r, 0x02014b50);
        put16(r, 20);
        put16(r, 20);
        put16(r, 0);
        put16(r, 0);
        put16(r, 0);
        put16(r, 0x21);
        put32(r, crc32_of(m.data));
        put32(r, static_cast<std::uint32_t>(m.data.size()));
        put32(r, static_cast<std::uint32_t>(m.data.size()));
        put16(r, static_cast<std::uint32_t>(m.name.size()));
        put16(r, 0);
        put16(r, 0);
        put16(r, 0);
        put16(r, 0);
        put32(r, 0);
        put32(r, offsets[i]);
        r += m.name;
        if (z.patch) z.patch(i, r, offsets);
        cd += r;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    auto count = static_cast<std::uint32_t>(static_cast<std::int64_t>(z.order.size()) + z.count_delta);
    put16(end, count);
    put16(end, count);
    put32(end, static_cast<std::uint32_t>(cd.size()));
    put32(end, static_cast<std::uint32_t>(data.size()));
    put16(end, 0);
    return data + cd + end;
}

std::string preview_of(const std::filesystem::path& path) {
    char* page = kestravon_preview(path.c_str());
    std::string text(page);
    kestravon_preview_free(page);
    return text;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

void set32(std::string& s, std::size_t at, std::uint32_t v) {
    std::string b;
    put32(b, v);
    s.replace(at, 4, b);
}

}  // namespace

// Listing gives the directory's entries in directory order whatever the layout, refuses the
// same broken layouts, and the preview page agrees with a page rendered from list().
TEST(ZipListingLayout, OrderAndFaults) {
    const std::vector<Member> abc = {{"a.txt", "alpha"}, {"dir/", ""}, {"dir/c.txt", std::string(3000, 'c')}};
    struct Case {
        const char* what;
        ZipLayout layout;
        std::vector<std::string> want;  // empty: the listing fails as damaged
    };
    std::vector<Case> cases;
    cases.push_back({"in order", {abc, {0, 1, 2}, nullptr, nullptr, 0}, {"a.txt", "dir/", "dir/c.txt"}});
    cases.push_back({"directory in reverse order", {abc, {2, 1, 0}, nullptr, nullptr, 0}, {"dir/c.txt", "dir/", "a.txt"}});
    cases.push_back({"directory out of order", {abc, {1, 2, 0}, nullptr, nullptr, 0}, {"dir/", "dir/c.txt", "a.txt"}});
    cases.push_back({"two records share a local header",
                     {abc, {0, 1, 2},
                      [](std::size_t i, std::string& r, std::vector<std::uint32_t>& off) {
                          if (i == 1) set32(r, 42, off[0]);
                      },
                      nullptr, 0},
                     {}});
    cases.push_back({"data reaches into the next local header",
                     {abc, {0, 1, 2},
                      [](std::size_t i, std::string& r, std::vector<std::uint32_t>&) {
                          if (i == 0) set32(r, 20, 40);
                      },
                      nullptr, 0},
                     {}});
    cases.push_back({"last member's data reaches into the directory",
                     {abc, {0, 1, 2},
                      [](std::size_t i, std::string& r, std::vector<std::uint32_t>&) {
                          if (i == 2) set32(r, 20, 3100);
                      },
                      nullptr, 0},
                     {}});
    cases.push_back({"a local header without its signature",
                     {abc, {0, 1, 2}, nullptr,
                      [](std::string& data, const std::vector<std::uint32_t>& off) { data[off[2]] = 'X'; }, 0},
                     {}});
    cases.push_back({"local header disagrees with the directory",
                     {abc, {0, 1, 2}, nullptr,
                      [](std::string& data, const std::vector<std::uint32_t>& off) { data[off[1] + 8] = 8; }, 0},
                     {}});
    cases.push_back({"end record counts one entry less", {abc, {0, 1, 2}, nullptr, nullptr, -1}, {}});

    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = dir / "t.zip";
        write_file(path, build_zip(c.layout));
        auto listed = list(path);
        if (c.want.empty()) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().kind(), ErrorKind::Damaged) << listed.error().display();
        } else {
            ASSERT_TRUE(listed) << listed.error().display();
            EXPECT_EQ(names_of(*listed), c.want);
            for (const auto& e : *listed) {
                auto m = std::find_if(abc.begin(), abc.end(), [&](const Member& x) { return x.name == e.name; });
                ASSERT_NE(m, abc.end());
                EXPECT_EQ(e.size, m->data.size());
                EXPECT_EQ(e.is_dir, e.name.back() == '/');
            }
        }
        EXPECT_EQ(preview_of(path), quicklook::render(path.string(), listed));
    }
}

// The page built while the entries arrive equals the page over the whole list, past the
// row limit too, for each kind of archive.
TEST(PreviewStreaming, AgreesWithTheWholeListPastTheRowLimit) {
    ScratchDir dir;
    ZipLayout z;
    for (int i = 0; i < 10001; ++i) {
        z.members.push_back({"m/" + std::to_string(i) + (i % 7 == 0 ? "/" : ".txt"), i % 7 == 0 ? "" : std::string(i % 5, 'x')});
        z.order.push_back(static_cast<std::size_t>(i));
    }
    auto zip_path = dir / "many.zip";
    write_file(zip_path, build_zip(z));
    std::vector<std::filesystem::path> archives{zip_path};
    if (have_tool("tar")) {
        // The same members as a TAR.GZ.
        ASSERT_EQ(run("mkdir -p " + q(dir / "t") + " && cd " + q(dir / "t") + " && unzip -qq " + q(zip_path) +
                      " && tar -czf " + q(dir / "many.tar.gz") + " m"),
                  0);
        archives.push_back(dir / "many.tar.gz");
        if (have_tool("7zz")) {
            ASSERT_EQ(run("cd " + q(dir / "t") + " && 7zz a -bd -bso0 " + q(dir / "many.7z") + " m"), 0);
            archives.push_back(dir / "many.7z");
        }
    }
    for (const auto& a : archives) {
        SCOPED_TRACE(a.string());
        auto listed = list(a);
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_GE(listed->size(), 10001u);
        std::string page = preview_of(a);
        EXPECT_EQ(page, quicklook::render(a.string(), listed));
        EXPECT_NE(page.find("<p>Showing first 10,000 items.</p>"), std::string::npos);
    }
}

// Members below, at and above the size up to which a ZIP member is compressed in one pass
// come out whole, with and without a password, and the peer reads them.
TEST(ZipCreateWhole, SizesAroundTheOnePassLimit) {
    if (!have_tool("unzip")) GTEST_SKIP() << "unzip is not installed";
    ScratchDir dir;
    const std::size_t limit = 1 << 20;
    const std::vector<std::size_t> sizes{0, 1, 19, 20, 70000, limit - 1, limit, limit + 1, 3 * limit};
    std::filesystem::create_directories(dir / "in");
    std::uint32_t x = 12345;
    for (std::size_t n : sizes) {
        std::string data(n, '\0');
        // Text with repeats and some noise, so that Deflate has work to do.
        for (std::size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            data[i] = (i % 64 < 48) ? static_cast<char>('a' + (i / 64) % 26) : static_cast<char>('0' + (x >> 24) % 10);
        }
        write_file(dir / "in" / ("f" + std::to_string(n)), data);
    }
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "with a password" : "without a password");
        CreateOptions o;
        o.format = Format::Zip;
        o.preset = Preset::Normal;
        if (encrypted) o.password = "pw";
        auto out = dir / (encrypted ? "e.zip" : "p.zip");
        auto made = create({dir / "in"}, out, o);
        ASSERT_TRUE(made) << made.error().display();
        if (!encrypted) {
            EXPECT_EQ(run("unzip -tqq " + q(out) + " >/dev/null 2>&1"), 0);
        }
        ExtractOptions xo;
        if (encrypted) xo.password = "pw";
        auto back = dir / (encrypted ? "xe" : "xp");
        auto r = extract(out, back, xo);
        ASSERT_TRUE(r) << r.error().display();
        for (std::size_t n : sizes) {
            std::string name = "f" + std::to_string(n);
            EXPECT_EQ(read_file(back / "in" / name), read_file(dir / "in" / name)) << name;
            if (!encrypted) {
                EXPECT_EQ(capture("unzip -p " + q(out) + " " + q("in/" + name)), read_file(dir / "in" / name)) << name;
            }
        }
    }
}

// Each 7z member's dictionary is no larger than the member needs; the peer tests the
// archive and reads every member back, and the header (stored compressed) lists.
TEST(SevenzCreateDictionary, CutToTheMemberSize) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    std::filesystem::create_directories(dir / "in");
    const std::vector<std::size_t> sizes{0, 1, 5000, 65536, 70000, 300000};
    for (std::size_t n : sizes) {
        std::string data;
        for (std::size_t i = 0; data.size() < n; ++i) data += "line " + std::to_string(i * 7919 % 1000) + "\n";
        data.resize(n);
        write_file(dir / "in" / ("f" + std::to_string(n)), data);
    }
    for (bool with_password : {false, true}) {
        SCOPED_TRACE(with_password ? "content encrypted, names not" : "plain");
        CreateOptions o;
        o.format = Format::SevenZip;
        o.preset = Preset::Normal;
        if (with_password) o.password = "pw";
        auto out = dir / (with_password ? "e.7z" : "p.7z");
        auto made = create({dir / "in"}, out, o);
        ASSERT_TRUE(made) << made.error().display();
        std::string pw = with_password ? " -ppw" : "";
        EXPECT_EQ(run("7zz t -bd" + pw + " " + q(out) + " >/dev/null 2>&1"), 0);
        // Names are listed without the password in both.
        auto listed = list(out);
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_EQ(listed->size(), sizes.size() + 1);
        std::string slt = capture("7zz l -slt" + pw + " " + q(out));
        for (std::size_t n : sizes) {
            std::string name = "f" + std::to_string(n);
            EXPECT_EQ(capture("7zz e -so -bd" + pw + " " + q(out) + " " + q("in/" + name) + " 2>/dev/null"),
                      read_file(dir / "in" / name))
                << name;
        }
        // The 8 MiB dictionary of the preset is never named: every member is smaller.
        EXPECT_EQ(slt.find("LZMA2:23"), std::string::npos) << slt;
        EXPECT_NE(slt.find("LZMA2:12"), std::string::npos) << slt;  // the 1-byte member: 4 KiB
    }
}
