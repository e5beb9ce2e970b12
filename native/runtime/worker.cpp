#include "runtime/worker.hpp"

#include <cstdio>
#include <system_error>

namespace rt {

Worker::Worker(ToMain to_main, std::size_t threads) : to_main_(std::move(to_main)), max_threads_(threads) {}

Worker::~Worker() { stop(); }

// Threads are started as jobs need them, up to the most allowed; an idle one takes
// the next job.
Status Worker::run(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return error("the application is ending");
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error& e) {
            if (threads_.empty()) {
                jobs_.pop_back();
                return error(std::string("unable to start a worker thread: ") + e.what());
            }
        }
    }
    lock.unlock();
    wake_.notify_one();
    return {};
}

void Worker::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job(stopping_);
        job = nullptr;  // what it captured goes here, off the lock
        lock.lock();
    }
}

void Worker::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
}

}  // namespace rt
