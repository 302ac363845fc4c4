/*
 * What holds of type "client" may keep in a manager's store. Anybody who
 * reaches the request port may take such a hold, and each one can keep a
 * whole snapshot alive (in memory and in the snapshot file that every save
 * rewrites), so they are bounded per manager and per machine. A client
 * hold that would pass a bound fails with ENOSPC and changes nothing; one
 * whose owner text is too long fails with EINVAL. The holds of the manager
 * itself, of workers and of transfers are never counted and never refused.
 * The requests parked while they wait for a snapshot are bounded too.
 */
#ifndef HMOND_SNAPSHOT_LIMITS_H
#define HMOND_SNAPSHOT_LIMITS_H

/* Snapshots of one machine that client holds may keep in one manager's store. */
#define SNAPSHOT_MAX_CLIENT_SNAPSHOTS 64

/* Client owner records on the snapshots of one machine in one manager's store. */
#define SNAPSHOT_MAX_CLIENT_OWNERS 1024

/*
 * The longest owner UUID text, in bytes, that a client hold takes: each
 * record keeps its owner's text twice (as its key and its "UUID"), so
 * without it the owner records alone could hold gigabytes. A longer one is
 * refused with EINVAL and changes nothing.
 */
#define SNAPSHOT_MAX_CLIENT_OWNER_LENGTH 256

/*
 * Requests of all workers that may be parked at once, waiting for a
 * manager's next snapshot (parked_waits.h). Anybody may ask to wait, for
 * as long as he likes; past the bound a wait is refused at once with
 * EBUSY, which changes nothing but the update a refresh asks for, and
 * requests that do not wait are served as ever.
 */
#define SNAPSHOT_MAX_PARKED_WAITS 128

/*
 * The share of SNAPSHOT_MAX_PARKED_WAITS that one client (on this host a
 * user, otherwise an address) may take: past it that client's next wait
 * is refused at once with EBUSY, so that one client never takes the
 * waits of all. The router's front end weighs it: a connection that
 * holds a parked request takes no room on its listener, so a client whose
 * waits are parked still has room there for a request that does not wait.
 */
#define SNAPSHOT_MAX_PARKED_WAITS_PER_CLIENT (SNAPSHOT_MAX_PARKED_WAITS / 2)

/*
 * The most that one parked request keeps until its wait ends: the bytes of
 * its arguments as compact JSON (its body is dropped when it parks). A
 * request with more is refused at once with E2BIG instead of waiting, so
 * that the arguments that parked requests keep come to at most 8 MiB in
 * all, whatever the daemon's maximum message size.
 */
#define SNAPSHOT_MAX_PARKED_REQUEST_SIZE 65536

#endif
