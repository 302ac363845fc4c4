/*
 * The clients' side of a daemon's messaging ports over TCP, in place of the
 * messaging library's listening sockets: its request/reply protocol spoken
 * by listeners of our own, each request handed to the workers through the
 * raw REQ socket req_sock and its answer written back to its client; or,
 * for a server of subscribers, its publish/subscribe protocol, each
 * published message written to every subscriber that keeps up.
 *
 * What the front end decides (what a client's bytes mean, how many of its
 * requests go to the workers, what a resend is, whom a newcomer displaces,
 * where an answer goes, which subscribers a message reaches) is the
 * decision core's, front_core.h, which says what it promises; the server
 * only moves bytes and time between it, the sockets and the workers, on
 * one thread. In short: a connection may carry several requests; frames
 * beyond what may wait are dropped and the connection is always read, so
 * its client's close is seen at once whatever it sent; an answer of no
 * bytes from the workers means that the request gets none; a resend never
 * runs again, also on another connection of the same client; the
 * connections of all listeners stay within the server's share of the
 * descriptors, and a newcomer takes room only from a client that holds
 * more. A client is told apart by who it is: when its socket is on this
 * host the user who owns it (a connection whose owner cannot be found is
 * refused), otherwise its address.
 *
 * A client that leaves while its request is at the workers or parked (or
 * whose connection is closed for it) is told to the owner: on_departure is
 * called with the connection's id on the front end's thread, after
 * is_open() has begun to say it is closed. Each request reaches the
 * workers with its connection's id first in its routing header
 * (connection_of()).
 *
 * An accept that fails is logged (once per reason until one succeeds) and,
 * when a resource ran out, the listeners rest 100 ms; it never ends the
 * front end. listen, unlisten, park, publish and the queries may be called
 * from any thread; run on one thread only.
 */
#ifndef REQUEST_FRONT_H
#define REQUEST_FRONT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace request_front {

/* What a server serves. */
struct settings {
    int req_sock = -1;                   /* the workers' raw REQ socket; -1: a server of subscribers */
    int32_t max_msgsz = -1;              /* longest request a client may send; < 0: any */
    size_t connections = 256;            /* connections of all its listeners (see descriptor_room()) */
    size_t max_parked = 0;               /* requests the workers may park (park()), in all */
    size_t parked_share = 0;             /* of them, one client's */
    uint32_t debug_category = 0;         /* of its debug messages */
    std::function<void(uint32_t connection)> on_departure;
};

/* What a request parked by the workers is to the front end (park()). */
enum class parking { parked, full, gone };

class server {
public:
    /* What the front end counted since it began, as the messaging library counts for a socket. */
    struct statistics {
        uint64_t accepted;                 /* connections accepted */
        uint64_t current;                  /* connections open now */
        uint64_t dropped;                  /* closed by the front end: a bound, a message too large, not the protocol */
        uint64_t broken;                   /* closed by their clients or by an error */
        uint64_t accept_errors;            /* accepts that failed */
        uint64_t messages_received, messages_sent;
        uint64_t bytes_received, bytes_sent;  /* of the messages, backtraces included, frames not */
    };

    explicit server(const settings &s);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    /* False when the front end could not be set up (after its message). */
    bool ready() const;
    /* Listens on url ("tcp://[addr]:port" or "tcp://addr:port", addr "*" for any); its id, or -1 after the message. */
    int listen(const char *url);
    /*
     * Closes the listener id and every connection accepted through it, on
     * the front end's own thread (at once when it does not run): once this
     * returns 0 nobody is served through it. -1 with errno ENOENT when there
     * is no such listener.
     */
    int unlisten(int id);
    /* Serves until stop() or the messaging library's end; -1 with errno (ETERM when told to end). */
    int run();
    /* Makes run() return; from any thread. */
    void stop();
    /* Whether the connection of that id is open. */
    bool is_open(uint32_t connection) const;
    /* Who the client of an open connection is ("uid <n>" or "address <text>"); "" when it is not open. */
    std::string client_of(uint32_t connection) const;
    /*
     * The workers park the request that came with that routing header (as
     * the workers' raw REP socket received it) until its wait ends: parked
     * when it may wait (its connection then takes no room until its
     * answer), full when the bound or its client's share of waits is
     * reached, gone when no open connection waits for its answer.
     */
    parking park(const char *header, size_t size);
    /* Sends the message to every subscriber that keeps up; the subscribers connected now. */
    size_t publish(const void *message, size_t size);
    /* The counts so far. */
    statistics stats() const;
    /*
     * The id of the connection a request came from, read from the routing
     * header (the control bytes that nn_recvmsg() filled in) with which a
     * raw REP socket connected to req_sock received it; 0 when it holds none.
     */
    static uint32_t connection_of(const char *header, size_t size);
    /*
     * The descriptors that a daemon's clients may hold: those of the limit
     * on open files that the daemon does not keep for its own work (256).
     * A daemon gives each of its servers a part of them, so that together
     * they never reach the limit.
     */
    static size_t descriptor_room();

private:
    struct state;
    std::unique_ptr<state> s_;
};

} // namespace request_front

#endif
