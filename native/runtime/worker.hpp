// The application's worker: the one way work leaves the main thread. Whatever can
// take as long as a page, a user or a server makes it (reading a dropped file,
// copying a download, probing the network, checking for an update) runs here, and
// its outcome comes back to the main thread as a task. The application owns the
// worker: it stops before the application ends, dropping jobs not yet started and
// joining the threads; a running job sees `stopping()` and returns early.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/result.hpp"

namespace rt {

class Worker {
public:
    // Carries a task to the main thread (the backend's post); fails once the event
    // loop takes no more tasks.
    using ToMain = std::function<Status(std::function<void()>)>;
    // A job is told, through the flag, that the application is ending.
    using Job = std::function<void(const std::atomic<bool>& stopping)>;

    explicit Worker(ToMain to_main, std::size_t threads = 4);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs `job` on a worker thread. Fails once the worker has stopped.
    Status run(Job job);

    // Runs `job` on a worker thread, then `done` with its value on the main thread.
    // `done` is not called when the application ends first.
    template <class T>
    Status run(std::function<T(const std::atomic<bool>& stopping)> job, std::function<void(T)> done) {
        return run([this, job = std::move(job), done = std::move(done)](const std::atomic<bool>& stopping) mutable {
            auto value = std::make_shared<T>(job(stopping));
            if (!stopping) (void)to_main_([done = std::move(done), value] { done(std::move(*value)); });
        });
    }

    // Carries a task to the main thread from a job.
    Status to_main(std::function<void()> task) const { return to_main_(std::move(task)); }

    // Drops the jobs not yet started, tells the running ones, and joins the threads
    // (main thread). Jobs must not block without bound: they end soon after this.
    void stop();

private:
    void serve();

    ToMain to_main_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::atomic<bool> stopping_{false};
    std::size_t max_threads_;
    std::size_t idle_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace rt
