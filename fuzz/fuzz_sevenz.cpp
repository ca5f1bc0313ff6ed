// Lists and extracts arbitrary bytes as a 7z archive, into a fresh temporary folder.
//
// The start header and the header each carry a CRC, so nearly every mutation of a header would
// stop at a checksum. The bytes are therefore read twice: once as they are (the checksum
// paths), then with both checksums made right (the header parser behind them).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "checksums.hpp"
#include "extract/extract.hpp"
#include "kestravon/kestravon.hpp"

using namespace kestravon;

namespace {

// A reader over the fuzzer's bytes (MemoryReader borrows; the bytes outlive each call).
std::unique_ptr<io::Reader> source(const std::uint8_t* data, std::size_t size) {
    return std::make_unique<io::MemoryReader>(std::span(data, size));
}

void list_bytes(const std::uint8_t* data, std::size_t size, const std::optional<std::string>& password) {
    CollectingSink sink;
    (void)list_7z(source(data, size), password, sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-sevenz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 0;
    const std::filesystem::path dir = tmpl;
    const fuzz::Bytes fixed = fuzz::with_checksums(fuzz::Bytes(data, data + size));
    if (!std::equal(fixed.begin(), fixed.end(), data)) list_bytes(data, size, std::nullopt);
    data = fixed.data();
    list_bytes(data, size, std::nullopt);
    list_bytes(data, size, std::string("12345678"));
    {
        std::ofstream f(dir / "in.7z", std::ios::binary);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ExtractOptions none;
    (void)extract(dir / "in.7z", dir / "a", none);
    ExtractOptions with;
    with.password = "12345678";
    with.on_conflict = ConflictPolicy::Overwrite;
    (void)extract(dir / "in.7z", dir / "b", with);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
