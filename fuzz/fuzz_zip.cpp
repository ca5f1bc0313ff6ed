// Lists and extracts arbitrary bytes as a ZIP archive, with and without a password,
// inside a fresh temporary folder that is removed afterwards; then lists them cut in two as
// the parts of a split archive (set.z01, set.zip).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "extract/extract.hpp"
#include "kestravon/kestravon.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-zip-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 0;
    std::filesystem::path root = tmpl;
    {
        std::ofstream f(root / "in.zip", std::ios::binary);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    {
        CollectingSink sink;
        (void)list_zip(root / "in.zip", sink);
    }
    for (int pass = 0; pass < 2; ++pass) {
        ExtractOptions o;
        if (pass == 1) o.password = "pw";
        o.on_conflict = ConflictPolicy::Overwrite;
        std::filesystem::path dest = root / ("out" + std::to_string(pass));
        std::error_code ec;
        std::filesystem::create_directories(dest, ec);
        (void)extract(root / "in.zip", dest, o);
    }
    if (size >= 2) {
        // An end record that names its part as the second reads every offset within its part.
        std::size_t half = size / 2;
        {
            std::ofstream f(root / "set.z01", std::ios::binary);
            f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(half));
        }
        {
            std::ofstream f(root / "set.zip", std::ios::binary);
            f.write(reinterpret_cast<const char*>(data + half), static_cast<std::streamsize>(size - half));
        }
        (void)list(root / "set.zip");
        ExtractOptions o;
        o.on_conflict = ConflictPolicy::Overwrite;
        (void)extract(root / "set.z01", root / "out-set", o);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
