/*
 * The decisions of the request front end, apart from its I/O: what the
 * bytes of a client mean, when a connection is idle, busy, waiting, evicted
 * or closed, what a resend is, and which connection an answer goes to. It
 * reads no socket and no clock: it is fed events (a connection accepted,
 * bytes read, the client gone, an answer from the workers, what was sent
 * written, time passing) and answers with actions (send these bytes, hand
 * this request to the workers, close that connection), which its owner
 * carries out in order. So every sequence of events can be driven in a
 * test, and the promises below hold for each.
 *
 * The wire is the messaging library's TCP mapping of request/reply: each
 * side first sends 8 bytes ("\0SP\0", the protocol as 16 bits big-endian,
 * two zero bytes: REP 49 here, the client's must be REQ 48), then messages
 * as frames of a 64-bit big-endian length and the bytes. A request's bytes
 * begin with its backtrace, 32-bit words of which the last (the request
 * id) has its top bit set; its answer goes back with the same backtrace.
 * A request reaches the workers with a routing header of the connection's
 * id and the backtrace, and its answer comes back with that header.
 *
 * Promises, for every sequence of events:
 * - A connection carries one request at a time to the workers. Frames that
 *   come meanwhile wait, up to a small bound (more than one waiting frame
 *   and more than waiting_frames of them or waiting_bytes of them closes
 *   the connection), so what a client has sent is always read and its
 *   close seen however much it sent. The next request goes to the workers
 *   once the answer of the one before has been written.
 * - Every frame reaches the workers or leaves its connection as it was: a
 *   frame without a request id among its first max_hops words is dropped;
 *   one longer than max_msgsz closes its connection; so does a client
 *   greeting that is not the protocol's.
 * - A resend (the same backtrace and bytes as a request of the connection
 *   that is at the workers, waiting, or answered within resend_window_ms,
 *   among the last `remembered` answered) is dropped: one request of a
 *   client is handed over once, behind any number of devices.
 * - An answer goes only to the connection and backtrace of the request at
 *   its workers; any other (its client gone, a stale or forged header) is
 *   dropped. An answer of no bytes means the request gets none: nothing is
 *   sent and the connection takes its next request.
 * - A listener holds at most max_connections. A newcomer on a full one
 *   closes the connection idle longest (idle: nothing of a request at the
 *   workers, waiting or half received); when none is idle, a connection of
 *   the client that holds the most connections of that listener, provided
 *   it holds at least two more than the newcomer does; otherwise the
 *   newcomer is refused. A client is whoever the owner names at the accept
 *   (on loopback the user, otherwise the address).
 * - A connection that closes frees all it held at once; when it had a
 *   request at the workers, its close says so (departed), for the owner to
 *   drop what the workers keep for it.
 *
 * Not thread-safe: one thread feeds it and carries out its actions.
 */
#ifndef REQUEST_FRONT_CORE_H
#define REQUEST_FRONT_CORE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace request_front {

/* The 8 bytes each side sends first. */
extern const char own_greeting[8];    /* REP */
extern const char client_greeting[8]; /* REQ */

struct limits {
    int64_t max_msgsz = -1;               /* longest frame (backtrace and body) a client may send; < 0: any */
    size_t max_connections = 256;         /* connections one listener holds */
    size_t max_hops = 7;                  /* backtrace words a request may carry: the workers' socket
                                             takes 8 with the front end's own word */
    size_t waiting_frames = 16;           /* frames that may wait behind the one at the workers */
    size_t waiting_bytes = 1 << 20;       /* and their bytes; one waiting frame of any size is allowed */
    uint64_t resend_window_ms = 120000;   /* an answered request is remembered this long */
    size_t remembered = 64;               /* and at most this many of a connection */
};

/* What the owner is to do, in order. */
struct action {
    enum kind_t {
        send,       /* write bytes to the connection (its greeting or an answer) */
        hand_over,  /* pass the request (routing header, body) to the workers */
        close,      /* close the connection */
        note,       /* log bytes, a line of what was decided and why, as a debug message */
    } kind;
    action(kind_t k, uint32_t c) : kind(k), connection(c) {}
    uint32_t connection;
    std::string header;     /* hand_over: the routing header, the connection's id and the backtrace */
    std::string bytes;      /* send: the bytes; hand_over: the request's body */
    bool departed = false;  /* close: a request of it was at the workers */
    bool by_client = false; /* close: its client closed it (or its socket failed) */
    bool answer = false;    /* send: an answer, not the greeting */
};

/* What the decisions counted since they began. */
struct counts {
    uint64_t accepted = 0;            /* connections taken */
    uint64_t refused = 0;             /* newcomers refused on a full listener */
    uint64_t dropped = 0;             /* connections the front end closed */
    uint64_t broken = 0;              /* connections closed by their clients */
    uint64_t messages_received = 0;   /* requests handed to the workers */
    uint64_t messages_sent = 0;       /* answers sent */
    uint64_t bytes_received = 0;      /* of those requests, backtraces included */
    uint64_t bytes_sent = 0;          /* of those answers, backtraces included */
};

class core {
public:
    explicit core(const limits &l);
    ~core();
    core(const core &) = delete;
    core &operator=(const core &) = delete;

    /* Time passes: now (milliseconds on a monotonic clock) never goes back. */
    void advance(uint64_t now_ms);

    /*
     * A connection has come on listener from client (the owner's name for
     * who it is). Its id (never 0, not one open now), after the actions
     * that make room for it and its greeting; 0 when it is refused (the
     * owner closes it).
     */
    uint32_t accept(uint32_t listener, const std::string &client);
    /* Bytes read from the connection. */
    void received(uint32_t connection, const char *data, size_t size);
    /* The client closed the connection, reset it, or its socket failed. */
    void client_closed(uint32_t connection);
    /* Everything sent to the connection so far has been written. */
    void drained(uint32_t connection);
    /* The front end ends the connection itself (its request could not be handed over). */
    void end(uint32_t connection);
    /*
     * An answer of the workers: the routing header they sent it with, and
     * the body (which may begin with the part of the backtrace the
     * messaging library left in it).
     */
    void answer(std::string_view header, std::string_view body);
    /* The listener is gone: every connection accepted through it is closed. */
    void close_listener(uint32_t listener);

    /* Moves the actions so far into out (appended), in order. */
    void take_actions(std::deque<action> *out);
    bool has_actions() const;

    /* Inspection, for the owner and for tests. */
    bool is_open(uint32_t connection) const;
    /* The client a connection was accepted for; "" when it is not open. */
    std::string client_of(uint32_t connection) const;
    /* The connections a client holds on a listener. */
    size_t held(uint32_t listener, const std::string &client) const;
    /* The connections on a listener. */
    size_t connections_on(uint32_t listener) const;
    /* Whether the connection has a request at the workers. */
    bool busy(uint32_t connection) const;
    /* Whether the connection counts as idle (see above). */
    bool idle(uint32_t connection) const;
    /* The frames waiting on the connection. */
    size_t waiting(uint32_t connection) const;
    const counts &count() const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

} // namespace request_front

#endif
