// Lists and extracts arbitrary bytes as a RAR archive inside a fresh temporary folder, through
// the build's RAR engine (the UnRAR library where it is installed, libarchive otherwise).
//
// Every RAR header carries a CRC (CRC32 in RAR 5, its low 16 bits in RAR 4), so nearly every
// mutation of a header would stop at a checksum. Input that starts with a RAR signature is
// therefore read twice: once as it is (the checksum paths), then with the CRCs of the plain
// headers made right (the header parser behind them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checksums.hpp"
#include "extract/extract.hpp"
#include "kestravon/kestravon.hpp"

namespace sfs = std::filesystem;
using namespace kestravon;

namespace {

using fuzz::Bytes;

void put(const sfs::path& p, const Bytes& v) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl = (sfs::temp_directory_path() / "fuzz-rar-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 0;
    sfs::path dir = tmpl;
    sfs::path archive = dir / "a.rar";
    const Bytes given(data, data + size);
    const Bytes fixed = fuzz::with_checksums(given);
    if (fixed != given) {
        put(archive, given);
        (void)kestravon::list_rar(archive, std::nullopt);
    }
    put(archive, fixed);
    (void)kestravon::list_rar(archive, std::nullopt);
    (void)kestravon::list_rar(archive, std::string("password"));
    sfs::create_directory(dir / "out");
    if (fuzz::largest_rar5_dictionary(fixed) <= (std::uint64_t(1) << 30))
        (void)kestravon::extract(archive, dir / "out", kestravon::ExtractOptions{});
    std::error_code ec;
    sfs::remove_all(dir, ec);
    return 0;
}
