// Lists and extracts arbitrary bytes as a 7z archive, into a fresh temporary folder.
//
// The start header and the header each carry a CRC, so nearly every mutation of a header would
// stop at a checksum. The bytes are therefore read twice: once as they are (the checksum
// paths), then with both checksums made right (the header parser behind them).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "extract/extract.hpp"
#include "sevenz/reader.hpp"

using namespace kestravon;

namespace {

// A reader over the fuzzer's bytes (MemoryReader borrows; the bytes outlive each call).
std::unique_ptr<io::Reader> source(const std::uint8_t* data, std::size_t size) {
    return std::make_unique<io::MemoryReader>(std::span(data, size));
}

std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The bytes with the header's CRC (where the start header's offset and size fit in the input)
// and the start header's CRC recomputed.
std::vector<std::uint8_t> with_checksums(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> v(data, data + size);
    if (size < 32) return v;
    const std::uint64_t offset = get_le(v.data() + 12, 8), length = get_le(v.data() + 20, 8);
    if (offset <= size - 32 && length <= size - 32 - offset) {
        put_le32(v.data() + 28, sevenz::crc32_update(0, std::span<const std::uint8_t>(v.data() + 32 + offset, length)));
    }
    put_le32(v.data() + 8, sevenz::crc32_update(0, std::span<const std::uint8_t>(v.data() + 12, 20)));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-sevenz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 0;
    const std::filesystem::path dir = tmpl;
    const std::vector<std::uint8_t> fixed = with_checksums(data, size);
    if (!std::equal(fixed.begin(), fixed.end(), data)) (void)list_7z(source(data, size), std::nullopt);
    data = fixed.data();
    (void)list_7z(source(data, size), std::nullopt);
    (void)list_7z(source(data, size), std::string("12345678"));
    ExtractOptions none;
    (void)extract_7z(source(data, size), dir / "a", none, *std::make_unique<ExtractReport>());
    ExtractOptions with;
    with.password = "12345678";
    with.on_conflict = ConflictPolicy::Overwrite;
    ExtractReport report;
    (void)extract_7z(source(data, size), dir / "b", with, report);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
