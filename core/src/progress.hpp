// Progress reports and cancellation: one tracker per operation counts bytes and members,
// calls the host's observer at most a few times a second, and remembers a cancellation so
// that the operation can unwind through its ordinary failure paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/io.hpp"

namespace kestravon {

// The text of the Other error a cancelled operation returns.
inline constexpr std::string_view kCancelledText = "cancelled";

inline Error cancelled_error() { return Error::cancelled(); }
inline IoError cancelled_io_error() { return IoError::msg(std::string(kCancelledText)); }
inline bool is_cancelled(const Error& e) { return e.is_cancelled(); }

class ProgressTracker {
public:
    using Clock = std::chrono::steady_clock;
    // Shortest time between two reports while the operation runs.
    static constexpr Clock::duration kInterval = std::chrono::milliseconds(200);
    // The clock is looked at after this many bytes, or at the start of a member.
    static constexpr std::uint64_t kPollBytes = 128 * 1024;

    // `passes`: how many times the operation goes over the same data (convert and lock: 2);
    // until the last pass the reported totals assume the remaining passes match this one.
    explicit ProgressTracker(const ProgressObserver& observer, unsigned passes = 1,
                             Clock::duration interval = kInterval)
        : observer_(observer ? &observer : nullptr), passes_left_(passes ? passes : 1), interval_(interval) {}
    ProgressTracker(const ProgressTracker&) = delete;
    ProgressTracker& operator=(const ProgressTracker&) = delete;

    bool active() const noexcept { return observer_ != nullptr; }
    bool cancelled() const noexcept { return cancelled_; }

    // The current pass's totals, where the format knows them (0: unknown).
    void totals(std::uint64_t bytes, std::uint64_t members) noexcept {
        bytes_total_ = bytes;
        members_total_ = members;
    }
    // A member begins (the one before it, if any, is finished). False: cancelled.
    bool member(std::string_view name) {
        if (!observer_) return true;
        return begin_member(name);
    }
    // `n` more bytes of member data. False: cancelled.
    bool bytes(std::uint64_t n) {
        if (!observer_) return true;
        return add_bytes(n);
    }
    // The current pass is over; what follows goes over data again (or over nested archives).
    void next_pass();

    // The operation's result as the host sees it: a failure after a cancellation is the
    // cancellation; a success is reported once more with the final counts.
    template <class T>
    Result<T> finish(Result<T> r) {
        if (!r) return tl::unexpected(failure(std::move(r.error())));
        if (observer_) final_report();
        return r;
    }
    Error failure(Error e) const { return cancelled_ ? cancelled_error() : std::move(e); }

private:
    bool begin_member(std::string_view name);
    bool add_bytes(std::uint64_t n);
    bool poll();
    bool call(const Progress& p);
    void final_report();
    Progress snapshot(bool final) const;

    const ProgressObserver* observer_;
    unsigned passes_left_;
    Clock::duration interval_;
    Clock::time_point last_{};
    bool called_ = false;
    bool cancelled_ = false;
    bool in_member_ = false;
    std::uint64_t unpolled_ = 0;
    std::uint64_t base_bytes_ = 0, base_members_ = 0;  // earlier passes
    std::uint64_t bytes_ = 0, members_ = 0;            // this pass
    std::uint64_t bytes_total_ = 0, members_total_ = 0;
    std::string member_;
};

// Counts what passes through a reader; once cancelled, reads fail.
class ProgressReader final : public io::Reader {
public:
    ProgressReader(io::Reader& inner, ProgressTracker& progress) : inner_(inner), progress_(progress) {}
    io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        auto n = inner_.read(out);
        if (n && !progress_.bytes(*n)) return io::io_fail(cancelled_io_error());
        return n;
    }

private:
    io::Reader& inner_;
    ProgressTracker& progress_;
};

}  // namespace kestravon
