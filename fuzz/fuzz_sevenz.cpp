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

#include "checksums.hpp"
#include "extract/extract.hpp"

using namespace kestravon;

namespace {

// A reader over the fuzzer's bytes (MemoryReader borrows; the bytes outlive each call).
std::unique_ptr<io::Reader> source(const std::uint8_t* data, std::size_t size) {
    return std::make_unique<io::MemoryReader>(std::span(data, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-sevenz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 0;
    const std::filesystem::path dir = tmpl;
    const fuzz::Bytes fixed = fuzz::with_checksums(fuzz::Bytes(data, data + size));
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
