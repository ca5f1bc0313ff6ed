// Lists and extracts arbitrary bytes as a 7z archive, into a fresh temporary folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <unistd.h>

#include "sevenz/reader.hpp"

using namespace kestravon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-sevenz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 0;
    const std::filesystem::path dir = tmpl;
    for (const char* password : {"", "12345678"}) {
        auto src = std::make_unique<io::MemoryReader>(std::span(data, size));
        auto reader = sevenz::Reader::open(std::move(src), password);
        if (!reader) continue;
        std::size_t n = 0;
        for (std::size_t i = 0; i < (*reader)->files().size(); ++i) n += (*reader)->is_encrypted(i) ? 1 : 0;
        (void)n;
        // Entry names are untrusted: write each entry under a numbered name inside the folder.
        std::size_t index = 0;
        (void)(*reader)->walk([&](const sevenz::FileEntry& e, io::Reader& d) -> sevenz::SzResult<bool> {
            auto path = dir / std::to_string(index++);
            if (e.is_dir) {
                std::error_code ec;
                std::filesystem::create_directory(path, ec);
                return true;
            }
            auto out = io::File::create(path);
            if (!out) return tl::unexpected(sevenz::SzError{out.error().text()});
            if (auto c = io::copy(d, *out); !c) return tl::unexpected(sevenz::SzError{c.error().text()});
            return index < 64;
        });
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
