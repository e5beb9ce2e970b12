// The application's worker: jobs run off the calling thread and their outcome
// comes back through the main-thread channel; stopping drops what has not started,
// tells what runs, and joins.
#include "runtime/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Stands in for the event loop: tasks wait here until the test runs them.
struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
    // The returned function captures this, so the queue has to outlive the worker that posts to
    // it. Each test declares the MainQueue before the Worker, which makes the worker go first at
    // the end of the scope.
    rt::Worker::ToMain channel() {
        return [this](std::function<void()> task) -> rt::Status {
            std::lock_guard lock(mutex);
            if (closed) return rt::error("the loop has ended");
            tasks.push_back(std::move(task));
            return {};
        };
    }
    std::size_t run_all() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            // Taking the whole queue out under the lock lets the tasks run without it. A task that
            // posts again would otherwise lock the same mutex twice; here it lands in the emptied
            // queue and waits for the next call.
            now.swap(tasks);
        }
        for (auto& task : now) task();
        return now.size();
    }
};

TEST(Worker, ValuesComeBackThroughTheMainChannelFromAnotherThread) {
    MainQueue main;
    rt::Worker worker(main.channel(), 2);
    std::promise<std::thread::id> ran_on;
    int got = 0;
    ASSERT_TRUE(worker.run<int>(
        [&](const std::atomic<bool>&) {
            ran_on.set_value(std::this_thread::get_id());
            return 42;
        },
        [&](int value) { got = value; }));
    // This get() only proves that the job has begun on some thread. The value 42 is posted after
    // the job returns, so the queue may still be empty here and has to be polled.
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
    while (main.run_all() == 0) std::this_thread::yield();  // as the event loop would, until it comes
    EXPECT_EQ(got, 42);
}

TEST(Worker, AJobThatRunsLongDoesNotHoldBackTheOthers) {
    MainQueue main;
    rt::Worker worker(main.channel(), 2);
    std::atomic<bool> release{false};
    ASSERT_TRUE(worker.run([&](const std::atomic<bool>& stopping) {
        while (!release && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    std::promise<void> second;
    ASSERT_TRUE(worker.run([&](const std::atomic<bool>&) { second.set_value(); }));
    second.get_future().wait();  // would hang if the first job held the only thread
    release = true;
}

TEST(Worker, StoppingTellsRunningJobsDropsWaitingOnesAndRefusesNewOnes) {
    MainQueue main;
    rt::Worker worker(main.channel(), 1);
    std::promise<void> started;
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> waiting_ran{false};
    ASSERT_TRUE(worker.run([&](const std::atomic<bool>& stopping) {
        started.set_value();
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_stop = true;
    }));
    // The one thread is held by the first job, so this one can only be queued when stop() comes.
    ASSERT_TRUE(worker.run([&](const std::atomic<bool>&) { waiting_ran = true; }));
    // Without this wait stop() could find the first job still queued and drop it, and saw_stop
    // would stay false.
    started.get_future().wait();
    worker.stop();
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(waiting_ran);
    auto refused = worker.run([](const std::atomic<bool>&) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the application is ending");
}

TEST(Worker, NoAnswerIsPostedForAJobThatSawTheStop) {
    MainQueue main;
    rt::Worker worker(main.channel(), 1);
    std::promise<void> started;
    ASSERT_TRUE(worker.run<int>(
        [&](const std::atomic<bool>& stopping) {
            started.set_value();
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 1;
        },
        [](int) { FAIL() << "answered after the stop"; }));
    started.get_future().wait();
    worker.stop();
    // The job did return 1 after seeing the flag, so a count of zero shows that its answer was
    // withheld, not merely late: stop() has joined the thread by now.
    EXPECT_EQ(main.run_all(), 0u);
}

}  // namespace
