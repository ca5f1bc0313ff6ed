// The worker pool of the parallel encoders.
#include "codec/parallel.hpp"

#include <unistd.h>

namespace kestravon::codec {

unsigned threads_within_memory(unsigned threads, std::uint64_t per_thread) {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // Unknown memory: 4 GiB assumed.
    std::uint64_t total = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : std::uint64_t{4} << 30;
    std::uint64_t budget = total / 4;
    if (per_thread == 0) return threads < 1 ? 1 : threads;
    std::uint64_t fit = budget / per_thread;
    if (fit < 1) fit = 1;
    return fit < threads ? static_cast<unsigned>(fit) : (threads < 1 ? 1 : threads);
}

WorkerPool::WorkerPool(unsigned threads) {
    if (threads < 1) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::run(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

}  // namespace kestravon::codec
