/*
 * The clients' side of a request router over TCP, in place of a raw REP
 * socket: the messaging library's request/reply protocol over TCP, spoken
 * by listeners of our own, each request handed to the workers through the
 * raw REQ socket req_sock and its answer written back to its client.
 *
 * What the front end decides (what a client's bytes mean, when its
 * connection is idle, busy or closed, what a resend is, whom a newcomer on
 * a full listener displaces, where an answer goes) is the decision core's,
 * front_core.h, which says what it promises; the server only moves bytes
 * and time between it, the sockets and the workers, on one thread. In
 * short: a connection carries one request at a time to the workers and is
 * always read, so its client's close is seen at once whatever it sent; an
 * answer of no bytes from the workers means that the request gets none; a
 * resend never runs again; a listener holds at most max_connections, and a
 * newcomer closes the connection idle longest, else one of the client that
 * holds the most, else is refused. A client is told apart by who it is: on
 * loopback the user who owns its socket, otherwise its address.
 *
 * A client that leaves while its request is at the workers (or whose
 * connection is closed for it) is told to the owner: on_departure is called
 * with the connection's id on the front end's thread, after is_open() has
 * begun to say it is closed. Each request reaches the workers with its
 * connection's id first in its routing header (connection_of()).
 *
 * An accept that fails is logged (once per reason until one succeeds) and,
 * when a resource ran out, the listeners rest 100 ms; it never ends the
 * front end. listen, unlisten and the queries may be called from any
 * thread; run on one thread only.
 */
#ifndef REQUEST_FRONT_H
#define REQUEST_FRONT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace request_front {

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

    server(int req_sock, int32_t max_msgsz, size_t max_connections, uint32_t debug_category,
           std::function<void(uint32_t connection)> on_departure = nullptr);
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
    /* The counts so far. */
    statistics stats() const;
    /*
     * The id of the connection a request came from, read from the routing
     * header (the control bytes that nn_recvmsg() filled in) with which a
     * raw REP socket connected to req_sock received it; 0 when it holds none.
     */
    static uint32_t connection_of(const char *header, size_t size);
    /*
     * The clients one listener may take: half of the descriptors that a
     * daemon does not keep for its own work (the limit on open files less
     * 256), shared by the listeners, between 8 and 256.
     */
    static size_t connections_per_listener(size_t listeners);

private:
    struct state;
    std::unique_ptr<state> s_;
};

} // namespace request_front

#endif
