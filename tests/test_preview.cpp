// The preview page: size texts, escaping, the title, the page over made-up listings and
// over real archives, the guard, and the command that writes it.
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "extract/extract.hpp"
#include "quicklook.hpp"
#include "test_preview_fixtures.hpp"
#include "test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;

namespace {

// The returned string is a copy made before the page is freed, so callers have nothing to release.
// The copy is taken from a C string and ends at the first NUL, so a page with a NUL inside would
// come back cut short.
std::string preview_of(const std::string& path) {
    char* page = kestravon_preview(path.c_str());
    std::string text(page);
    kestravon_preview_free(page);
    return text;
}

// Fields other than these three keep the defaults of Entry, so the made-up listings depend on
// name, size and is_dir alone.
Entry entry(std::string name, std::uint64_t size, bool is_dir) {
    Entry e;
    e.name = std::move(name);
    e.size = size;
    e.is_dir = is_dir;
    return e;
}
Entry file(std::string name, std::uint64_t size) { return entry(std::move(name), size, false); }
// The size is zero here; a test that needs a folder with a size calls entry directly.
Entry dir(std::string name) { return entry(std::move(name), 0, true); }

}  // namespace

// ---------------------------------------------------------------- format_size

TEST(PreviewFormatSize, Table) {
    struct Case {
        std::uint64_t bytes;
        const char* want;
    };
    // Units are powers of 1000, with at most two decimals and trailing zeros dropped: 1234567 /
    // 1000000 = 1.234567 gives "1.23 MB". The unit is picked before rounding, which is why 999995
    // gives "1000 KB" and not "1 MB".
    const Case cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {999, "999 B"},
        {1000, "1 KB"},
        {1001, "1 KB"},          // 1.001 rounds to 1.00, trimmed
        {1005, "1 KB"},          // 1.005 is 1.00499999... in binary
        {1010, "1.01 KB"},
        {1100, "1.1 KB"},
        {1125, "1.12 KB"},       // exact tie, to even
        {1135, "1.14 KB"},       // 1.135 is above the tie in binary
        {1375, "1.38 KB"},       // exact tie, to even
        {1500, "1.5 KB"},
        {2000, "2 KB"},
        {2500, "2.5 KB"},
        {10240, "10.24 KB"},
        {999499, "999.5 KB"},
        {999994, "999.99 KB"},
        {999995, "1000 KB"},     // rounds up but stays in its unit
        {999999, "1000 KB"},
        {1000000, "1 MB"},
        {1234567, "1.23 MB"},
        {1048576, "1.05 MB"},
        {1000000000, "1 GB"},
        {1000000000000ull, "1 TB"},
        {1000000000000000ull, "1 PB"},
        {1000000000000000000ull, "1 EB"},
        {999999999999999999ull, "1 EB"},  // converts to exactly 1e18
        {std::numeric_limits<std::uint64_t>::max(), "18.45 EB"},
        {9007199254740993ull, "9.01 PB"},  // not representable: converted to the nearest double
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.want) << c.bytes;
}

TEST(PreviewFormatSize, TiesRoundToEvenAcrossUnits) {
    // x.125, x.375, x.625 and x.875 are exact in binary: ties go to the even digit.
    EXPECT_EQ(format_size(1625), "1.62 KB");
    // 1.875 lies exactly between 1.87 and 1.88; 7 is odd, so the tie goes up to 8, while 1.625
    // above goes down to the even 2.
    EXPECT_EQ(format_size(1875), "1.88 KB");
    EXPECT_EQ(format_size(3125000), "3.12 MB");
    EXPECT_EQ(format_size(3375000), "3.38 MB");
    // 1125000000 is 1.125 GB, the same tie as 1125 bytes in KB, so the larger divisor must not
    // disturb the exact value.
    EXPECT_EQ(format_size(1125000000), "1.12 GB");
    EXPECT_EQ(format_size(2625000000000ull), "2.62 TB");
}

// ---------------------------------------------------------------- escape

TEST(PreviewEscape, Table) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Ampersand, both angle brackets and the double quote are replaced; the apostrophe and
    // non-ASCII bytes pass unchanged. Text that already looks escaped is escaped again, so a
    // reader sees the name exactly as stored.
    const Case cases[] = {
        {"", ""},
        {"plain.txt", "plain.txt"},
        {"a<b>c", "a&lt;b&gt;c"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"&amp;", "&amp;amp;"},
        {"&lt;", "&amp;lt;"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert('x')&lt;/script&gt;"},
        {"\xC3\xA9t\xC3\xA9 & \xD7\xA9", "\xC3\xA9t\xC3\xA9 &amp; \xD7\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------- title

TEST(PreviewTitle, LastComponent) {
    struct Case {
        const char* path;
        const char* want;
    };
    // Trailing slashes and a final "." are skipped, but a final ".." gives an empty title and is
    // not resolved: "/a/.." does not become the name of a parent.
    const Case cases[] = {
        {"/a/b.zip", "b.zip"}, {"b.zip", "b.zip"},   {"/a/b/", "b"},     {"/a/b//", "b"}, {"/", ""},
        {"", ""},              {"//", ""},           {"/a/..", ""},      {"..", ""},      {"/a/b/.", "b"},
        {".", ""},             {"./x.tar", "x.tar"}, {"a//b.7z", "b.7z"}, {"/a/../b", "b"}, {"/.hidden", ".hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(quicklook::title_of(c.path), c.want) << c.path;
}

// ---------------------------------------------------------------- the page over made-up listings

TEST(PreviewRender, EmptyListing) {
    // A listing without entries is a success: it gets the ordinary page with zero items, not the
    // unavailable page. The path need not exist, since render uses it for the title.
    EXPECT_EQ(quicklook::render("/x/empty.tar", std::vector<Entry>{}),
              page_of("empty.tar", listing_body("0", "0 B", "")));
}

TEST(PreviewRender, RowsDirectoriesAndTotal) {
    // Rows keep the order of the listing, and is_dir alone marks a folder: "docs/sub" has no
    // trailing slash and still gets a folder row.
    std::vector<Entry> entries = {dir("docs/"), file("docs/a.txt", 1500), dir("docs/sub"),
                                  file("docs/b.bin", 999), file("c", 0)};
    std::string rows = dir_row("docs/") + file_row("docs/a.txt", "1.5 KB") + dir_row("docs/sub") +
                       file_row("docs/b.bin", "999 B") + file_row("c", "0 B");
    // Folders count as items, so five entries give "5". The sizes add up to 1500 + 999 + 0 = 2499
    // bytes, which rounds to "2.5 KB".
    EXPECT_EQ(quicklook::render("/x/y.zip", entries), page_of("y.zip", listing_body("5", "2.5 KB", rows)));
}

TEST(PreviewRender, OneItemStillSaysItems) {
    EXPECT_EQ(quicklook::render("one.zip", std::vector<Entry>{file("a", 1)}),
              page_of("one.zip", listing_body("1", "1 B", file_row("a", "1 B"))));
}

TEST(PreviewRender, DirectorySizesDoNotCount) {
    // Some archives could carry a size on a folder entry. The 4096 here must appear neither in the
    // row nor in the total, while the folder still counts as an item.
    std::vector<Entry> entries = {entry("d/", 4096, true), file("f", 10)};
    EXPECT_EQ(quicklook::render("t.tar", entries),
              page_of("t.tar", listing_body("2", "10 B", dir_row("d/") + file_row("f", "10 B"))));
}

TEST(PreviewRender, TotalSaturates) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // With plain 64-bit addition the first two sizes would wrap round to 4 and the third would
    // bring the sum to 3, so the page would claim "3 B". The sum has to stay at the maximum once
    // it is reached.
    std::vector<Entry> entries = {file("a", max - 5), file("b", 10), file("c", max)};
    std::string rows = file_row("a", "18.45 EB") + file_row("b", "10 B") + file_row("c", "18.45 EB");
    EXPECT_EQ(quicklook::render("big.tar", entries), page_of("big.tar", listing_body("3", "18.45 EB", rows)));
    // Just below the limit nothing saturates.
    EXPECT_EQ(quicklook::render("b.tar", std::vector<Entry>{file("a", max - 1), file("b", 1)}),
              page_of("b.tar", listing_body("2", "18.45 EB", file_row("a", "18.45 EB") + file_row("b", "1 B"))));
}

TEST(PreviewRender, NamesAreEscapedTitleToo) {
    // The second name holds a ready-made entity. It must come out escaped once more, or the
    // browser would show a bare ampersand instead of the five characters in the archive.
    std::vector<Entry> entries = {file("<b>&\"it's\".txt", 5), file("&amp;.txt", 6), dir("<dir>/")};
    std::string rows = file_row("&lt;b&gt;&amp;&quot;it's&quot;.txt", "5 B") + file_row("&amp;amp;.txt", "6 B") +
                       dir_row("&lt;dir&gt;/");
    EXPECT_EQ(quicklook::render("/tmp/a&b<c>\"d'.zip", entries),
              page_of("a&amp;b&lt;c&gt;&quot;d'.zip", listing_body("3", "11 B", rows)));
}

TEST(PreviewRender, FailedListingWhateverTheError) {
    // The six kinds of error all lead to one page that carries the title and no reason, so a
    // caller cannot tell a wrong password from a damaged archive by the page.
    const Error errors[] = {Error::unknown_format(), Error::password_required(), Error::wrong_password(),
                            Error::damaged("bad"), Error::io(IoError::os(2)), Error::other("x")};
    for (const auto& e : errors)
        EXPECT_EQ(quicklook::render("/a/b/x.7z", quicklook::Listing(fail(e))), unavailable_page("x.7z"))
            << e.display();
}

TEST(PreviewRender, RowLimit) {
    // Each made-up file is one byte long, so the total in bytes equals the number of entries and
    // shows whether entries past the row limit were added in.
    auto make = [](std::size_t n) {
        std::vector<Entry> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(file("f" + std::to_string(i), 1));
        return v;
    };
    std::string rows;
    // These 10,000 rows are the expected rows in all three checks below; the extra true passed to
    // listing_body marks the pages where rows were left out.
    for (int i = 0; i < 10000; ++i) rows += file_row("f" + std::to_string(i), "1 B");
    EXPECT_EQ(quicklook::render("a.tar", make(10000)), page_of("a.tar", listing_body("10000", "10 KB", rows)));
    // The total covers every member, the rows only the first 10,000.
    EXPECT_EQ(quicklook::render("a.tar", make(10001)),
              page_of("a.tar", listing_body("10001", "10 KB", rows, true)));
    // 10,001 bytes still reads "10 KB", the same as 10,000, so this larger count is what proves
    // the total: 12,345 bytes gives "12.35 KB", where the shown rows alone would give "10 KB".
    EXPECT_EQ(quicklook::render("a.tar", make(12345)),
              page_of("a.tar", listing_body("12345", "12.35 KB", rows, true)));
}

TEST(PreviewRender, NulInANameBecomesReplacementCharacter) {
    // The explicit length of 10 keeps both NULs in the name; without it the string would end after
    // the first letter.
    std::vector<Entry> entries = {file(std::string("a\0b<\0>.txt", 10), 3), file("z", 1)};
    std::string page = quicklook::render("n.zip", entries);
    // The expected name is split into two literals because a hex escape takes every hex digit that
    // follows, and the letter b would otherwise become part of the last byte.
    EXPECT_EQ(page, page_of("n.zip", listing_body("2", "4 B",
                                                  file_row("a\xEF\xBF\xBD" "b&lt;\xEF\xBF\xBD&gt;.txt", "3 B") +
                                                      file_row("z", "1 B"))));
    // The page is handed out as a C string by kestravon_preview, so a NUL left in it would cut off
    // the rest of the table there.
    EXPECT_EQ(page.find('\0'), std::string::npos);
}

// A bidirectional control would make a name read in another order ("gnp.exe" after U+202E
// reads as "exe.png"); each one is shown as text, and every other character, the nearest
// look-alikes included, stays as it is.
TEST(PreviewRender, BidirectionalControlsInNamesAreShownAsText) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"\u202Egnp.exe", "[U+202E]gnp.exe"},
        {"a\u202Ab\u202Bc\u202Cd\u202De", "a[U+202A]b[U+202B]c[U+202C]d[U+202D]e"},
        {"\u2066x\u2067y\u2068z\u2069", "[U+2066]x[U+2067]y[U+2068]z[U+2069]"},
        {"l\u200Er\u200F<", "l[U+200E]r[U+200F]&lt;"},
        // Neighbours that are not controls: U+2029, U+202F, U+2065, U+206A, U+200D.
        {"\u2029\u202F\u2065\u206A\u200D", "\u2029\u202F\u2065\u206A\u200D"},
        // The encoding's bytes at a name's end, cut short, are not a character.
        {"end\xE2\x80", "end\xEF\xBF\xBD"},
    };
    // Each name stands alone in its listing, so a failure points to one row. The replacement must
    // work together with escaping and repair, as the cases with an angle bracket and a cut-off
    // sequence show.
    for (const auto& c : cases) {
        EXPECT_EQ(quicklook::render("n.zip", std::vector<Entry>{file(c.name, 1)}),
                  page_of("n.zip", listing_body("1", "1 B", file_row(c.shown, "1 B"))))
            << c.shown;
    }
    // Titles and folder rows go through the same replacement as file rows.
    EXPECT_EQ(quicklook::render("/d/\u202Egnp.zip", std::vector<Entry>{dir("\u2067d/")}),
              page_of("[U+202E]gnp.zip", listing_body("1", "0 B", dir_row("[U+2067]d/"))));
    // The unavailable page shows the title too, so the replacement has to happen on the failure
    // path as well; the missing archive forces that path.
    EXPECT_EQ(preview_of("/nonexistent/\u202Efdp.exe.zip"), unavailable_page("[U+202E]fdp.exe.zip"));
}

TEST(PreviewRender, MalformedNameIsShownRepaired) {
    // One bad byte becomes one U+FFFD, and the angle bracket right after it must survive the
    // repair and still be escaped.
    std::vector<Entry> entries = {file("bad\xFF<.txt", 1)};
    EXPECT_EQ(quicklook::render("n.tar", entries),
              page_of("n.tar", listing_body("1", "1 B", file_row("bad\xEF\xBF\xBD&lt;.txt", "1 B"))));
}

// ---------------------------------------------------------------- the guard and the path

TEST(PreviewGuard, AnyFaultGivesThePlainText) {
    // Both lambdas state their return type because a body that just throws would otherwise be
    // deduced to return void and could not be stored as a Lister.
    quicklook::Lister throws_std = [](const Path&) -> quicklook::Listing { throw std::runtime_error("reader fault"); };
    quicklook::Lister throws_int = [](const Path&) -> quicklook::Listing { throw 42; };
    EXPECT_EQ(quicklook::page("/x/a.zip", throws_std), "Archive preview unavailable");
    // An int is not derived from std::exception, so this case passes only if the guard catches
    // everything. The answer is bare text rather than a page, since building the page may be what
    // failed.
    EXPECT_EQ(quicklook::page("/x/a.zip", throws_int), "Archive preview unavailable");
}

TEST(PreviewGuard, PathIsRepairedBeforeListingAndTitle) {
    std::string seen;
    quicklook::Lister record = [&](const Path& p) -> quicklook::Listing {
        seen = p.string();
        return std::vector<Entry>{};
    };
    // The byte C3 announces a two-byte character, but a dot follows. Just that byte is replaced,
    // and the dot is kept as part of ".zip".
    EXPECT_EQ(quicklook::page("/d\xFF/a\xC3.zip", record),
              page_of("a\xEF\xBF\xBD.zip", listing_body("0", "0 B", "")));
    // The listing receives the repaired path, not the original bytes, so the file opened and the
    // title shown come from the same text.
    EXPECT_EQ(seen, "/d\xEF\xBF\xBD/a\xEF\xBF\xBD.zip");
}

TEST(PreviewEntry, FailuresGiveTheUnavailablePageUnderTheName) {
    ScratchDir dir;
    write_file(dir / "notes.txt", "just some text, not an archive\n");
    // The first four bytes are the signature of a ZIP member header, so the file looks like a ZIP
    // at its start but has no central directory to list.
    write_file(dir / "fake.zip", "PK\x03\x04 but nothing after it");
    struct Case {
        std::string path, title;
    };
    // The cases mix a missing file, a file that is no archive, a truncated one, a file path with a
    // slash after it, a folder, paths without a name and a malformed name. The title still follows
    // the last-component rule in each.
    const Case cases[] = {
        {(dir / "missing.zip").string(), "missing.zip"},
        {(dir / "notes.txt").string(), "notes.txt"},
        {(dir / "fake.zip").string(), "fake.zip"},
        {(dir / "notes.txt").string() + "/", "notes.txt"},
        {dir.path().string() + "/", dir.path().filename().string()},
        {"/", ""},
        {"", ""},
        {(dir / "\xFF\xFE.zip").string(), "\xEF\xBF\xBD\xEF\xBF\xBD.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview_of(c.path), unavailable_page(c.title)) << c.path;
}

// There is no assertion: the test passes if the call returns, which lets callers free without
// checking for null first.
TEST(PreviewEntry, FreeAcceptsNull) { kestravon_preview_free(nullptr); }

// ---------------------------------------------------------------- real archives

TEST(PreviewArchive, EmptyTar) {
    ScratchDir dir;
    // This is the empty listing again, now through the real reader: an archive with no members
    // must not be mistaken for an unreadable one.
    write_file(dir / "empty.tar", tar_archive({}));
    EXPECT_EQ(preview_of((dir / "empty.tar").string()), page_of("empty.tar", listing_body("0", "0 B", "")));
}

TEST(PreviewArchive, TarWithDirectoriesAndEscapedNames) {
    ScratchDir dir;
    // Each member is a name, a size and the tar type flag, where '5' is a directory and '0' a
    // regular file.
    std::vector<TarMember> members = {
        {"docs/", 0, '5'},
        {"docs/a <b> & \"c\" 'd'.txt", 1500, '0'},
        {"docs/&amp;.txt", 1125, '0'},
        {"docs/sub/", 0, '5'},
        {"docs/sub/empty", 0, '0'},
    };
    write_file(dir / "mix.tar", tar_archive(members));
    std::string rows = dir_row("docs/") + file_row("docs/a &lt;b&gt; &amp; &quot;c&quot; 'd'.txt", "1.5 KB") +
                       file_row("docs/&amp;amp;.txt", "1.12 KB") + dir_row("docs/sub/") +
                       file_row("docs/sub/empty", "0 B");
    // The total is 1500 + 1125 = 2625 bytes, an exact tie at 2.625 that goes to the even digit and
    // reads "2.62 KB".
    EXPECT_EQ(preview_of((dir / "mix.tar").string()), page_of("mix.tar", listing_body("5", "2.62 KB", rows)));
}

TEST(PreviewArchive, RowLimitOnARealArchive) {
    ScratchDir dir;
    // The two sizes sit on either side of the row limit, so the second run must drop exactly one
    // row, m10000, and still report 10001 items.
    for (std::size_t n : {std::size_t{10000}, std::size_t{10001}}) {
        std::vector<TarMember> members;
        std::string rows;
        for (std::size_t i = 0; i < n; ++i) {
            members.push_back({"m" + std::to_string(i), 0, '0'});
            if (i < 10000) rows += file_row("m" + std::to_string(i), "0 B");
        }
        std::string name = "n" + std::to_string(n) + ".tar.gz";
        write_file(dir / name, gzip(tar_archive(members)));
        EXPECT_EQ(preview_of((dir / name).string()),
                  page_of(name, listing_body(std::to_string(n), "0 B", rows, n > 10000)))
            << n;
    }
}

TEST(PreviewArchive, LongAndUnicodeNames) {
    ScratchDir dir;
    // The part after the slash is 254 bytes, more than the 100-byte name field of a tar header can
    // hold, so the reader must take the name from an extension and show it whole.
    std::string long_name = "deep/" + std::string(250, 'n') + ".txt";
    std::vector<TarMember> members = {{long_name, 7, '0'}, {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", 2, '0'}};
    write_file(dir / "u.tar", tar_archive(members));
    EXPECT_EQ(preview_of((dir / "u.tar").string()),
              page_of("u.tar", listing_body("2", "9 B",
                                            file_row(long_name, "7 B") +
                                                file_row("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", "2 B"))));
}

TEST(PreviewArchive, GnuTarAsOracle) {
    if (!have_tool("tar")) GTEST_SKIP() << "GNU tar is not installed";
    ScratchDir dir;
    write_file(dir / "in/a.txt", std::string(1234567, 'a'));
    write_file(dir / "in/b & c.txt", "bc");
    std::filesystem::create_directories(dir / "in/empty");
    // Naming the three paths fixes the row order and keeps "in" itself out of the archive. The
    // quotes stop the shell from treating the ampersand as an operator.
    ASSERT_EQ(run("cd " + q(dir.path()) + " && tar --format=gnu -czf out.tgz in/a.txt 'in/b & c.txt' in/empty"), 0);
    // GNU tar stores a directory with a slash at the end, hence "in/empty/" although the command
    // names it without one.
    std::string rows = file_row("in/a.txt", "1.23 MB") + file_row("in/b &amp; c.txt", "2 B") + dir_row("in/empty/");
    EXPECT_EQ(preview_of((dir / "out.tgz").string()), page_of("out.tgz", listing_body("3", "1.23 MB", rows)));
}

TEST(PreviewArchive, SingleStreamIsOneEmptyMember) {
    ScratchDir dir;
    // A bare compressed stream has no member list, so the one row takes the archive's name without
    // its last extension. Its size is shown as zero even though 5000 bytes would come out.
    write_file(dir / "report.txt.gz", gzip(std::string(5000, 'r')));
    EXPECT_EQ(preview_of((dir / "report.txt.gz").string()),
              page_of("report.txt.gz", listing_body("1", "0 B", file_row("report.txt", "0 B"))));

    struct Tool {
        const char* tool;
        const char* cmd;
        const char* file;
        const char* shown;
    };
    // The last field is the expected row text, already escaped. The name with angle brackets
    // checks that a member name derived from the file name is escaped like a stored one.
    const Tool tools[] = {{"xz", "xz -c", "data.xz", "data"},
                          {"bzip2", "bzip2 -c", "data.bz2", "data"},
                          {"zstd", "zstd -q -c", "data<1>.zst", "data&lt;1&gt;"}};
    write_file(dir / "plain", std::string(3000, 'p'));
    for (const auto& t : tools) {
        // A missing compressor skips its own row and leaves the others to run.
        if (!have_tool(t.tool)) continue;
        ASSERT_EQ(run(std::string(t.cmd) + " " + q(dir / "plain") + " > " + q(dir / t.file)), 0);
        // page_of takes its title as finished markup, so the raw file name has to be escaped
        // first.
        std::string title = escape(t.file);
        EXPECT_EQ(preview_of((dir / t.file).string()),
                  page_of(title, listing_body("1", "0 B", file_row(t.shown, "0 B"))))
            << t.file;
    }
}

TEST(PreviewArchive, ZipNameWithNulStillGivesACompletePage) {
    ScratchDir dir;
    // The length of 7 keeps the NUL and the text after it in the name. The entry "folder/" has no
    // data and is expected as a folder because of its slash.
    write_file(dir / "nul.zip", zip_archive({{std::string("a\0b.txt", 7), "abc"}, {"folder/", ""}, {"z.txt", "zz"}}));
    auto listed = list(dir / "nul.zip");
    ASSERT_TRUE(listed) << listed.error().display();
    // The check must stop the test on failure, because the first entry is read just below.
    ASSERT_EQ(listed->size(), 3u);
    // However the reader hands the name over, a NUL in it is shown as U+FFFD.
    std::string shown;
    // The expected name is built from what the reader returned, so the test holds whether the
    // reader keeps the text after the NUL or ends the name there.
    for (char c : (*listed)[0].name) shown += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    std::string page = preview_of((dir / "nul.zip").string());
    EXPECT_EQ(page, page_of("nul.zip", listing_body("3", "5 B",
                                                    file_row(shown, "3 B") + dir_row("folder/") +
                                                        file_row("z.txt", "2 B"))));
    EXPECT_EQ(page.find('\0'), std::string::npos);
}

TEST(PreviewArchive, EncryptedDirectoryIsUnavailable) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz is not installed";
    ScratchDir dir;
    write_file(dir / "secret.txt", "hidden");
    // The option -mhe=on encrypts the archive's header along with the data. Without it the names
    // could be listed without a password and the preview would show them.
    ASSERT_EQ(run("cd " + q(dir.path()) + " && 7zz a -bso0 -bsp0 -pSecret -mhe=on locked.7z secret.txt"), 0);
    EXPECT_EQ(preview_of((dir / "locked.7z").string()), unavailable_page("locked.7z"));
}

TEST(PreviewArchive, BundledSample) {
    std::string page = preview_of(std::string(KESTRAVON_SOURCE_DIR) + "/samples/sample.tar.gz");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The sample's own rows are not spelled out and may change without touching the test.
    EXPECT_EQ(page.rfind(page_of("sample.tar.gz", "<p>"), 0), 0u) << page;
    EXPECT_NE(page.find("</table>"), std::string::npos);
}

// ---------------------------------------------------------------- the command

TEST(PreviewCommand, WritesThePageByteForByte) {
    ScratchDir dir;
    write_file(dir / "c.tar", tar_archive({{"x & y", 2000, '0'}}));
    // One path is a real archive and the other does not exist. The command must succeed for both,
    // because the unavailable page is a normal result and not a command error.
    for (const std::string& path : {(dir / "c.tar").string(), (dir / "none.zip").string()}) {
        std::string want = preview_of(path);
        int status = -1;
        EXPECT_EQ(capture(std::string(KESTRAVON_CLI) + " preview " + q(path), &status), want);
        EXPECT_EQ(status, 0);
        ASSERT_EQ(run(std::string(KESTRAVON_CLI) + " preview " + q(path) + " -o " + q(dir / "out.html")), 0);
        EXPECT_EQ(read_file(dir / "out.html"), want);
        // The long option comes before the path here and the short one after it above, so both
        // spellings and both orders are covered.
        ASSERT_EQ(run(std::string(KESTRAVON_CLI) + " preview --output " + q(dir / "out2.html") + " " + q(path)), 0);
        EXPECT_EQ(read_file(dir / "out2.html"), want);
    }
    // The second round wrote over the first round's file, so nothing of the earlier page may
    // remain in it.
    EXPECT_EQ(read_file(dir / "out.html"), unavailable_page("none.zip"));
}

// ---------------------------------------------------------------- budget

// A TAR-family archive whose listing would decode more than the budget allows gets the
// "Contents unavailable" page; within the budget the page is the ordinary one.
TEST(PreviewBudget, DecodedBytesAndTimeStopTheWalk) {
    ScratchDir dir;
    // 48 MiB of member data that compresses to a few tens of KiB, then a second member
    // that the walk only reaches past the data.
    std::vector<TarMember> members = {{"zeros.bin", 48u << 20, '0'}, {"after.txt", 5, '0'}};
    write_file(dir / "bomb.tar.gz", gzip(tar_archive(members)));
    const std::string path = (dir / "bomb.tar.gz").string();
    // 48 MiB is 50331648 bytes, which reads "50.33 MB"; the five bytes of the second member do not
    // change the rounded total.
    const std::string full =
        page_of("bomb.tar.gz", listing_body("2", "50.33 MB", file_row("zeros.bin", "50.33 MB") + file_row("after.txt", "5 B")));

    // A budget is a decoded-byte limit followed by milliseconds. Zero does not mean "nothing
    // allowed": for bytes it selects the default and for time it means no limit.
    struct Case {
        PreviewBudget budget;
        bool shown;
    } cases[] = {
        {{1u << 20, 0}, false},           // 1 MiB of decoding: stops inside the first member
        {{47u << 20, 0}, false},          // just short of the data
        {{64u << 20, 0}, true},           // enough for the whole stream
        {{64u << 20, 1}, false},          // a millisecond is not enough to decode 48 MiB
        {{0, 0}, true},                   // the default: at least 256 MiB, no time limit
        {PreviewBudget{}, true},          // the default of kestravon_preview
    };
    for (const auto& c : cases) {
        std::string page = preview_page(path, c.budget);
        // Running out of budget gives the unavailable page, not a partial table, even if the first
        // member's name had already been read.
        EXPECT_EQ(page, c.shown ? full : unavailable_page("bomb.tar.gz"))
            << c.budget.decoded_bytes << " bytes, " << c.budget.milliseconds << " ms";
    }
    EXPECT_EQ(preview_of(path), full);
}

// The default decoded-byte budget grows with the archive: 1000 times its size, never less
// than 256 MiB; formats that read only their directory are not limited at all.
TEST(PreviewBudget, DefaultScalesWithTheArchive) {
    ScratchDir dir;
    // The sizes fall on both sides of the floor of 268435456 bytes: 10 gives 10000 and takes the
    // floor, 300000 gives 300000000 and passes it, and 3 MiB gives 3145728000.
    for (std::uint64_t size : {std::uint64_t{10}, std::uint64_t{300000}, std::uint64_t{3u << 20}}) {
        write_file(dir / "f", std::string(size, 'x'));
        ListBudget b = quicklook::list_budget(dir / "f", PreviewBudget{});
        EXPECT_EQ(b.decoded_bytes, std::max<std::uint64_t>(256u << 20, size * 1000)) << size;
    }
    // A file whose size cannot be read gets the floor instead of an error; the failure is left to
    // the listing that follows.
    EXPECT_EQ(quicklook::list_budget(dir / "missing", PreviewBudget{}).decoded_bytes, 256u << 20);
    // An explicit limit is used as given, with neither the floor nor the scaling applied, although
    // the file is 3 MiB by now.
    EXPECT_EQ(quicklook::list_budget(dir / "f", PreviewBudget{123, 0}).decoded_bytes, 123u);
}

// The command's preview takes the same budget.
TEST(PreviewBudget, CommandOptions) {
    ScratchDir dir;
    write_file(dir / "b.tar.gz", gzip(tar_archive({{"zeros.bin", 8u << 20, '0'}})));
    const std::string cli = std::string(KESTRAVON_CLI) + " preview " + q((dir / "b.tar.gz").string());
    // 8 MiB is 8388608 bytes, shown as "8.39 MB". The limits tried below, 1M and 16M, lie on
    // either side of it.
    const std::string shown = page_of("b.tar.gz", listing_body("1", "8.39 MB", file_row("zeros.bin", "8.39 MB")));
    int status = -1;
    EXPECT_EQ(capture(cli, &status), shown);
    EXPECT_EQ(status, 0);
    // A budget that runs out changes the page but not the exit status, which stays 0.
    EXPECT_EQ(capture(cli + " --max-decoded 1M", &status), unavailable_page("b.tar.gz"));
    EXPECT_EQ(status, 0);
    // Zero seconds means no time limit, so the whole page is still expected.
    EXPECT_EQ(capture(cli + " --max-decoded 16M --max-seconds 0", &status), shown);
    // Unusable values are refused with status 2. Zero is among them for the byte option, although
    // a zero in PreviewBudget selects the default.
    for (const char* bad : {" --max-decoded 0", " --max-decoded lots", " --max-seconds -1"}) {
        capture(cli + bad + " 2>/dev/null", &status);
        EXPECT_EQ(status, 2) << bad;
    }
}
