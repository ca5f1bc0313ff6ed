// Conversion: the source extracted into a scratch folder, then a new archive created from it.
#include <vector>

#include "fs/fs.hpp"
#include "io/io.hpp"

namespace kestravon {

Result<void> convert(const Path& source, const Path& dest, const std::optional<std::string>& source_password,
                     const CreateOptions& options) {
    auto scratch = fs::TempDir::make();
    if (!scratch) return fail(Error::io(scratch.error()));

    ExtractOptions extract_options;
    extract_options.password = source_password;
    extract_options.only = std::nullopt;
    extract_options.skip_junk = true;
    extract_options.nested = false;
    extract_options.on_conflict = ConflictPolicy::Rename;
    if (auto report = extract(source, scratch->path(), extract_options); !report)
        return fail(std::move(report.error()));

    auto names = fs::list_dir(scratch->path());
    if (!names) return fail(Error::io(names.error()));
    std::vector<Path> inputs;
    inputs.reserve(names->size());
    for (const auto& n : *names) inputs.push_back(scratch->path() / n);

    return create(inputs, dest, options);
}

}  // namespace kestravon
