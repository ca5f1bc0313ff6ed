// The preview page, split so that the page can be built over any listing (the tests
// drive it with made-up entries and with a lister that throws).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/kestravon.hpp"

namespace kestravon {
class EntrySink;
struct ListBudget;
}

namespace kestravon::quicklook {

using Listing = Result<std::vector<Entry>>;
using Lister = std::function<Listing(const Path&)>;
// Lists into a sink (the entries arrive one at a time).
using StreamLister = std::function<Result<void>(const Path&, EntrySink&)>;

// At most this many table rows; the count and the total still cover every member.
inline constexpr std::size_t kRowLimit = 10000;

// The heading's text (not yet escaped): the path's last name component, trailing
// separators ignored; empty for an empty path, the root, or a path ending in "..".
std::string title_of(std::string_view path);

// The page for an already repaired path and the result of listing it.
std::string render(std::string_view repaired_path, const Listing& listing);

// The whole page for a raw path: repairs it as UTF-8, lists it through `lister` and renders.
// Nothing escapes: any fault becomes the text "Archive preview unavailable".
std::string page(const char* path, const Lister& lister) noexcept;
// The same page from a listing that passes its entries on one at a time: memory does not
// grow with the number of members.
std::string page_streamed(const char* path, const StreamLister& lister) noexcept;

// The listing's limits for `budget` over the archive at `archive`, starting now.
ListBudget list_budget(const Path& archive, const PreviewBudget& budget);

}  // namespace kestravon::quicklook
