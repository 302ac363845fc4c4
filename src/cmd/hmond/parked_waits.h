/*
 * Requests that wait for a snapshot, kept off the workers. Internal to
 * hmond.
 *
 * A command that has to wait for a manager's next snapshot (or for its
 * first) never blocks its worker. On a worker thread the store's waiting
 * calls (snapshot_obtain(), snapshot_wait()) park the request instead: the
 * wait is registered here, the call returns EINPROGRESS, the handler
 * returns as from any failure, and the worker drops what the handler
 * answered and serves the next request. When the manager's next snapshot
 * comes, when the manager stops or when the wait's own time-out passes, the
 * request becomes ready and the worker that received it runs its command
 * again from the start. In that run every waiting call made before the one
 * that parked gives what it gave the first time (the same snapshot), the
 * call that parked gives what the wait gave, and the answer goes out
 * through the worker's socket with the route it came with: the same answer
 * a blocking wait would have given.
 *
 * Meanwhile the worker's hold on each snapshot its parked request obtained
 * stays, as it stays while a worker blocks: a release of that hold by the
 * worker (the command returning after the park, or another request of the
 * same worker on the same snapshot) leaves it in place while a parked
 * request of the worker needs the snapshot (keeps()).
 *
 * What parked requests hold is bounded. They are bounded in number
 * (SNAPSHOT_MAX_PARKED_WAITS in snapshot_limits.h), and so are those of
 * one client (its share, which the router's front end weighs with the
 * room its connections take: client_watch); past either bound a waiting
 * call returns EBUSY at once. A parked request keeps only what its command
 * needs to run again, its arguments (at most
 * SNAPSHOT_MAX_PARKED_REQUEST_SIZE bytes of them, or the waiting call
 * returns E2BIG at once): a command that waits never reads the request's
 * body, which is dropped once the request parks. When its client leaves
 * (client_left()), or has left before it parks (watch_clients()), the
 * request is dropped, unanswered, and its worker releases the holds it
 * kept for it and tells the router that it gets no answer. At shutdown the
 * parked requests of each worker are dropped, unanswered, with their
 * holds.
 *
 * Lock order: a manager's store mutex before the registry's own mutex;
 * nothing here takes a store mutex while holding that one.
 */
#ifndef HMOND_PARKED_WAITS_H
#define HMOND_PARKED_WAITS_H

#include "hmond.h"
#include "hmond_snapshot.h"
#include "snapshot_limits.h"

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parked_waits {

/* What one waiting call of a request gave, for the runs after a park. */
struct step {
    int rc = 0;                            /* the call's result */
    hmond_snapshot_manager_t *hmsm = nullptr;
    std::string machine;                   /* empty with has_machine false: this machine */
    bool has_machine = false;
    std::string uuid;                      /* the snapshot an obtain held (rc 0), else empty */
    bool by_worker = false;                /* held by the request's worker (owner type "worker") */
};

/* How the wait of a parked request ended. */
enum class outcome { none, over, timed_out, abandoned /* its client left: dropped, not run */ };

/* What a waiting call that cannot wait at once did with its request. */
enum class parking { parked, full /* the bound is reached */, too_large /* it would keep too much */ };

/* What a waiting call is in the current run of its request. */
struct turn {
    enum kind_t {
        fresh,                             /* a call made for the first time: it may park */
        replay,                            /* made before the park: give *replayed again */
        resumed,                           /* the call that parked: its wait is over */
        after_park,                        /* the request parked earlier in this run: EINPROGRESS */
    } kind = fresh;
    const step *replayed = nullptr;        /* replay: the call's first result */
    bool timed_out = false;                /* resumed: the wait timed out (or the manager stopped) */
};

/* One request served by a worker, from its receipt to its answer. */
class request {
public:
    explicit request(unsigned worker) : worker(worker) {}
    request(const request &) = delete;
    request &operator=(const request &) = delete;
    /* Drops the request's place under the bound. */
    ~request();

    /* The worker's side: what the answer is made from. */
    unsigned worker;                       /* index of the worker that received it */
    std::string route;                     /* the routing header it came with */
    uint32_t client = 0;                   /* the id of the connection it came on; 0: none known */
    json_t *req = nullptr;                 /* the request object (owned) */
    json_t *start_time = nullptr;          /* the answer's "reqStartTime" (owned), or NULL */
    const hmond_cmd_t *row = nullptr;      /* the command found for it */

    /* Forgets everything but the worker, to serve the next request. */
    void reset();
    /* After a run that parked: drops what the command does not need to run again (the body). */
    void slim();
    /* Whether its client left, so that it is dropped instead of run again. */
    bool abandoned() const { return resumed_ == outcome::abandoned; }
    /* Releases the holds that owner (its worker) keeps for it; once it is parked no more. */
    void release_holds(const char *owner) const;

    /* The store's side, on the request's worker thread. */
    turn begin_step();
    /* Records the result of a fresh or resumed call; by_worker: uuid is held by the worker. */
    void record(int rc, hmond_snapshot_manager_t *hmsm, const char *machine, const char *uuid,
                bool by_worker = false);
    /* Whether the current run parked (the answer is not sent). */
    bool parked() const { return parked_; }

private:
    friend parking park(request *, hmond_snapshot_manager_t *, const char *, snapshot_update_type_t, json_t *,
                        time_t);
    friend void wake(hmond_snapshot_manager_t *);
    friend void client_left(uint32_t);
    friend std::unique_ptr<request> take_ready(unsigned);
    friend int next_timeout_ms(unsigned);
    friend bool keeps(const char *, hmond_snapshot_manager_t *, const char *, const char *);

    std::vector<step> steps_;
    size_t next_ = 0;                      /* index of the next waiting call in this run */
    outcome resumed_ = outcome::none;      /* how the parked wait ended, for the next run */
    bool parked_ = false;
    bool counted_ = false;                 /* counted against the bound (its share: the front end's) */
    bool broken_ = false;                  /* a result could not be recorded: never parks */

    /* The bytes (as compact JSON) of the arguments it keeps while parked. */
    size_t kept_size() const;

    /* The wait, while parked. */
    hmond_snapshot_manager_t *hmsm_ = nullptr;
    std::string machine_;
    bool has_machine_ = false;
    snapshot_update_type_t mode_ = SNAPSHOT_UPDATE_NONE;
    json_t *noted_ = nullptr;              /* the latest UUID to be replaced (owned), or NULL */
    time_t deadline_ = 0;                  /* wall-clock seconds; 0: none */
};

/* The request the calling thread is running a command for, or NULL (any thread but a worker's). */
request *current();

/* Makes rs the calling thread's current request while it lives. */
class running {
public:
    explicit running(request *rs);
    ~running();
    running(const running &) = delete;
    running &operator=(const running &) = delete;

private:
    request *outer_;
};

/*
 * Parks rs until the machine's latest snapshot of hmsm is one (mode NONE)
 * or is other than noted (the other modes), or until deadline (0: none).
 * The caller holds the store mutex of hmsm and has seen the wait is not
 * over. Nothing is parked when the bound is reached (full) or when the
 * request would keep more than its bound (too_large). A request whose
 * client has left is parked already abandoned, for its worker to drop.
 */
parking park(request *rs, hmond_snapshot_manager_t *hmsm, const char *machine, snapshot_update_type_t mode,
             json_t *noted, time_t deadline);

/*
 * Makes ready every request parked on hmsm whose wait is over, or all of
 * them when the manager is stopping. The caller holds the store mutex of
 * hmsm and has just changed a latest snapshot or cleared `run`.
 */
void wake(hmond_snapshot_manager_t *hmsm);

/*
 * The client of the connection of that id has left: each request parked
 * for it becomes abandoned and its worker is woken to drop it. Called by
 * the router's front end, on its own thread.
 */
void client_left(uint32_t connection);

/* What the router's front end says of a request that is to park. */
enum class admission {
    parked,   /* it may wait: counted against its client's share */
    full,     /* its client's share, or the router's bound, is reached */
    gone,     /* nobody waits for its answer any more */
};

/* What the router tells of its clients' connections, from any thread. */
struct client_watch {
    std::function<bool(uint32_t connection)> is_open;         /* whether it is still open */
    std::function<admission(const std::string &route)> admit; /* whether the request of that route may park */
    size_t share = SNAPSHOT_MAX_PARKED_WAITS_PER_CLIENT;       /* waits one client may park */
};

/*
 * From now on watch tells whether a connection is still open, so that a
 * request whose client left before it parks is dropped as well, and
 * whether a request may park: the front end weighs its client's share of
 * the waits together with the room its connections take. An empty watch:
 * every connection counts as open, and all of them as one client's, whose
 * share is the whole bound.
 */
void watch_clients(client_watch watch);

/* The requests parked now, ready ones included. */
size_t count();
/* The waits one client may park. */
size_t share();

/*
 * Whether a worker's hold (owner: the worker's UUID) on the snapshot must
 * stay because a request parked by that worker obtained it. The caller
 * holds the store mutex of hmsm.
 */
bool keeps(const char *owner, hmond_snapshot_manager_t *hmsm, const char *machine, const char *uuid);

/* The worker's side. */

/*
 * Prepares the worker's slot, owner being the worker's UUID; the
 * descriptor that becomes readable when one of its requests is ready, or -1.
 */
int attach_worker(unsigned worker, const char *owner);
/*
 * Drops every request parked by the worker, unanswered, and closes its
 * descriptor (at shutdown: the worker's holds end with the stores).
 */
void detach_worker(unsigned worker);
/* A parked request of the worker whose wait is over (or timed out), or NULL. */
std::unique_ptr<request> take_ready(unsigned worker);
/* Milliseconds until the first time-out of the worker's parked requests; -1 when none. */
int next_timeout_ms(unsigned worker);
/* Keeps a request that parked while the worker serves others. */
void adopt(std::unique_ptr<request> rs);

} // namespace parked_waits

#endif
