// Members of one extraction whose data is decoded and written on worker threads: each member
// is announced, decided and opened in archive order on the calling thread, its data written on
// a worker, and it is moved into place and reported in archive order on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "extract/member.hpp"

namespace kestravon {

// A member's data that may be read on another thread once it is open.
class ConcurrentData : public PieceData {
public:
    // From now on the data is read on another thread: the bytes read are counted into
    // `moved` (for the calling thread to report) instead of being reported, and reading
    // fails (cancelled) once `stop` is set.
    void elsewhere(std::atomic<std::uint64_t>& moved, const std::atomic<bool>& stop) {
        moved_ = &moved;
        stop_ = &stop;
    }

protected:
    // Whether to stop reading; otherwise counts `n` bytes read (false: cancelled).
    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    // Counts `n` bytes read: into the counter when read elsewhere, else through `progress`.
    bool count(std::uint64_t n, ProgressTracker& progress) {
        if (moved_) {
            moved_->fetch_add(n, std::memory_order_relaxed);
            return true;
        }
        return progress.bytes(n);
    }

private:
    std::atomic<std::uint64_t>* moved_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;
};

// The next member in archive order and its data; absent data ends the members.
struct NextMember {
    Member member;
    std::unique_ptr<ConcurrentData> data;
};

// Extracts the members `next` yields, in order, on `threads` workers, at most two per worker
// in flight. The first failure in archive order wins: members before it are written, the
// ones after it that were in flight are dropped with their temporaries.
Result<void> extract_in_parallel(MemberStep& step, unsigned threads, const std::function<Result<NextMember>()>& next);

}  // namespace kestravon
