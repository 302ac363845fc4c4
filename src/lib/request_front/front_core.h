/*
 * The decisions of the front end of a daemon's messaging ports, apart from
 * its I/O: what the bytes of a client mean, which requests go to the
 * workers and when, what a resend is, where an answer goes, which
 * connection gives way to a newcomer, and which subscriber a published
 * message reaches. It reads no socket and no clock: it is fed events (a
 * listener opened, a connection accepted, bytes read, the client gone, an
 * answer from the workers, a request parked by them, a message published,
 * what was sent written, time passing) and answers with actions (send
 * these bytes, hand this request to the workers, close that connection),
 * which its owner carries out in order. So every sequence of events can be
 * driven in a test, and the promises below hold for each.
 *
 * The wire is the messaging library's TCP mapping: each side first sends
 * 8 bytes ("\0SP\0", the protocol as 16 bits big-endian, two zero bytes),
 * then messages as frames of a 64-bit big-endian length and the bytes. A
 * request listener speaks REP (49) to clients that must speak REQ (48); a
 * subscriber listener speaks PUB (32) to clients that must speak SUB (33),
 * which send nothing after their greeting. A request's bytes begin with
 * its backtrace, 32-bit words of which the last (the request id) has its
 * top bit set; its answer goes back with the same backtrace. A request
 * reaches the workers with a routing header of the connection's id and the
 * backtrace, and its answer comes back with that header.
 *
 * A client is whoever the owner names at the accept (on this host the user
 * who owns the client's socket, otherwise its address). Promises, for
 * every sequence of events:
 *
 * - Requests. A connection may have several requests at the workers at
 *   once (a device carries many clients, contexts ride one connection). A
 *   connection's active requests are those at the workers (not parked) and
 *   those answered whose answer is not all written yet; a client's are
 *   those of all its connections and of its orphans (below) at the
 *   workers. A complete frame goes to the workers at once when no frame
 *   waits before it on its connection, no request of the same backtrace is
 *   at the workers or parked under the connection's route, the connection
 *   has fewer than in_flight active requests and no request at the
 *   workers or its bytes and the frame's within held_bytes, and its client
 *   has fewer than client_in_flight active requests. Otherwise it waits,
 *   when fewer than waiting_frames wait and none waits or their bytes and
 *   its own stay within held_bytes; otherwise it is dropped, never a reason
 *   to close the connection. Waiting frames go in order, as soon as the
 *   first of them may. What a client sent is always read, so its close is
 *   seen however much it sent. A frame without a request id among its
 *   first max_hops words is dropped; one longer than max_msgsz closes its
 *   connection; so does a greeting that is not the protocol's.
 * - Resends. A frame with the same backtrace and bytes as a request of its
 *   connection that is at the workers or parked, answered and not written,
 *   waiting, or answered within resend_window_ms (among the last
 *   `remembered` it answered) is dropped. A request whose connection closed
 *   while it was at the workers or parked is an orphan of its client until
 *   its answer comes; a frame that repeats it on another connection of the
 *   client takes it over (is not handed over; the answer goes there). An
 *   answer written to no client (its request an orphan, or its connection
 *   closed before it was all written) is kept under the client for
 *   resend_window_ms, the last `remembered` of the client, with its bytes
 *   while all kept come to at most orphan_answer_bytes: a frame that
 *   repeats its request on another connection gets it at once (and is
 *   dropped, when its bytes were not kept). Kept bytes go from more to
 *   less: to keep an answer's, the client keeping the most bytes (of those
 *   alike, the one whose oldest kept bytes came first) loses its oldest
 *   kept bytes, while it keeps more than the answer's client will keep with
 *   them; past that, the answer is kept without its bytes. Requests of two
 *   live connections are never matched with each other.
 * - Answers. An answer goes only to the connection that holds its request
 *   (the one it came on, or the one whose resend took it over) with the
 *   request's backtrace; any other (a stale or forged header, a request
 *   already answered) is dropped. An answer of no bytes means the request
 *   gets none: nothing is sent or kept, and its place is free; it is
 *   remembered as answered, but for a parked request (dropped while it
 *   waited: its repeat is a new request).
 * - Waits. The workers may park a request at the workers until a snapshot
 *   comes (park()): at most max_parked in all and parked_share of one
 *   client are parked; it is parked until its answer. A connection holding
 *   a parked request takes no room on its listener (it is neither held nor
 *   counted below), so parked waits never fill one, and it is never closed
 *   for a newcomer; once its last parked request is answered it takes room
 *   again, also beyond its listener's share.
 * - Room. A listener's share is connection_budget divided among the open
 *   listeners, between listener_least and listener_most. A newcomer finds
 *   room when its listener holds fewer connections than its share and all
 *   listeners fewer than connection_budget. Otherwise it closes, in this
 *   order: a connection of the client that holds the most of its listener
 *   (any of them, when several hold as many), when that client holds more
 *   than the newcomer's client will hold once the newcomer is taken (what
 *   it holds there and one); when its own listener is below its share, one
 *   of a listener above its share by the same rule there (the listener
 *   most above first); on a request listener, an idle connection of its
 *   own client there; else it is refused (so the newest subscriber of a
 *   client that holds the most is the one refused). So no client that holds as many as
 *   another or more takes room from it, and two clients never evict each
 *   other back and forth. Of a client's connections the idle one gives way
 *   first (greeted, and nothing at the workers, parked, waiting, half
 *   received or being written: one accepted and not yet heard from may
 *   have a request unread, so it is never idle), then one with nothing at
 *   the workers or being written, then one with an answer being written,
 *   then one with requests at the workers (they become orphans); among
 *   those alike, the one longest without an answer (since its accept or
 *   its last answer). Among a
 *   client's subscribers, one with nothing being written gives way first,
 *   the newest first.
 * - Publishing. A published message is sent whole to every subscriber
 *   that has spoken its greeting and has less than subscriber_backlog
 *   bytes not yet written; the others miss it.
 * - A connection that closes frees all it held at once (its requests at
 *   the workers and parked become orphans); when it had such a request,
 *   its close says so (departed), for the owner to drop what the workers
 *   keep for it.
 *
 * Not thread-safe: one thread (or one lock) at a time feeds it and carries
 * out its actions.
 */
#ifndef REQUEST_FRONT_CORE_H
#define REQUEST_FRONT_CORE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace request_front {

/* The 8 bytes each side sends first. */
extern const char own_greeting[8];        /* REP */
extern const char client_greeting[8];     /* REQ */
extern const char publisher_greeting[8];  /* PUB */
extern const char subscriber_greeting[8]; /* SUB */

/* What a listener's clients do. */
enum class listener_kind { requests, subscribers };

struct limits {
    int64_t max_msgsz = -1;               /* longest frame (backtrace and body) a client may send; < 0: any */
    size_t connection_budget = 256;       /* connections of all listeners, those holding a parked request aside */
    size_t listener_most = 256;           /* the most and the fewest that one listener's share may be */
    size_t listener_least = 8;
    size_t max_hops = 7;                  /* backtrace words a request may carry: the workers' socket
                                             takes 8 with the front end's own word */
    size_t in_flight = 16;                /* requests of one connection at the workers or being answered */
    size_t client_in_flight = 64;         /* and of one client, those of its closed connections included */
    size_t held_bytes = 1 << 20;          /* bytes of a connection's requests at the workers, and again of
                                             those waiting; one of any size is allowed */
    size_t waiting_frames = 16;           /* frames that may wait for a place at the workers */
    uint64_t resend_window_ms = 120000;   /* an answered request is remembered this long */
    size_t remembered = 64;               /* and at most this many of a connection (or of a client,
                                             for requests whose connection closed) */
    size_t orphan_answer_bytes = 16 << 20; /* answers kept for resends on another connection, in all */
    size_t max_parked = 0;                /* requests the workers may park, in all */
    size_t parked_share = 0;              /* of them, one client's */
    size_t subscriber_backlog = 4 << 20;  /* bytes not yet written past which a subscriber misses a message */
};

/* What the owner is to do, in order. */
struct action {
    enum kind_t {
        send,       /* write bytes to the connection (a greeting, an answer, a published message) */
        hand_over,  /* pass the request (routing header, body) to the workers */
        close,      /* close the connection */
        note,       /* log bytes, a line of what was decided and why, as a debug message */
    } kind;
    action(kind_t k, uint32_t c) : kind(k), connection(c) {}
    uint32_t connection;
    std::string header;     /* hand_over: the routing header, the connection's id and the backtrace */
    std::string bytes;      /* hand_over: the request's body; note: the text */
    std::shared_ptr<const std::string> data;  /* send: the bytes (shared by the subscribers of a message) */
    bool departed = false;  /* close: a request of it was at the workers or parked */
    bool by_client = false; /* close: its client closed it (or its socket failed) */
    bool answer = false;    /* send: an answer, not a greeting or a published message */
};

/* What a request parked by the workers is to the front end. */
enum class park_result {
    parked,    /* counted against the bounds of waits: its connection takes no room meanwhile */
    full,      /* the bound, or its client's share, is reached: it must not wait */
    orphaned,  /* no open connection holds it: nobody waits for its answer */
    unknown,   /* no such request at the workers */
};

/* What the decisions counted since they began. */
struct counts {
    uint64_t accepted = 0;            /* connections taken */
    uint64_t refused = 0;             /* newcomers refused for want of room */
    uint64_t dropped = 0;             /* connections the front end closed */
    uint64_t broken = 0;              /* connections closed by their clients */
    uint64_t messages_received = 0;   /* requests handed to the workers */
    uint64_t messages_sent = 0;       /* answers and published messages sent */
    uint64_t bytes_received = 0;      /* of those requests, backtraces included */
    uint64_t bytes_sent = 0;          /* of those answers and messages, backtraces included */
};

class core {
public:
    explicit core(const limits &l);
    ~core();
    core(const core &) = delete;
    core &operator=(const core &) = delete;

    /* Time passes: now (milliseconds on a monotonic clock) never goes back. */
    void advance(uint64_t now_ms);

    /* A listener of that id is open (one that accept() names first opens as a request listener). */
    void open_listener(uint32_t listener, listener_kind kind);
    /* The listener is gone: every connection accepted through it is closed. */
    void close_listener(uint32_t listener);

    /*
     * A connection has come on listener from client. Its id (never 0, not
     * one open now), after the actions that make room for it and its
     * greeting; 0 when it is refused (the owner closes it).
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
    /*
     * The workers park the request of that routing header (the
     * connection's id and the backtrace) until a snapshot comes; it stays
     * parked until its answer.
     */
    park_result park(std::string_view header);
    /* Sends the message to every subscriber that can take it; how many it was sent to. */
    size_t publish(const std::string &message);

    /* Moves the actions so far into out (appended), in order. */
    void take_actions(std::deque<action> *out);
    bool has_actions() const;

    /* Inspection, for the owner and for tests. */
    bool is_open(uint32_t connection) const;
    /* The client a connection was accepted for; "" when it is not open. */
    std::string client_of(uint32_t connection) const;
    /* The connections a client holds on a listener that take room (none holding a parked request). */
    size_t held(uint32_t listener, const std::string &client) const;
    /* The connections on a listener that take room. */
    size_t connections_on(uint32_t listener) const;
    /* The most connections that take room the listener may hold now. */
    size_t share_of(uint32_t listener) const;
    /* The connections of all listeners that take room. */
    size_t connections() const;
    /* The requests of the connection at the workers or parked. */
    size_t busy(uint32_t connection) const;
    /* The requests of the connection at the workers, or answered and not yet written. */
    size_t active(uint32_t connection) const;
    /* The requests of a client at the workers or answered and not written, its closed connections' too. */
    size_t client_active(const std::string &client) const;
    /* Requests parked, in all and of a client. */
    size_t parked() const;
    size_t parked_of(const std::string &client) const;
    /* Whether the connection holds a parked request (and so takes no room). */
    bool holds_parked(uint32_t connection) const;
    /* Whether the connection is idle: greeted, and nothing at the workers, waiting, half received or being written. */
    bool idle(uint32_t connection) const;
    /* The frames waiting on the connection. */
    size_t waiting(uint32_t connection) const;
    /* Whether a frame waits on the connection although the workers could take it now. */
    bool pinned(uint32_t connection) const;
    const counts &count() const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

} // namespace request_front

#endif
