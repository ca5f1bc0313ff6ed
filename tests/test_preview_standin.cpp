// The preview provider driven through the stand-in for Quick Look: file URLs, the reply's
// type and size, the data callback, and the entry point that delivers requests.
#include <sstream>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "preview_logic.hpp"
#include "standin/preview_provider.hpp"
#include "test_preview_fixtures.hpp"
#include "test_util.hpp"

using namespace kestravon;
using namespace kestravon::test;
using namespace kestravon::standin;

// Checks URL parsing from both sides: a table of URLs with the exact path bytes expected, then a
// list that must be refused.
TEST(PreviewStandinURL, PathIsPercentDecoded) {
    struct Case {
        const char* url;
        const char* path;
    };
    // The cases fix the order of the steps. "%25%23" must give "%#", so decoding happens once and
    // the fragment is cut before it, or the decoded # would end the path. A trailing slash is
    // dropped except for the root, and %FF stays a raw byte although it is not valid UTF-8.
    const Case cases[] = {
        {"file:///tmp/a.zip", "/tmp/a.zip"},
        {"file:///tmp/my%20archive.zip", "/tmp/my archive.zip"},
        {"file://localhost/tmp/a.zip", "/tmp/a.zip"},
        {"FILE://LocalHost/x", "/x"},
        {"file:///tmp/%3Cb%3E%26%22q%22%27.tar", "/tmp/<b>&\"q\"'.tar"},
        {"file:///tmp/caf%C3%A9%2btea.7z", "/tmp/caf\xC3\xA9+tea.7z"},
        {"file:///tmp/100%25%23.zip", "/tmp/100%#.zip"},
        {"file:///tmp/a.zip?query#fragment", "/tmp/a.zip"},
        {"file:///tmp/dir/", "/tmp/dir"},
        {"file:///", "/"},
        {"file:///tmp/%FF.zip", "/tmp/\xFF.zip"},
    };
    for (const auto& c : cases) {
        auto url = FileURL::parse(c.url);
        // An ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(url->path(), c.path) << c.url;
    }
    // In order: another scheme, a foreign host, a single slash, no scheme, a cut-off escape, an
    // escape with non-hex digits, an encoded NUL, which would end the path early as a C string,
    // and a URL with no path.
    for (const char* bad : {"http://host/a.zip", "file://otherhost/a.zip", "file:/tmp/a.zip", "/tmp/a.zip",
                            "file:///a%2", "file:///a%zz.zip", "file:///a%00b", "file://"})
        EXPECT_FALSE(FileURL::parse(bad)) << bad;
}

// Runs a valid archive, a file that is no archive and a missing file through the same checks. A
// bad input is still answered with a page and no error, so the reply's form does not depend on
// what the file holds.
TEST(PreviewStandin, ReplyIsHtmlOfFixedSizeWithThePage) {
    ScratchDir dir;
    write_file(dir / "ok.tar", tar_archive({{"a.txt", 3, '0'}}));
    write_file(dir / "junk.bin", "not an archive at all");
    PreviewProvider provider;
    for (const char* name : {"ok.tar", "junk.bin", "missing.zip"}) {
        // The scratch path goes in without percent-encoding, which works as long as it holds no %,
        // ? or #.
        auto url = FileURL::parse("file://" + (dir / name).string());
        ASSERT_TRUE(url);
        // The handler writes to these locals by reference, so the checks after the call depend on
        // the answer arriving before the method returns.
        int calls = 0;
        std::shared_ptr<PreviewReply> got;
        provider.provide_preview_for_file_request(
            FilePreviewRequest{*url}, [&](std::shared_ptr<PreviewReply> reply, std::optional<PreviewError> error) {
                ++calls;
                EXPECT_FALSE(error);
                got = std::move(reply);
            });
        // Answered before the method returned, exactly once.
        ASSERT_EQ(calls, 1) << name;
        ASSERT_TRUE(got);
        EXPECT_EQ(got->content_type(), ContentType::html());
        EXPECT_EQ(got->content_size().width, 820.0);
        EXPECT_EQ(got->content_size().height, 600.0);
        auto data = got->data();
        ASSERT_TRUE(data);
        // The C function supplies the expected page for the same path. Its buffer is compared
        // through a std::string copy and then given back to the matching free function.
        char* page = kestravon_preview((dir / name).c_str());
        EXPECT_EQ(*data, std::string(page)) << name;
        kestravon_preview_free(page);
        // The callback may be asked again; the bytes stay the same.
        EXPECT_EQ(*got->data(), *data);
    }
}

// An empty path, a directory and a missing file must still produce a full-sized page.
TEST(PreviewStandin, SharedLogicAnswersEveryPath) {
    for (const char* path : {"", "/", "/no/such/file.zip"}) {
        preview::ReplyContent r = preview::reply_for_path(path);
        EXPECT_EQ(r.width, 820.0);
        EXPECT_EQ(r.height, 600.0);
        ASSERT_TRUE(r.data);
        // Searching backwards from position 0 can match at the start alone, so this tests for a
        // prefix without scanning the page.
        EXPECT_EQ(r.data->rfind(std::string(kPageHead), 0), 0u);
    }
    // A null path must give the unavailable page with an empty heading, byte for byte.
    EXPECT_EQ(*preview::reply_for_path(nullptr).data, unavailable_page(""));
}

// Follows one awkward name through the whole chain: percent-encoded in the URL, raw on disk, and
// HTML-escaped in the heading.
TEST(PreviewStandin, EntryPointAnswersAPercentEncodedURL) {
    ScratchDir dir;
    const std::string name = "My Archive #1 \xC3\xBC & <co>.tar";
    write_file(dir / name, tar_archive({{"inside.txt", 1500, '0'}}));
    // The file name is encoded by hand to match name above: %23 for #, %C3%BC for the two bytes of
    // the u with umlaut, %3C and %3E for the angle brackets. An unencoded # would start a fragment
    // and cut the name short.
    const std::string url = "file://" + dir.path().string() + "/My%20Archive%20%231%20%C3%BC%20%26%20%3Cco%3E.tar";

    std::ostringstream out, err;
    // The first element stands for the program name, so the count of 2 passed below means one URL.
    const char* argv[] = {"kestravon-quicklook-standin", url.c_str()};
    int created = 0;
    int status = extension_main(
        2, argv,
        [&] {
            ++created;
            return std::make_unique<PreviewProvider>();
        },
        out, err);
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(created, 1);

    char* page = kestravon_preview((dir / name).c_str());
    std::string want_page(page);
    kestravon_preview_free(page);
    // The length counts the bytes of the page itself and not the newline that follows it. A blank
    // line separates the headers from the page.
    EXPECT_EQ(out.str(), "content-type: public.html\ncontent-size: 820 x 600\ncontent-length: " +
                             std::to_string(want_page.size()) + "\n\n" + want_page + "\n");
    // The heading names the decoded file.
    EXPECT_NE(out.str().find("<h1>My Archive #1 \xC3\xBC &amp; &lt;co&gt;.tar</h1>"), std::string::npos);
}

// Two URLs in one run must share a single provider, so the factory runs once, and the replies must
// come out in argument order.
TEST(PreviewStandin, EntryPointDeliversEveryRequestToOneProvider) {
    std::ostringstream out, err;
    const char* argv[] = {"standin", "file:///no/such/a.zip", "file:///no/such/b%20c.7z"};
    int created = 0;
    EXPECT_EQ(extension_main(
                  3, argv,
                  [&] {
                      ++created;
                      return std::make_unique<PreviewProvider>();
                  },
                  out, err),
              0);
    EXPECT_EQ(created, 1);
    // Neither file exists, so both answers are the unavailable page. The title is the last path
    // component after decoding, hence "b c.7z" for b%20c.7z.
    std::string a = unavailable_page("a.zip"), b = unavailable_page("b c.7z");
    EXPECT_EQ(out.str(), "content-type: public.html\ncontent-size: 820 x 600\ncontent-length: " +
                             std::to_string(a.size()) + "\n\n" + a + "\n" +
                             "content-type: public.html\ncontent-size: 820 x 600\ncontent-length: " +
                             std::to_string(b.size()) + "\n\n" + b + "\n");
}

// Separates the two failure codes: 2 for a missing or unusable URL, 1 for a provider that gives no
// answer.
TEST(PreviewStandin, EntryPointReportsMisuseAndSilentProviders) {
    std::ostringstream out, err;
    const char* no_args[] = {"standin"};
    EXPECT_EQ(extension_main(1, no_args, [] { return std::make_unique<PreviewProvider>(); }, out, err), 2);
    const char* bad[] = {"standin", "http://example/a.zip"};
    EXPECT_EQ(extension_main(2, bad, [] { return std::make_unique<PreviewProvider>(); }, out, err), 2);

    // A provider that returns without calling the handler is caught.
    struct Silent final : PreviewingController {
        // Drops the handler without calling it, so no reply or error reaches the entry point.
        void provide_preview_for_file_request(const FilePreviewRequest&, CompletionHandler) override {}
    };
    const char* one[] = {"standin", "file:///x.zip"};
    EXPECT_EQ(extension_main(2, one, [] { return std::make_unique<Silent>(); }, out, err), 1);
    // The three runs share one stream, so this shows that none of them wrote part of a reply to
    // the output.
    EXPECT_TRUE(out.str().empty());
}

// Runs the built program itself, which covers the real command line and process exit status that
// the calls to extension_main above do not.
TEST(PreviewStandin, Executable) {
    // Replaces everything from the last "/cli/" on, so /build/cli/kestravon leads to
    // /build/preview/kestravon-quicklook-standin. The two programs must therefore sit in sibling
    // folders of the build tree.
    const std::string exe = std::string(KESTRAVON_CLI).substr(0, std::string(KESTRAVON_CLI).rfind("/cli/")) +
                            "/preview/kestravon-quicklook-standin";
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << "the stand-in executable is not built: " << exe;
    ScratchDir dir;
    // With no members the archive is just the two zero end blocks, 1024 bytes. The checks below
    // need the headers and the title, not any rows.
    write_file(dir / "a b.tar", tar_archive({}));
    // Starts at -1 so that a status left unset cannot pass for success.
    int status = -1;
    std::string out = capture(q(exe) + " " + q("file://" + dir.path().string() + "/a%20b.tar"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind("content-type: public.html\ncontent-size: 820 x 600\n", 0), 0u) << out;
    EXPECT_NE(out.find("<h1>a b.tar</h1>"), std::string::npos) << out;
}
