// Member names: UTF-8 passes through, legacy bytes are guessed and decoded, never failing.
#include <string>

#include <gtest/gtest.h>

#include "kestravon/kestravon.hpp"
#include "text/text.hpp"

using namespace kestravon;

TEST(DecodeName, Utf8IsKeptAsIs) {
    for (std::string s : {std::string("report.txt"), std::string(), std::string("dir/ß ü 日本.txt"),
                          std::string("\xF0\x9F\x98\x80.png")}) {
        auto d = decode_name(s);
        EXPECT_EQ(d.text, s);
        EXPECT_FALSE(d.legacy);
    }
}

TEST(DecodeName, LegacyCases) {
    struct Case {
        const char* why;
        std::string raw;
        std::string text;
    } cases[] = {
        {"TIS-620 Thai by the override", "\xB7\xB4\xCA\xCD\xBA", "ทดสอบ"},
        {"Latin bytes inside the Thai range are read as Thai", "caf\xE9", "caf\u0E49"},
        {"Shift_JIS leads lie below 0xA1: the detector decides",
         "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x74\x83\x40\x83\x43\x83\x8B\x96\xBC\x83\x65\x83\x58\x83\x67.txt",
         "日本語のファイル名テスト.txt"},
        {"Windows quotes", "\x93quoted\x94", "\u201Cquoted\u201D"},
        {"UTF-8 mark, broken remainder", "\xEF\xBB\xBF" "a\xFF" "b", "a\uFFFDb"},
        {"UTF-8 mark, truncated sequence", "\xEF\xBB\xBF\xE6\x97", "\uFFFD"},
        {"UTF-16LE mark", std::string("\xFF\xFE" "a\0\x14\x0E", 6), "a\u0E14"},
        {"UTF-16BE mark", std::string("\xFE\xFF\0" "a\x0E\x14", 6), "a\u0E14"},
        {"UTF-16LE mark, odd length", std::string("\xFF\xFE" "a\0b", 5), "a\uFFFD"},
        {"UTF-16 mark alone", "\xFF\xFE", ""},
        {"unassigned windows-874 byte", "\xB7\xDB", "ท\uFFFD"},
        {"lone continuation byte", "\x80", "\u20AC"},
    };
    for (const auto& c : cases) {
        auto d = decode_name(c.raw);
        EXPECT_EQ(d.text, c.text) << c.why;
        EXPECT_TRUE(d.legacy) << c.why;
        EXPECT_TRUE(text::utf8_valid(d.text)) << c.why;
    }
}

TEST(DecodeName, AnyBytesGiveValidText) {
    std::string raw;
    for (int i = 1; i < 256; ++i) raw += static_cast<char>(i);
    for (std::size_t len : {1u, 2u, 3u, 17u, 255u}) {
        for (std::size_t start = 0; start + len <= raw.size(); start += 37) {
            auto d = decode_name(raw.substr(start, len));
            EXPECT_TRUE(text::utf8_valid(d.text));
        }
    }
}

TEST(DecodeWith, WebEncodings) {
    struct Case {
        const char* encoding;
        std::string raw;
        std::string text;
    } cases[] = {
        {"windows-1252", "\x80\x81\xE9", "\u20AC\u0081\u00E9"},
        {"windows-874", "\x80\x85\x91\xA1\xFB\xFC", "\u20AC\u2026\u2018\u0E01\u0E5B\uFFFD"},
        {"windows-1251", "\xCF\xF0\xE8", "При"},
        {"Shift_JIS", "\x83\x65\x83\x58\x83\x67", "テスト"},
        {"shift_jis", "\x83", "\uFFFD"},
        {"Shift_JIS", "a\xFF" "b", "a\uFFFDb"},
        {"EUC-JP", "\xA5\xC6\xA5\xB9\xA5\xC8", "テスト"},
        {"ISO-2022-JP", "\x1B$B%F%9%H\x1B(B.txt", "テスト.txt"},
        {"EUC-KR", "\xB0\xA1\xC7\xD1", "가한"},
        {"gb18030", "\xC4\xE3\xBA\xC3", "你好"},
        {"GBK", "\xC4\xE3", "你"},
        {"Big5", "\xA4\xA4\xA4\xE5", "中文"},
        {"KOI8-R", "\xF0\xD2\xC9", "При"},
        {"KOI8-U", "\xAE\xBE", "\u045E\u040E"},
        {"IBM866", "\x8F\xE0\xA8", "При"},
        {"ISO-8859-2", "\xB1", "\u0105"},
        {"UTF-8", "a\xC3", "a\uFFFD"},
        {"UTF-16LE", std::string("a\0", 2), "a"},
        {"no-such-encoding", "ok\xFF", "ok\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::decode_with(c.encoding, c.raw), c.text) << c.encoding;
}

TEST(GuessEncoding, DetectorAnswersAndTheDomainHint) {
    EXPECT_EQ(text::guess_encoding("\xB7\xB4\xCA\xCD\xBA", "th"), "windows-874");
    std::string sjis = "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x74\x83\x40\x83\x43\x83\x8B\x96\xBC.txt";
    EXPECT_EQ(text::guess_encoding(sjis, "th"), "Shift_JIS");
    // Too little to go on: the domain's customary encoding.
    EXPECT_EQ(text::guess_encoding("\x81", "th"), "windows-874");
    EXPECT_EQ(text::guess_encoding("\x81", ""), "windows-1252");
}
