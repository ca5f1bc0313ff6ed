// Conversion: the source extracted into a scratch folder, then a new archive created from it.
#include <vector>

#include "create/create.hpp"
#include "extract/extract.hpp"
#include "fs/fs.hpp"
#include "io/io.hpp"
#include "progress.hpp"

namespace kestravon {

namespace {

Result<void> convert_with(const Path& source, const Path& dest, const std::optional<std::string>& source_password,
                          const CreateOptions& options, ProgressTracker& progress) {
    auto scratch = fs::TempDir::make();
    if (!scratch) return fail(Error::io(scratch.error()));

    ExtractOptions extract_options;
    extract_options.password = source_password;
    extract_options.only = std::nullopt;
    extract_options.skip_junk = true;
    extract_options.nested = false;
    extract_options.on_conflict = ConflictPolicy::Rename;
    // What the new archive can carry comes through the scratch folder: each member's time and
    // permission bits, and its links when links are stored.
    extract_options.restore_times = true;
    extract_options.restore_permissions = true;
    extract_options.restore_links = options.store_links;
    // The source is read with the threads the new archive is written with.
    extract_options.threads = options.threads;
    if (auto report = extract_with(source, scratch->path(), extract_options, progress); !report)
        return fail(std::move(report.error()));

    auto names = fs::list_dir(scratch->path());
    if (!names) return fail(Error::io(names.error()));
    std::vector<Path> inputs;
    inputs.reserve(names->size());
    for (const auto& n : *names) inputs.push_back(scratch->path() / n);

    progress.next_pass();
    return create_with(inputs, dest, options, progress);
}

}  // namespace

Result<void> convert(const Path& source, const Path& dest, const std::optional<std::string>& source_password,
                     const CreateOptions& options) {
    // Two passes over the data: the extraction into the scratch folder, then the creation.
    ProgressTracker progress(options.progress, 2);
    return progress.finish(convert_with(source, dest, source_password, options, progress));
}

}  // namespace kestravon
