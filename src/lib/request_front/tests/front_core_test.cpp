// The decisions of the front end, driven without any I/O: exact cases of
// each rule (front_core_random_test.cpp plays random adversaries against
// all of them together).

#include "front_core.h"
#include "wire_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using request_front::action;
using request_front::core;
using request_front::limits;
using wire_bytes::be32;
using wire_bytes::be64;
using wire_bytes::frame;

const std::string greeting(request_front::client_greeting, 8);
const std::string own_greeting(request_front::own_greeting, 8);

std::vector<action> take(core &c)
{
    std::deque<action> d;
    c.take_actions(&d);
    return std::vector<action>(std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
}

// ---- A few exact cases first.

TEST(FrontCore, EachFrameIsHandedOverDroppedOrClosesItsConnection)
{
    limits l;
    l.max_msgsz = 64;
    const std::string id = be32(0x80000007);
    const std::string hop = be32(0x00000001);
    struct row {
        const char *label;
        std::string bytes;       // after the greeting
        bool handed_over;
        bool closed;
    } rows[] = {
        {"one word", frame(id + "abc"), true, false},
        {"seven words", frame(hop + hop + hop + hop + hop + hop + id + "abc"), true, false},
        {"eight words: the workers could not take it", frame(hop + hop + hop + hop + hop + hop + hop + id), false,
         false},
        {"no request id", frame(hop + hop), false, false},
        {"shorter than a word", frame("ab"), false, false},
        {"empty", frame(""), false, false},
        {"a body at the limit", frame(id + std::string(60, 'x')), true, false},
        {"a body above the limit", frame(id + std::string(61, 'x')), false, true},
        {"a length of 2^64-1", std::string(8, '\xff'), false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        core c(l);
        uint32_t conn = c.accept(1, "uid 0");
        ASSERT_NE(conn, 0u);
        c.drained(conn);
        take(c);
        std::string stream = greeting + r.bytes;
        c.received(conn, stream.data(), stream.size());
        bool handed = false, closed = false;
        for (const action &a : take(c)) {
            handed |= a.kind == action::hand_over;
            closed |= a.kind == action::close;
            if (a.kind == action::hand_over) {
                EXPECT_EQ(a.header + a.bytes, be32(conn) + r.bytes.substr(8));
            }
        }
        EXPECT_EQ(handed, r.handed_over);
        EXPECT_EQ(closed, r.closed);
        // A connection that kept its frame's room is idle again: nothing pins it.
        if (!r.closed && !r.handed_over) {
            EXPECT_TRUE(c.idle(conn));
        }
    }
}

TEST(FrontCore, AnAnswerGoesBackWithItsBacktraceOnlyToTheConnectionThatAsked)
{
    core c(limits{});
    uint32_t a = c.accept(1, "uid 0"), b = c.accept(1, "uid 0");
    c.drained(a);
    c.drained(b);
    take(c);
    const std::string trace = be32(0x00000005) + be32(0x80000009);
    std::string stream = greeting + frame(trace + "request");
    c.received(a, stream.data(), stream.size());
    std::vector<action> acts = take(c);
    ASSERT_EQ(acts.size(), 1u);
    ASSERT_EQ(acts[0].kind, action::hand_over);
    EXPECT_EQ(acts[0].header, be32(a) + trace);
    EXPECT_EQ(acts[0].bytes, "request");
    // Another connection's id, or another backtrace: dropped.
    c.answer(be32(b) + trace, "forged");
    c.answer(be32(a) + be32(0x00000005) + be32(0x80000008), "stale");
    for (const action &x : take(c))
        EXPECT_NE(x.kind, action::send);
    // The backtrace split between header and body, as the library may leave it.
    c.answer(be32(a) + be32(0x00000005), be32(0x80000009) + "answer");
    acts = take(c);
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].kind, action::send);
    EXPECT_EQ(acts[0].connection, a);
    EXPECT_EQ(*acts[0].data, frame(trace + "answer"));
    // The same answer again finds no request at the workers.
    c.answer(be32(a) + trace, "answer");
    for (const action &x : take(c))
        EXPECT_EQ(x.kind, action::note);
}

// ---- A small driver for the cases below.

// One core with the connections of a test: accepts them greeted and
// drained, sends requests, answers them as the workers would.
struct bench_core {
    explicit bench_core(const limits &l) : c(l) {}
    core c;
    std::vector<action> last;  // the actions of the last call

    std::vector<action> &run()
    {
        last = take(c);
        return last;
    }
    size_t closes() const
    {
        return (size_t)std::count_if(last.begin(), last.end(), [](const action &a) { return a.kind == action::close; });
    }
    std::vector<uint32_t> closed() const
    {
        std::vector<uint32_t> ids;
        for (const action &a : last)
            if (a.kind == action::close)
                ids.push_back(a.connection);
        return ids;
    }
    std::vector<action> of(action::kind_t k) const
    {
        std::vector<action> out;
        std::copy_if(last.begin(), last.end(), std::back_inserter(out), [k](const action &a) { return a.kind == k; });
        return out;
    }
    // A connection of client on listener, greeted and drained; 0 when refused.
    uint32_t connect(const std::string &client, uint32_t listener = 1)
    {
        uint32_t id = c.accept(listener, client);
        run();
        if (id != 0) {
            c.drained(id);
            c.received(id, greeting.data(), greeting.size());
            take(c);
        }
        return id;
    }
    // A connection whose greeting was written and whose client sent nothing yet.
    uint32_t connect_unheard(const std::string &client, uint32_t listener = 1)
    {
        uint32_t id = c.accept(listener, client);
        run();
        if (id != 0)
            c.drained(id);
        take(c);
        return id;
    }
    // A connection whose client sent half a frame.
    uint32_t connect_half(const std::string &client, uint32_t listener = 1)
    {
        uint32_t id = connect(client, listener);
        if (id != 0)
            c.received(id, "\0", 1);
        take(c);
        return id;
    }
    void send(uint32_t id, uint32_t request_id, const std::string &body, const std::string &hops = "")
    {
        std::string f = frame(hops + be32(0x80000000u | request_id) + body);
        c.received(id, f.data(), f.size());
        run();
    }
    // The workers answer the request of that hand-over.
    void answer(const action &handed, const std::string &body)
    {
        c.answer(handed.header, body);
        run();
    }
};

std::string trace_of(uint32_t request_id)
{
    return be32(0x80000000u | request_id);
}

// A newcomer takes room only from a client that holds more than it will,
// that client's idle connections first; else it replaces an idle one of its
// own; else it is refused. Parked waits take no room.
TEST(FrontCore, RoomGoesFromMoreToLess)
{
    enum state { idle, unheard, half, busy, writing, parked };
    struct held_connection {
        const char *client;
        state what;
    };
    struct row {
        const char *label;
        std::vector<held_connection> held;  // on a listener whose share is 4
        const char *newcomer;
        int victim;                         // index into held; -1: none; -2: refused
    } rows[] = {
        {"room left", {{"A", busy}, {"A", half}, {"B", idle}}, "C", -1},
        {"the flooder's idle connection gives way to another client", {{"A", half}, {"A", idle}, {"A", busy}, {"B", busy}}, "B", 1},
        {"then its half-received one", {{"A", busy}, {"A", half}, {"A", busy}, {"B", busy}}, "B", 1},
        {"then one with an answer being written", {{"A", busy}, {"A", writing}, {"A", busy}, {"B", idle}}, "C", 1},
        {"then a busy one, the longest without an answer", {{"A", busy}, {"A", busy}, {"A", busy}, {"B", busy}}, "C", 0},
        {"the flooder's newcomer replaces its own idle connection, never another's",
         {{"B", idle}, {"A", busy}, {"A", idle}, {"A", half}}, "A", 2},
        {"the flooder's newcomer without an idle one is refused", {{"B", idle}, {"A", busy}, {"A", half}, {"A", busy}}, "A", -2},
        {"nor one not yet heard from: its request may be unread", {{"B", idle}, {"A", unheard}, {"A", busy}, {"A", unheard}},
         "A", -2},
        {"another client's newcomer takes one not yet heard from before a busy one",
         {{"A", busy}, {"A", busy}, {"A", unheard}, {"B", busy}}, "B", 2},
        {"as many as the newcomer will hold: nobody gives way", {{"A", busy}, {"A", busy}, {"B", busy}, {"C", busy}}, "B", -2},
        {"even an idle connection of a client holding as many", {{"A", idle}, {"A", idle}, {"B", busy}, {"B", half}}, "B", -2},
        {"a fresh connection of a client holding as many is never closed", {{"A", writing}, {"A", half}, {"B", busy}, {"B", busy}}, "B", -2},
        {"parked waits take no room", {{"A", parked}, {"A", parked}, {"A", parked}, {"A", parked}, {"A", parked}, {"A", busy}},
         "B", -1},
        {"a client with parked waits is not counted by them", {{"A", parked}, {"A", parked}, {"A", parked}, {"B", busy},
          {"B", busy}, {"B", half}, {"C", busy}}, "A", 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        limits l;
        l.connection_budget = 4;
        l.listener_least = 1;
        l.max_parked = 8;
        l.parked_share = 8;
        bench_core b(l);
        std::vector<uint32_t> ids;
        uint32_t next_request = 1;
        for (const held_connection &h : r.held) {
            uint32_t id = h.what == half      ? b.connect_half(h.client)
                          : h.what == unheard ? b.connect_unheard(h.client)
                                              : b.connect(h.client);
            ASSERT_NE(id, 0u);
            ids.push_back(id);
            if (h.what == busy || h.what == writing || h.what == parked) {
                b.send(id, next_request++, "request");
                ASSERT_EQ(b.of(action::hand_over).size(), 1u);
                action handed = b.of(action::hand_over)[0];
                if (h.what == writing)
                    b.answer(handed, "an answer not yet written");
                if (h.what == parked) {
                    ASSERT_EQ(b.c.park(handed.header), request_front::park_result::parked);
                }
            }
            b.c.advance(next_request * 10);  // later connections have waited less long
        }
        uint32_t newcomer = b.c.accept(1, r.newcomer);
        b.run();
        if (r.victim == -2) {
            EXPECT_EQ(newcomer, 0u);
            EXPECT_EQ(b.closes(), 0u);
            continue;
        }
        EXPECT_NE(newcomer, 0u);
        if (r.victim == -1) {
            EXPECT_EQ(b.closes(), 0u);
        } else {
            EXPECT_EQ(b.closed(), std::vector<uint32_t>{ids[(size_t)r.victim]});
        }
    }
}

// The room of all listeners is shared: a listener bound later takes room
// from one above its share, by the same rule.
TEST(FrontCore, ListenersShareOneBudget)
{
    limits l;
    l.connection_budget = 6;
    l.listener_least = 1;
    bench_core b(l);
    b.c.open_listener(1, request_front::listener_kind::requests);
    EXPECT_EQ(b.c.share_of(1), 6u);
    std::vector<uint32_t> flood;
    for (int i = 0; i < 6; i++)
        flood.push_back(b.connect_half("A", 1));
    EXPECT_EQ(b.c.accept(1, "A"), 0u) << "above the budget";
    b.run();
    // Two more listeners: each's share is 2, the first holds 6.
    b.c.open_listener(2, request_front::listener_kind::requests);
    b.c.open_listener(3, request_front::listener_kind::requests);
    EXPECT_EQ(b.c.share_of(2), 2u);
    uint32_t other = b.c.accept(2, "B");
    b.run();
    EXPECT_NE(other, 0u);
    ASSERT_EQ(b.closes(), 1u);
    EXPECT_EQ(b.c.client_of(b.closed()[0]), "");
    EXPECT_EQ(b.c.connections_on(1), 5u);
    // The flooder on the listener above its share finds no room there.
    EXPECT_EQ(b.c.accept(1, "A"), 0u);
    b.run();
    // Nor on another: its own connections elsewhere are none of that listener's.
    EXPECT_EQ(b.c.accept(3, "A"), 0u);
    b.run();
    EXPECT_EQ(b.c.connections(), 6u);
}

// A connection carries several requests: up to in_flight at the workers,
// waiting_frames behind them, the rest dropped; its connection stays open
// and the next waiting one goes as soon as a place is free.
TEST(FrontCore, AConnectionCarriesSeveralRequests)
{
    limits l;
    l.in_flight = 4;
    l.waiting_frames = 3;
    bench_core b(l);
    uint32_t device = b.connect("uid 0");
    std::string stream;
    for (uint32_t i = 1; i <= 10; i++)
        stream += frame(trace_of(i) + "request " + std::to_string(i));
    b.c.received(device, stream.data(), stream.size());
    b.run();
    std::vector<action> handed = b.of(action::hand_over);
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(b.closes(), 0u);
    EXPECT_EQ(b.c.waiting(device), 3u);
    EXPECT_TRUE(b.c.is_open(device));
    // One answer written frees a place: the first waiting request goes.
    b.answer(handed[1], "answer 2");
    ASSERT_EQ(b.of(action::send).size(), 1u);
    EXPECT_EQ(*b.of(action::send)[0].data, frame(trace_of(2) + "answer 2"));
    EXPECT_TRUE(b.of(action::hand_over).empty()) << "the answer being written keeps its place";
    b.c.drained(device);
    b.run();
    ASSERT_EQ(b.of(action::hand_over).size(), 1u);
    EXPECT_EQ(b.of(action::hand_over)[0].header, be32(device) + trace_of(5));
    // The dropped ones (8 to 10) were never kept: their resends are new.
    b.send(device, 9, "request 9");
    EXPECT_EQ(b.c.waiting(device), 3u);
    // Resends of what it holds, waits for and was answered are dropped.
    for (uint32_t i : {1u, 2u, 6u}) {
        b.send(device, i, "request " + std::to_string(i));
        EXPECT_TRUE(b.of(action::hand_over).empty()) << i;
        EXPECT_EQ(b.c.waiting(device), 3u) << i;
    }
}

// One client's requests at the workers are bounded over all its
// connections; a connection waiting for its client's place goes in turn.
TEST(FrontCore, AClientsPlacesAreSharedByItsConnections)
{
    limits l;
    l.in_flight = 4;
    l.client_in_flight = 3;
    bench_core b(l);
    uint32_t one = b.connect("uid 7"), two = b.connect("uid 7"), other = b.connect("uid 8");
    std::vector<action> handed;
    for (uint32_t i = 1; i <= 2; i++) {
        b.send(one, i, "x");
        handed.push_back(b.of(action::hand_over).at(0));
    }
    b.send(two, 1, "x");
    handed.push_back(b.of(action::hand_over).at(0));
    b.send(two, 2, "y");
    EXPECT_TRUE(b.of(action::hand_over).empty());
    EXPECT_EQ(b.c.waiting(two), 1u);
    b.send(other, 1, "x");
    EXPECT_EQ(b.of(action::hand_over).size(), 1u) << "another client's place is its own";
    // An answer of the first connection, written, lets the second's go.
    b.answer(handed[0], "done");
    b.c.drained(one);
    b.run();
    ASSERT_EQ(b.of(action::hand_over).size(), 1u);
    EXPECT_EQ(b.of(action::hand_over)[0].header, be32(two) + trace_of(2));
}

// A request whose connection closed is remembered under its client: its
// resend on another connection runs nothing and gets the request's own
// answer, whether that comes before or after the resend; another client's
// same bytes are its own request.
TEST(FrontCore, AResendIsOneRequestWhereverItArrives)
{
    struct row {
        const char *label;
        bool answer_first;   // the answer comes before the resend
        bool written_before_close;
    } rows[] = {
        {"the answer comes after the resend", false, false},
        {"the answer came before the resend", true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        bench_core b(limits{});
        uint32_t first = b.connect("uid 0");
        b.send(first, 5, "execute");
        action handed = b.of(action::hand_over).at(0);
        b.c.client_closed(first);
        b.run();
        ASSERT_EQ(b.closes(), 1u);
        EXPECT_TRUE(b.last[0].departed || b.last.back().departed);
        if (r.answer_first)
            b.answer(handed, "result");
        uint32_t again = b.connect("uid 0");
        b.send(again, 5, "execute");
        EXPECT_TRUE(b.of(action::hand_over).empty()) << "a resend ran again";
        if (!r.answer_first) {
            EXPECT_TRUE(b.of(action::send).empty());
            b.answer(handed, "result");
        }
        ASSERT_EQ(b.of(action::send).size(), 1u);
        EXPECT_EQ(b.of(action::send)[0].connection, again);
        EXPECT_EQ(*b.of(action::send)[0].data, frame(trace_of(5) + "result"));
        // Once more on the same connection: answered, so dropped.
        b.c.drained(again);
        b.send(again, 5, "execute");
        EXPECT_TRUE(b.of(action::hand_over).empty());
        EXPECT_TRUE(b.of(action::send).empty());
        // Another client with the same bytes is another request.
        uint32_t stranger = b.connect("uid 1");
        b.send(stranger, 5, "execute");
        EXPECT_EQ(b.of(action::hand_over).size(), 1u);
    }
}

// An answer not yet written when its connection closes is kept for the
// resend; one too large to keep means the resend is dropped, not run; after
// the window a repeat is a new request.
TEST(FrontCore, AnAnswerCutByACloseIsKeptForTheResend)
{
    limits l;
    l.orphan_answer_bytes = 64;
    l.resend_window_ms = 1000;
    bench_core b(l);
    uint32_t first = b.connect("uid 0");
    b.send(first, 1, "small");
    action small = b.of(action::hand_over).at(0);
    b.send(first, 2, "large");
    action large = b.of(action::hand_over).at(0);
    b.answer(small, "small answer");
    b.answer(large, std::string(100, 'L'));
    b.c.client_closed(first);  // neither was written
    b.run();
    uint32_t again = b.connect("uid 0");
    b.send(again, 1, "small");
    ASSERT_EQ(b.of(action::send).size(), 1u);
    EXPECT_EQ(*b.of(action::send)[0].data, frame(trace_of(1) + "small answer"));
    b.send(again, 2, "large");
    EXPECT_TRUE(b.of(action::send).empty());
    EXPECT_TRUE(b.of(action::hand_over).empty()) << "a request whose answer was lost ran again";
    b.c.advance(1000);
    uint32_t later = b.connect("uid 0");
    b.send(later, 2, "large");
    EXPECT_EQ(b.of(action::hand_over).size(), 1u) << "past the window a repeat is a new request";
}

// Kept answers' bytes go from more to less: a client whose connections
// keep closing on their answers loses its oldest kept bytes to one that
// keeps fewer, never the other way.
TEST(FrontCore, KeptAnswersGoFromMoreToLess)
{
    limits l;
    l.orphan_answer_bytes = 3 * 40;
    bench_core b(l);
    const std::string body(28, 'a');  // 40 bytes written: a length, one word, the body
    auto orphan = [&](const std::string &client, uint32_t request) {
        uint32_t conn = b.connect(client);
        b.send(conn, request, "request");
        action handed = b.of(action::hand_over).at(0);
        b.c.client_closed(conn);
        b.run();
        b.answer(handed, body);
    };
    // Asks again on a new connection: answered from what was kept, dropped, or run.
    enum outcome { answered, dropped, ran };
    auto resend = [&](const std::string &client, uint32_t request) {
        uint32_t conn = b.connect(client);
        b.send(conn, request, "request");
        if (!b.of(action::hand_over).empty())
            return ran;
        return b.of(action::send).empty() ? dropped : answered;
    };
    for (uint32_t r = 1; r <= 3; r++)
        orphan("uid 65534", r);  // all that may be kept
    orphan("uid 0", 10);          // takes the oldest of the one that keeps more
    EXPECT_EQ(resend("uid 0", 10), answered);
    EXPECT_EQ(resend("uid 65534", 1), dropped) << "a request whose answer went for another's ran again";
    EXPECT_EQ(resend("uid 65534", 2), answered);
    // Now uid 65534 keeps 40 bytes; uid 0 fills the rest and then keeps the most.
    orphan("uid 0", 11);
    orphan("uid 0", 12);
    orphan("uid 0", 13);  // would keep 120 against 40: kept without its bytes
    EXPECT_EQ(resend("uid 65534", 3), answered);
    EXPECT_EQ(resend("uid 0", 13), dropped);
    EXPECT_EQ(resend("uid 0", 11), answered);
    EXPECT_EQ(resend("uid 0", 12), answered);
}

// A parked request takes no room and counts against its client's share;
// an empty answer of a parked request (dropped while it waited) is not
// remembered, and a request of a closed connection cannot park.
TEST(FrontCore, ParkedWaitsAreCountedAndTakeNoRoom)
{
    using request_front::park_result;
    limits l;
    l.connection_budget = 2;
    l.listener_least = 1;
    l.max_parked = 3;
    l.parked_share = 2;
    bench_core b(l);
    std::vector<action> waits;
    std::vector<uint32_t> conns;
    for (const char *client : {"uid 0", "uid 0", "uid 0", "uid 1", "uid 2"}) {
        uint32_t id = b.connect(client);
        ASSERT_NE(id, 0u) << client;
        conns.push_back(id);
        b.send(id, 1, "wait");
        waits.push_back(b.of(action::hand_over).at(0));
        park_result got = b.c.park(waits.back().header);
        park_result want = waits.size() == 3 || waits.size() == 5 ? park_result::full : park_result::parked;
        EXPECT_EQ(got, want) << waits.size();
        if (got != park_result::parked) {
            b.answer(waits.back(), "EBUSY");  // refused at once: answered, so the room is taken again
            b.c.drained(id);
            b.c.client_closed(id);
            b.run();
        }
    }
    EXPECT_EQ(b.c.parked(), 3u);
    EXPECT_EQ(b.c.parked_of("uid 0"), 2u);
    EXPECT_EQ(b.c.connections(), 0u);
    EXPECT_EQ(b.c.park(waits[0].header), park_result::parked) << "parked already";
    EXPECT_EQ(b.c.park(be32(999) + trace_of(1)), park_result::unknown);
    // The client leaves: its waits are orphans that cannot park any more and
    // are dropped with an empty answer; the resend is a new request.
    b.c.client_closed(conns[0]);
    b.run();
    EXPECT_TRUE(b.last.back().departed);
    b.answer(waits[0], "");
    EXPECT_EQ(b.c.parked_of("uid 0"), 1u);
    uint32_t again = b.connect("uid 0");
    b.send(again, 1, "wait");
    action new_wait = b.of(action::hand_over).at(0);
    EXPECT_EQ(b.c.park(new_wait.header), park_result::parked);
    // The snapshot comes: the connection takes room again, beyond its share.
    b.answer(waits[1], "done");
    EXPECT_EQ(b.c.connections(), 1u);
    EXPECT_TRUE(b.c.holds_parked(again));
    b.answer(new_wait, "done");
    EXPECT_EQ(b.c.connections(), 2u);
    EXPECT_FALSE(b.c.holds_parked(again));
}

// A subscriber speaks SUB and gets every message whole while it keeps up;
// one that lags misses messages; the newest subscriber of the client that
// holds the most gives way to another client's.
TEST(FrontCore, SubscribersGetWholeMessagesAndGiveWayNewestFirst)
{
    limits l;
    l.connection_budget = 4;
    l.listener_least = 1;
    l.subscriber_backlog = 100;
    core c(l);
    c.open_listener(7, request_front::listener_kind::subscribers);
    const std::string sub(request_front::subscriber_greeting, 8);
    std::vector<uint32_t> subs;
    for (int i = 0; i < 3; i++) {
        subs.push_back(c.accept(7, i < 2 ? "uid 65534" : "uid 0"));
        std::vector<action> acts = take(c);
        ASSERT_EQ(acts.back().kind, action::send);
        EXPECT_EQ(*acts.back().data, std::string(request_front::publisher_greeting, 8));
        c.drained(subs.back());
    }
    for (uint32_t s : {subs[0], subs[2]})
        c.received(s, sub.data(), sub.size());
    // A request greeting is not a subscriber's.
    c.received(subs[1], greeting.data(), greeting.size());
    std::vector<action> acts = take(c);
    ASSERT_EQ(acts.back().kind, action::close);
    EXPECT_EQ(acts.back().connection, subs[1]);
    subs.erase(subs.begin() + 1);
    // Whatever a subscriber sends after its greeting is ignored.
    c.received(subs[0], "junk", 4);
    EXPECT_EQ(c.publish("topic\0{}\0"), 2u);
    acts = take(c);
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(*acts[0].data, frame(std::string("topic\0{}\0", 9).substr(0, 5)));
    EXPECT_EQ(acts[0].data, acts[1].data) << "one copy for all";
    // Not drained: below the backlog the next message still goes, past it not.
    EXPECT_EQ(c.publish(std::string(200, 'x')), 2u);
    take(c);
    EXPECT_EQ(c.publish("missed"), 0u);
    take(c);
    c.drained(subs[0]);
    EXPECT_EQ(c.publish("caught up"), 1u);
    take(c);
    // The budget full: three of uid 65534 (one being written to), one of uid 0.
    std::vector<uint32_t> more;
    for (int i = 0; i < 2; i++) {
        more.push_back(c.accept(7, "uid 65534"));
        c.drained(more.back());
        take(c);
    }
    EXPECT_EQ(c.accept(7, "uid 65534"), 0u) << "the client that holds the most is refused";
    take(c);
    uint32_t root_again = c.accept(7, "uid 0");
    acts = take(c);
    EXPECT_NE(root_again, 0u);
    ASSERT_EQ(std::count_if(acts.begin(), acts.end(), [](const action &a) { return a.kind == action::close; }), 1);
    EXPECT_EQ(std::find_if(acts.begin(), acts.end(), [](const action &a) { return a.kind == action::close; })->connection,
              more[1])
        << "the newest of the client that holds the most, with nothing being written";
    EXPECT_EQ(c.accept(7, "uid 0"), 0u) << "two and two: nobody gives way";
}

} // namespace
