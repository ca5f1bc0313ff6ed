#include "extract/parallel.hpp"

#include <cctype>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/parallel.hpp"

namespace kestravon {

namespace {

// Each worker's share of member data in flight: one transfer buffer.
constexpr std::size_t kWorkerBuffer = 256 * 1024;

// Where a member goes, as a key that two members meeting at one place share (letters folded,
// for file systems that fold them).
std::string place_key(const Path& p) {
    std::string k = p.native();
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

}  // namespace

Result<void> extract_in_parallel(MemberStep& step, unsigned threads, const std::function<Result<NextMember>()>& next) {
    ProgressTracker& progress = step.progress();
    struct Slot {
        Member m;
        std::unique_ptr<ConcurrentData> data;
        std::optional<MemberStep::Started> started;
        std::unique_ptr<std::uint8_t[]> buf;
        std::vector<std::string> keys;  // the places it takes
    };
    const std::size_t ahead = 2 * std::size_t{threads};
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    for (std::size_t i = 0; i < ahead; ++i) buffers.emplace_back(new std::uint8_t[kWorkerBuffer]);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> moved{0};
    std::uint64_t reported = 0;
    std::unordered_map<std::string, std::size_t> taken;     // places of the members in flight
    std::deque<std::unique_ptr<Slot>> slots;                // in flight, oldest first
    codec::OrderedJobs<Result<void>> jobs(threads, ahead);  // after `slots`: its workers end first

    auto report_bytes = [&] {
        std::uint64_t now = moved.load(std::memory_order_relaxed);
        bool go = progress.bytes(now - reported);
        reported = now;
        if (!go) stop.store(true);
        return go;
    };
    // The oldest member in flight, finished.
    auto take = [&]() -> Result<void> {
        while (!jobs.ready(std::chrono::milliseconds(50))) report_bytes();
        Result<void> r = jobs.take();
        std::unique_ptr<Slot> slot = std::move(slots.front());
        slots.pop_front();
        buffers.push_back(std::move(slot->buf));
        for (const std::string& k : slot->keys)
            if (--taken[k] == 0) taken.erase(k);
        if (!report_bytes()) return fail(cancelled_error());
        if (!r) return r;
        return step.finish(slot->m, *slot->started);
    };
    // Every member in flight finished; the first failure in archive order ends it.
    auto take_all = [&]() -> Result<void> {
        while (!slots.empty())
            if (auto ok = take(); !ok) {
                stop.store(true);
                return ok;
            }
        return {};
    };
    // The first failure in archive order: of a member in flight, else `e`.
    auto drain = [&](Error e) -> Result<void> {
        if (auto ok = take_all(); !ok) return ok;
        return fail(std::move(e));
    };

    for (;;) {
        auto got = next();
        if (!got) return drain(std::move(got.error()));
        if (!got->data) break;
        auto slot = std::make_unique<Slot>();
        slot->m = std::move(got->member);
        slot->data = std::move(got->data);
        // A member whose place (or a folder on its way) is that of a member in flight waits for
        // it, so that it meets it as it would after it.
        if (!taken.empty()) {
            bool meets = true;
            if (auto joined = safe_join(step.dest(), slot->m.name)) {
                meets = false;
                for (Path p = *joined; !meets && p.native().size() > step.dest().native().size(); p = p.parent_path()) {
                    meets = taken.count(place_key(p)) > 0;
                    if (!p.has_parent_path()) break;
                }
            }
            if (meets)
                if (auto ok = take_all(); !ok) return ok;
        }
        auto started = step.begin(slot->m, *slot->data);
        if (!started) return drain(std::move(started.error()));
        if (!*started) continue;
        slot->started.emplace(std::move(**started));
        if (auto joined = safe_join(step.dest(), slot->m.name)) slot->keys.push_back(place_key(*joined));
        slot->keys.push_back(place_key(slot->started->target));
        for (const std::string& k : slot->keys) ++taken[k];
        slot->data->elsewhere(moved, stop);
        if (jobs.full())
            if (auto ok = take(); !ok) {
                stop.store(true);
                return ok;
            }
        slot->buf = std::move(buffers.back());
        buffers.pop_back();
        Slot* s = slot.get();
        slots.push_back(std::move(slot));
        jobs.give([s]() -> Result<void> {
            if (auto ok = MemberStep::write(s->started->out, *s->data, std::span(s->buf.get(), kWorkerBuffer)); !ok)
                return ok;
            // The data file is finished here too; only moving it into place waits for its turn.
            if (auto ok = s->started->out.seal(); !ok) return fail(Error::io(std::move(ok.error())));
            return {};
        });
    }
    return take_all();
}

}  // namespace kestravon
