// Lists and extracts arbitrary bytes as a RAR archive inside a fresh temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "extract/extract.hpp"

namespace sfs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl = (sfs::temp_directory_path() / "fuzz-rar-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 0;
    sfs::path dir = tmpl;
    sfs::path archive = dir / "a.rar";
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)kestravon::list_rar(archive, std::nullopt);
    (void)kestravon::list_rar(archive, std::string("password"));
    kestravon::ExtractReport report;
    sfs::create_directory(dir / "out");
    (void)kestravon::extract_rar(archive, dir / "out", kestravon::ExtractOptions{}, report);
    std::error_code ec;
    sfs::remove_all(dir, ec);
    return 0;
}
