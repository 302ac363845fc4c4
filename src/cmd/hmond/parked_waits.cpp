// Requests parked until a manager's next snapshot or their time-out (see
// parked_waits.h for the contract).
//
// One registry for the daemon holds, per worker, the requests that worker
// parked; a request whose wait is over stays in that list, marked, until
// its worker takes it (so making one ready allocates nothing and can be
// done under a store mutex by whichever thread published the snapshot).
// While a request is in the list its worker's holds on the snapshots it
// obtained stay (keeps()).
//
// Each worker has an eventfd that becomes readable when one of its
// requests is made ready; time-outs are found by the worker itself, which
// polls no longer than until the first of its deadlines. A request whose
// client left is made ready the same way, marked abandoned, and its worker
// drops it instead of running it again.

#include "parked_waits.h"
#include "snapshot_internal.h"
#include "snapshot_limits.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

using namespace snapshot_internal;

namespace parked_waits {

struct registry {
    std::mutex m;
    size_t parked = 0;                     // requests counted against the bound
    client_watch watch;                    // the router's view of its clients' connections
    struct slot {
        int efd = -1;
        std::string owner;                 // the worker's UUID, the owner of its holds
        std::vector<request *> requests;   // parked by this worker; resumed_ set: ready
    };
    slot slots[HMOND_MAX_WORKERS];

    static registry &get()
    {
        static registry r;
        return r;
    }

    // The slot of a worker, or NULL for an index past the pool's limit.
    slot *slot_of(unsigned worker) { return worker < HMOND_MAX_WORKERS ? &slots[worker] : nullptr; }

    // Called with m held.
    static void signal(const slot &s)
    {
        uint64_t one = 1;
        if (s.efd >= 0 && write(s.efd, &one, sizeof(one)) < 0 && errno != EAGAIN)
            INFO_MSG(INFO_WARN, "Failed to wake a worker for a waiting request: %s\n", strerror(errno));
    }
};

namespace {

thread_local request *current_request = nullptr;

// The wall clock that the time-outs are read on, one clock both for finding
// a time-out that passed and for the poll that waits for the next.
struct timespec wall_now()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

const char *machine_or_null(const std::string &machine, bool has_machine)
{
    return has_machine ? machine.c_str() : nullptr;
}

} // namespace

request::~request()
{
    json_decref(req);
    json_decref(start_time);
    json_decref(noted_);
    if (counted_) {
        registry &r = registry::get();
        std::lock_guard<std::mutex> lock(r.m);
        r.parked--;
    }
}

void request::reset()
{
    route.clear();
    client = 0;
    json_decref(req);
    json_decref(start_time);
    json_decref(noted_);
    req = start_time = noted_ = nullptr;
    row = nullptr;
    steps_.clear();
    next_ = 0;
    resumed_ = outcome::none;
    parked_ = broken_ = false;
    hmsm_ = nullptr;
    machine_.clear();
    has_machine_ = false;
    deadline_ = 0;
}

turn request::begin_step()
{
    turn t;
    if (parked_) {
        t.kind = turn::after_park;
        return t;
    }
    size_t i = next_++;
    if (i < steps_.size()) {
        t.kind = turn::replay;
        t.replayed = &steps_[i];
    } else if (resumed_ != outcome::none) {
        t.kind = turn::resumed;
        t.timed_out = resumed_ == outcome::timed_out;
        resumed_ = outcome::none;
    }
    return t;
}

void request::slim()
{
    json_object_del(req, "data");
}

size_t request::kept_size() const
{
    return json_dumpb(json_object_get(req, "args"), nullptr, 0, JSON_COMPACT);
}

void request::release_holds(const char *owner) const
{
    std::vector<const step *> released;
    for (const step &st : steps_) {
        if (st.rc != 0 || !st.by_worker || st.uuid.empty())
            continue;
        bool again = false;
        for (const step *done : released)
            again = again || (done->hmsm == st.hmsm && done->uuid == st.uuid && done->machine == st.machine &&
                              done->has_machine == st.has_machine);
        if (again)
            continue;
        try {
            released.push_back(&st);
        } catch (...) {
            // Released twice at worst: the second release is refused.
        }
        snapshot_release(st.hmsm, machine_or_null(st.machine, st.has_machine), st.uuid.c_str(), owner,
                         SNAPSHOT_OWNER_WORKER);
    }
}

void request::record(int rc, hmond_snapshot_manager_t *hmsm, const char *machine, const char *uuid,
                     bool by_worker)
{
    try {
        step s;
        s.rc = rc;
        s.by_worker = by_worker;
        s.hmsm = hmsm;
        s.has_machine = machine != nullptr;
        s.machine = machine != nullptr ? machine : "";
        s.uuid = uuid != nullptr ? uuid : "";
        steps_.push_back(std::move(s));
    } catch (...) {
        // Without the result a later run could not give it again.
        broken_ = true;
    }
}

request *current()
{
    return current_request;
}

running::running(request *rs) : outer_(current_request)
{
    current_request = rs;
}

running::~running()
{
    current_request = outer_;
}

parking park(request *rs, hmond_snapshot_manager_t *hmsm, const char *machine, snapshot_update_type_t mode,
             json_t *noted, time_t deadline)
{
    if (rs->broken_)
        return parking::full;
    // Measured once: a request parked again after its wait kept only this.
    if (!rs->counted_ && rs->kept_size() > SNAPSHOT_MAX_PARKED_REQUEST_SIZE)
        return parking::too_large;
    try {
        rs->machine_ = machine != nullptr ? machine : "";
    } catch (...) {
        return parking::full;
    }
    rs->hmsm_ = hmsm;
    rs->has_machine_ = machine != nullptr;
    rs->mode_ = mode;
    json_decref(rs->noted_);
    rs->noted_ = json_incref(noted);
    rs->deadline_ = deadline;
    rs->resumed_ = outcome::none;

    registry &r = registry::get();
    std::unique_lock<std::mutex> lock(r.m);
    bool gone = false;
    if (!rs->counted_) {
        if (r.parked >= SNAPSHOT_MAX_PARKED_WAITS)
            return parking::full;
        // The front end is asked outside the registry's lock: its own lock is taken for it.
        std::function<admission(const std::string &)> admit = r.watch.admit;
        lock.unlock();
        admission a = admission::parked;
        try {
            if (admit)
                a = admit(rs->route);
        } catch (...) {
            return parking::full;
        }
        if (a == admission::full)
            return parking::full;
        gone = a == admission::gone;
        lock.lock();
        if (r.parked >= SNAPSHOT_MAX_PARKED_WAITS)
            return parking::full;
    }
    registry::slot *s = r.slot_of(rs->worker);
    if (s == nullptr || s->efd < 0)
        return parking::full;
    try {
        s->requests.push_back(rs);
    } catch (...) {
        return parking::full;
    }
    if (!rs->counted_) {
        rs->counted_ = true;
        r.parked++;
    }
    rs->parked_ = true;
    // Its client left while the command ran: parked only to be dropped.
    if (gone || (rs->client != 0 && r.watch.is_open && !r.watch.is_open(rs->client))) {
        rs->resumed_ = outcome::abandoned;
        registry::signal(*s);
    }
    return parking::parked;
}

void wake(hmond_snapshot_manager_t *hmsm)
{
    bool stopping = !manager_runs(hmsm);
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    for (registry::slot &s : r.slots) {
        bool woke = false;
        for (request *rs : s.requests) {
            if (rs->hmsm_ != hmsm || rs->resumed_ != outcome::none)
                continue;
            if (wait_over(hmsm, machine_or_null(rs->machine_, rs->has_machine_), rs->mode_, rs->noted_))
                rs->resumed_ = outcome::over;
            else if (stopping)
                rs->resumed_ = outcome::timed_out;
            else
                continue;
            woke = true;
        }
        if (woke)
            registry::signal(s);
    }
}

void client_left(uint32_t connection)
{
    if (connection == 0)
        return;
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    for (registry::slot &s : r.slots) {
        bool woke = false;
        for (request *rs : s.requests) {
            if (rs->client != connection || rs->resumed_ == outcome::abandoned)
                continue;
            rs->resumed_ = outcome::abandoned;
            woke = true;
        }
        if (woke)
            registry::signal(s);
    }
}

void watch_clients(client_watch watch)
{
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    r.watch = std::move(watch);
}

size_t count()
{
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    return r.parked;
}

size_t share()
{
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    return r.watch.admit ? r.watch.share : SNAPSHOT_MAX_PARKED_WAITS;
}

bool keeps(const char *owner, hmond_snapshot_manager_t *hmsm, const char *machine, const char *uuid)
{
    const char *m = machine_uuid(hmsm, machine);
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    if (r.parked == 0)
        return false;
    for (const registry::slot &s : r.slots) {
        if (s.requests.empty() || s.owner != owner)
            continue;
        for (const request *rs : s.requests)
            for (const step &st : rs->steps_)
                if (st.rc == 0 && st.hmsm == hmsm && st.uuid == uuid &&
                    strcmp(m, machine_uuid(hmsm, machine_or_null(st.machine, st.has_machine))) == 0)
                    return true;
    }
    return false;
}

int attach_worker(unsigned worker, const char *owner)
{
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    registry::slot *s = r.slot_of(worker);
    if (s == nullptr || owner == nullptr)
        return -1;
    try {
        s->owner = owner;
    } catch (...) {
        return -1;
    }
    if (s->efd < 0)
        s->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return s->efd;
}

void detach_worker(unsigned worker)
{
    std::vector<request *> dropped;
    registry &r = registry::get();
    {
        std::lock_guard<std::mutex> lock(r.m);
        registry::slot *s = r.slot_of(worker);
        if (s == nullptr)
            return;
        dropped.swap(s->requests);
        if (s->efd >= 0)
            close(s->efd);
        s->efd = -1;
        s->owner.clear();
    }
    // Destroyed without the registry's mutex: each gives back its place
    // under the bound, which takes it.
    for (request *rs : dropped)
        delete rs;
    if (!dropped.empty())
        INFO_MSG(INFO_INFO, "Dropped %zu waiting requests of worker %u\n", dropped.size(), worker);
}

std::unique_ptr<request> take_ready(unsigned worker)
{
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    registry::slot *s = r.slot_of(worker);
    if (s == nullptr)
        return nullptr;
    time_t now = wall_now().tv_sec;
    for (auto it = s->requests.begin(); it != s->requests.end(); ++it) {
        request *rs = *it;
        if (rs->resumed_ == outcome::none && rs->deadline_ != 0 && now >= rs->deadline_)
            rs->resumed_ = outcome::timed_out;
        if (rs->resumed_ == outcome::none)
            continue;
        s->requests.erase(it);
        rs->parked_ = false;
        rs->next_ = 0;
        return std::unique_ptr<request>(rs);
    }
    return nullptr;
}

int next_timeout_ms(unsigned worker)
{
    registry &r = registry::get();
    std::lock_guard<std::mutex> lock(r.m);
    registry::slot *s = r.slot_of(worker);
    if (s == nullptr)
        return -1;
    time_t first = 0;
    for (request *rs : s->requests) {
        if (rs->resumed_ != outcome::none)
            return 0;
        if (rs->deadline_ != 0 && (first == 0 || rs->deadline_ < first))
            first = rs->deadline_;
    }
    if (first == 0)
        return -1;
    // The deadline is in whole wall-clock seconds, as a blocking wait's is.
    struct timespec now = wall_now();
    long long ms = (long long)(first - now.tv_sec) * 1000 - now.tv_nsec / 1000000;
    return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : (int)ms;
}

void adopt(std::unique_ptr<request> rs)
{
    // The registry has listed it since it parked; from now on it owns it.
    if (rs && rs->parked())
        (void)rs.release();
}

} // namespace parked_waits
