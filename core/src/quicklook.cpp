// The preview page: one self-contained HTML document naming the file, counting its
// members, totalling their sizes and listing the first rows. Built in one pass into one
// growing buffer; every failure becomes a page of its own.
#include "quicklook.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "extract/extract.hpp"
#include "fs/fs.hpp"
#include "fs/path_components.hpp"
#include "text/text.hpp"

namespace kestravon {

namespace {

constexpr std::string_view kHead =
    "<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width'><style>"
    "body{font:14px -apple-system;margin:28px;color:#222}h1{font-size:22px}p{color:#666}"
    "table{width:100%;border-collapse:collapse}th,td{text-align:left;padding:8px;border-bottom:1px solid #ddd;"
    "word-break:break-word}td:last-child{white-space:nowrap}</style><h1>";
constexpr std::string_view kUnavailable =
    "<p>Contents unavailable. This archive may require a password or may be unsupported or damaged. "
    "Open it in Kestravon to continue.</p>";
constexpr std::string_view kFault = "Archive preview unavailable";
constexpr std::string_view kCountEnd = " items \u00b7 Total contents: ";
constexpr std::string_view kTableStart = " \u00b7 No files extracted</p><table><tr><th>Name</th><th>Size</th></tr>";
constexpr std::string_view kNote = "<p>Showing first 10,000 items.</p>";
constexpr std::string_view kFolderRow = "<tr><td>\U0001F4C1 ";
constexpr std::string_view kFileRow = "<tr><td>\U0001F4C4 ";
constexpr std::string_view kReplacement = "\uFFFD";

constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};

void append_decimal(std::string& out, std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void append_size(std::string& out, std::uint64_t bytes) {
    if (bytes < 1000) {
        append_decimal(out, bytes);
        out += " B";
        return;
    }
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 1;
    while (value >= 1000.0 && unit < 6) {
        value /= 1000.0;
        ++unit;
    }
    // The C library's fixed notation rounds the exact binary value, ties to even. The
    // value is below 1,000,000 here, so the text is short.
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.2f", value);
    if (n < 4 || n >= static_cast<int>(sizeof buf)) {
        out += "0 ";
        out += kUnits[unit];
        return;
    }
    // Integer digits, the decimal point (whatever the locale spells it), two digits:
    // rebuilt with "." so that a host's numeric locale cannot change the page.
    std::size_t int_end = 0;
    while (int_end < static_cast<std::size_t>(n) && buf[int_end] >= '0' && buf[int_end] <= '9') ++int_end;
    char digits[64];
    std::size_t len = 0;
    std::memcpy(digits, buf, int_end);
    len = int_end;
    digits[len++] = '.';
    digits[len++] = buf[n - 2];
    digits[len++] = buf[n - 1];
    while (len > 0 && digits[len - 1] == '0') --len;
    if (len > 0 && digits[len - 1] == '.') --len;
    out.append(digits, len);
    out += ' ';
    out += kUnits[unit];
}

// Appends `text` HTML-escaped. With `nul_to_replacement` a NUL byte is shown as U+FFFD,
// so that a member name holding one cannot cut the page short.
void append_escaped(std::string& out, std::string_view text, bool nul_to_replacement) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view rep;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            case '\0':
                if (!nul_to_replacement) continue;
                rep = kReplacement;
                break;
            default: continue;
        }
        out.append(text.data() + run, i - run);
        out += rep;
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

// Appends a name HTML-escaped, with its bidirectional controls (U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) shown as visible text ("[U+202E]"), so that a name cannot
// make itself read in another order ("gnp.exe" after U+202E reads as "exe.png"). In UTF-8
// each of them is E2 80 xx or E2 81 xx, and E2 is never a continuation byte, so the three
// bytes mean that character wherever they stand.
void append_visible(std::string& out, std::string_view text, bool nul_to_replacement) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t run = 0;
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '\xE2') continue;
        auto b1 = static_cast<unsigned char>(text[i + 1]);
        auto b2 = static_cast<unsigned char>(text[i + 2]);
        bool bidi = (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
                    (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
        if (!bidi) continue;
        append_escaped(out, text.substr(run, i - run), nul_to_replacement);
        unsigned cp = 0x2000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        out += "[U+";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
        out += ']';
        i += 2;
        run = i + 1;
    }
    append_escaped(out, text.substr(run), nul_to_replacement);
}

void append_name(std::string& out, std::string_view name) {
    if (text::utf8_valid(name)) {
        append_visible(out, name, true);
    } else {
        // The page is UTF-8 text; a name that is not is shown repaired.
        append_visible(out, text::utf8_repair(name), true);
    }
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
    std::string out;
    append_size(out, bytes);
    return out;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

namespace quicklook {

std::string title_of(std::string_view path) {
    std::string_view last;
    bool have = false;
    for_each_component(path, [&](std::string_view comp) {
        if (comp == ".") return true;  // "a/b/." names b
        last = comp;
        have = true;
        return true;
    });
    if (!have || last == "..") return {};
    return std::string(last);
}

namespace {

std::string unavailable_page(std::string_view title) {
    std::string out;
    out.reserve(kHead.size() + title.size() * 2 + 5 + kUnavailable.size());
    out += kHead;
    append_visible(out, title, false);
    out += "</h1>";
    out += kUnavailable;
    return out;
}

// Builds the page while the entries arrive: the first rows are rendered at once, the count
// and the total are kept as numbers, and nothing else of an entry is held, so that the
// page needs the same memory for any number of members.
class PageSink final : public EntrySink {
public:
    void entry(Entry&& e) override { add(e); }
    void add(const Entry& e) {
        if (!e.is_dir) {
            total_ = e.size > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : total_ + e.size;
        }
        if (count_ < kRowLimit) {
            rows_ += e.is_dir ? kFolderRow : kFileRow;
            append_name(rows_, e.name);
            rows_ += "</td><td>";
            if (!e.is_dir) append_size(rows_, e.size);
            rows_ += "</td></tr>";
        }
        ++count_;
    }
    void restart() override {
        rows_.clear();
        count_ = 0;
        total_ = 0;
    }
    std::string page(std::string_view title) const {
        std::string out;
        out.reserve(kHead.size() + title.size() * 2 + 256 + rows_.size() + kNote.size());
        out += kHead;
        append_visible(out, title, false);
        out += "</h1><p>";
        append_decimal(out, count_);
        out += kCountEnd;
        append_size(out, total_);
        out += kTableStart;
        out += rows_;
        out += "</table>";
        if (count_ > kRowLimit) out += kNote;
        return out;
    }

private:
    std::string rows_;
    std::uint64_t count_ = 0, total_ = 0;
};

}  // namespace

std::string render(std::string_view repaired_path, const Listing& listing) {
    std::string title = title_of(repaired_path);
    if (!listing) return unavailable_page(title);
    PageSink sink;
    for (const Entry& e : *listing) sink.add(e);
    return sink.page(title);
}

std::string page_streamed(const char* path, const StreamLister& lister) noexcept {
    try {
        std::string repaired = text::utf8_repair(path ? std::string_view(path) : std::string_view());
        PageSink sink;
        Result<void> listed = lister(Path(repaired), sink);
        std::string title = title_of(repaired);
        if (!listed) return unavailable_page(title);
        return sink.page(title);
    } catch (...) {
        return std::string(kFault);
    }
}

std::string page(const char* path, const Lister& lister) noexcept {
    try {
        std::string repaired = text::utf8_repair(path ? std::string_view(path) : std::string_view());
        Listing listing = lister(Path(repaired));
        return render(repaired, listing);
    } catch (...) {
        return std::string(kFault);
    }
}

ListBudget list_budget(const Path& archive, const PreviewBudget& budget) {
    ListBudget b;
    if (budget.decoded_bytes != 0) {
        b.decoded_bytes = budget.decoded_bytes;
    } else {
        constexpr std::uint64_t kFloor = 256ull << 20, kRatio = 1000;
        auto st = fs::stat(archive, true);
        std::uint64_t size = st ? st->size : 0;
        b.decoded_bytes = std::max(kFloor, size > UINT64_MAX / kRatio ? UINT64_MAX : size * kRatio);
    }
    if (budget.milliseconds != 0)
        b.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget.milliseconds);
    return b;
}

}  // namespace quicklook

std::string preview_page(const Path& archive, const PreviewBudget& budget) {
    return quicklook::page_streamed(archive.c_str(), [&budget](const Path& p, EntrySink& sink) {
        return list_into(p, std::nullopt, sink, quicklook::list_budget(p, budget));
    });
}

}  // namespace kestravon

extern "C" char* kestravon_preview(const char* path) {
    const kestravon::PreviewBudget budget;
    std::string page = kestravon::quicklook::page_streamed(path, [&budget](const kestravon::Path& p, kestravon::EntrySink& sink) {
        return kestravon::list_into(p, std::nullopt, sink, kestravon::quicklook::list_budget(p, budget));
    });
    char* block = static_cast<char*>(std::malloc(page.size() + 1));
    if (!block) std::abort();
    std::memcpy(block, page.data(), page.size());
    block[page.size()] = '\0';
    return block;
}

extern "C" void kestravon_preview_free(char* page) { std::free(page); }
