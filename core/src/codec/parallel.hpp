// Work spread over worker threads, its results taken back in the order it was handed out: the
// parallel encoders cut their input into pieces, compress the pieces on the workers and write
// them in order on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestravon::codec {

// At most `threads`, and as many as fit when each takes `per_thread` bytes and all of them
// together may take a quarter of the machine's memory; at least 1.
unsigned threads_within_memory(unsigned threads, std::uint64_t per_thread);

// A fixed set of worker threads running jobs in the order they come. Dropping the pool drops
// the jobs not yet started and waits for the running ones.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void run(std::function<void()> job);
    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Jobs yielding a T each, run on a pool, whose results are taken in the order the jobs were
// given. At most `ahead` jobs are out at a time: the caller takes the oldest result (waiting
// for it) before it gives another, which bounds the memory by the pool's size, never by the
// input's. An exception a job throws comes out of take().
template <class T>
class OrderedJobs {
public:
    OrderedJobs(unsigned threads, std::size_t ahead) : ahead_(ahead < 1 ? 1 : ahead), pool_(threads) {}
    // The pool ends first: no job outlives the results it fills.
    ~OrderedJobs() = default;

    // True when the caller must take() before it gives another job.
    bool full() const { return pending_.size() >= ahead_; }
    bool empty() const { return pending_.empty(); }

    void give(std::function<T()> job) {
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
        pending_.push_back(task->get_future());
        pool_.run([task] { (*task)(); });
    }

    // Whether the oldest job is done, waiting for it at most `wait`.
    template <class Rep, class Period>
    bool ready(std::chrono::duration<Rep, Period> wait) const {
        return pending_.front().wait_for(wait) == std::future_status::ready;
    }

    // The oldest job's result, once it is done.
    T take() {
        std::future<T> f = std::move(pending_.front());
        pending_.pop_front();
        return f.get();
    }

private:
    std::size_t ahead_;
    std::deque<std::future<T>> pending_;
    WorkerPool pool_;  // last: it is destroyed first
};

}  // namespace kestravon::codec
