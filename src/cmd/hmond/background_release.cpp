// Releasing JSON values on a background thread.
//
// A replaced snapshot of a large machine is a tree of some hundred thousand
// values that nothing will read again; freeing it costs as much as building
// it, because every value is visited once more after it left the caches.
// The monitor thread hands such trees here instead; one process-wide thread
// drops the references.
//
// While a release_batch lives on a thread (the monitor thread holds one
// over each event and the save after it), the values that thread hands over
// are parked and reach the background thread only when the batch ends: a
// release that ran beside the update would compete with it for the
// allocator and slow it down by about what it saves. Values handed over
// outside a batch go to the background thread at once.
//
// Only the last reference frees a value, and jansson counts references
// atomically, so a tree may still share values with live snapshots (the
// objects of a saved form, the UUID texts of the key maps): the release
// here only decrements those. The queue and the thread are never destroyed
// (monitor threads may hand values over until the process ends); shutdown
// waits until everything handed over is released.

#include "snapshot_internal.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace snapshot_internal;

namespace {

struct release_queue {
    std::mutex mutex;
    std::condition_variable work, idle;
    std::deque<json_t *> values;
    bool busy = false;  // the thread is releasing a value it took
    bool started = false;
};

release_queue &queue = *new release_queue;

// The values parked by the calling thread's innermost batch, or NULL.
thread_local std::vector<json_t *> *parked = nullptr;

void release_loop()
{
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        queue.work.wait(lock, [] { return !queue.values.empty(); });
        json_t *value = queue.values.front();
        queue.values.pop_front();
        queue.busy = true;
        lock.unlock();
        json_decref(value);
        lock.lock();
        queue.busy = false;
        if (queue.values.empty())
            queue.idle.notify_all();
    }
}

// Starts the thread with every signal blocked, so that no signal meant for
// the daemon's own threads is ever delivered to it; false when it could not
// be started.
bool start_release_thread()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread(release_loop).detach();
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// Queues the values for the background thread; those it cannot queue (no
// thread, no memory) are released here, as without this module.
void hand_over(json_t *const *values, size_t n)
{
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (!queue.started)
            queue.started = start_release_thread();
        try {
            for (; queue.started && queued < n; queued++)
                queue.values.push_back(values[queued]);
        } catch (...) {
        }
    }
    if (queued > 0)
        queue.work.notify_one();
    for (size_t i = queued; i < n; i++)
        json_decref(values[i]);
}

} // namespace

namespace snapshot_internal {

release_batch::release_batch() : outer_(parked)
{
    parked = &values_;
}

release_batch::~release_batch()
{
    parked = outer_;
    if (!values_.empty())
        hand_over(values_.data(), values_.size());
}

void release_in_background(json_t *value)
{
    if (value == nullptr)
        return;
    if (parked != nullptr) {
        try {
            parked->push_back(value);
            return;
        } catch (...) {
        }
    }
    hand_over(&value, 1);
}

void wait_for_background_releases()
{
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.idle.wait(lock, [] { return queue.values.empty() && !queue.busy; });
}

} // namespace snapshot_internal
