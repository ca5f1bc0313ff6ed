// The progress tracker's reporting half: throttling and the calls to the observer.
#include "progress.hpp"

namespace kestravon {

bool ProgressTracker::begin_member(std::string_view name) {
    if (in_member_) ++members_;
    in_member_ = true;
    member_.assign(name);
    return poll();
}

bool ProgressTracker::add_bytes(std::uint64_t n) {
    bytes_ += n;
    unpolled_ += n;
    if (unpolled_ < kPollBytes) return !cancelled_;
    return poll();
}

void ProgressTracker::next_pass() {
    if (in_member_) ++members_;
    in_member_ = false;
    base_bytes_ += bytes_;
    base_members_ += members_;
    bytes_ = members_ = 0;
    bytes_total_ = members_total_ = 0;
    if (passes_left_ > 1) --passes_left_;
    member_.clear();
}

bool ProgressTracker::poll() {
    unpolled_ = 0;
    if (cancelled_) return false;
    Clock::time_point now = Clock::now();
    if (called_ && now - last_ < interval_) return true;
    called_ = true;
    last_ = now;  // the time of the call's start: a slow observer is not called more often
    if (!call(snapshot(false))) cancelled_ = true;
    return !cancelled_;
}

bool ProgressTracker::call(const Progress& p) {
    try {
        return (*observer_)(p);
    } catch (...) {
        return false;
    }
}

Progress ProgressTracker::snapshot(bool final) const {
    Progress p;
    p.bytes_done = base_bytes_ + bytes_;
    p.members_done = base_members_ + members_ + (final && in_member_ ? 1 : 0);
    if (final) {
        p.bytes_total = p.bytes_done;
        p.members_total = p.members_done;
    } else {
        p.bytes_total = bytes_total_ ? base_bytes_ + bytes_total_ * passes_left_ : 0;
        p.members_total = members_total_ ? base_members_ + members_total_ * passes_left_ : 0;
    }
    p.member = member_;
    return p;
}

void ProgressTracker::final_report() { (void)call(snapshot(true)); }

}  // namespace kestravon
