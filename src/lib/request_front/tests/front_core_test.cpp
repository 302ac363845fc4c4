// The decisions of the request front end, driven without any I/O.
//
// The randomized test plays many clients at once against one core: each
// step is an event chosen at random (a connection accepted, bytes of its
// stream delivered in pieces of any size, a new request, a resend, a
// request without an id or with too many hops or too large, a close, an
// answer of the workers, a stale or forged answer, what was sent written,
// time passing, a listener closed), and after every step the actions are
// checked against a model of what each client sent. The seed is printed
// with every failure; FRONT_CORE_SEED=<n> runs that sequence again.

#include "front_core.h"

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

std::string be32(uint32_t v)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back((char)((v >> shift) & 0xff));
    return s;
}

std::string be64(uint64_t v)
{
    std::string s;
    for (int shift = 56; shift >= 0; shift -= 8)
        s.push_back((char)((v >> shift) & 0xff));
    return s;
}

std::string frame(const std::string &bytes)
{
    return be64(bytes.size()) + bytes;
}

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
    EXPECT_EQ(acts[0].bytes, frame(trace + "answer"));
    // The same answer again finds no request at the workers.
    c.answer(be32(a) + trace, "answer");
    for (const action &x : take(c))
        EXPECT_EQ(x.kind, action::note);
}

// ---- The randomized test.

struct client_request {
    std::string trace;
    std::string body;
    uint64_t answered_at = 0;
};

// What is still to be delivered of one thing a client wrote.
struct written {
    enum kind_t { greeting_ok, greeting_bad, request, resend, dropped, oversize } kind;
    size_t start;          // stream offset of its first byte
    size_t end;            // stream offset just past it
    size_t length_end;     // for oversize: offset just past its length prefix
    int index = -1;        // into the connection's requests (request, resend)
};

struct model_conn {
    uint32_t listener;
    std::string client;
    std::string stream;                 // everything written to it
    size_t delivered = 0;               // of stream, given to the core
    std::deque<written> pending;        // what is not wholly delivered yet
    std::vector<client_request> requests;
    std::deque<int> queue;              // requests taken, not answered; the first may be at the workers
    bool at_workers = false;
    bool undrained = false;             // sent to it and not yet written
    uint64_t idle_since = 0;
    std::vector<int> answered;          // most recent last
    bool broken_greeting = false;

    bool idle() const
    {
        // Nothing at the workers or waiting, and nothing half delivered.
        return queue.empty() && (pending.empty() || delivered == pending.front().start);
    }
    size_t waiting() const { return queue.size() - (at_workers ? 1 : 0); }
    size_t waiting_bytes() const
    {
        size_t n = 0;
        for (size_t i = at_workers ? 1 : 0; i < queue.size(); i++)
            n += requests[queue[i]].trace.size() + requests[queue[i]].body.size();
        return n;
    }
};

class Scenario {
public:
    explicit Scenario(uint64_t seed) : rng_(seed), c_(lim())
    {
        listeners_ = {1, 2};
    }

    static limits lim()
    {
        limits l;
        l.max_msgsz = 200;
        l.max_connections = 6;
        l.waiting_frames = 4;
        l.waiting_bytes = 300;
        l.resend_window_ms = 60000;
        l.remembered = 16;
        return l;
    }

    void step()
    {
        int pick = (int)roll(100);
        if (pick < 8)
            accept();
        else if (pick < 30)
            deliver();
        else if (pick < 44)
            write_request();
        else if (pick < 50)
            write_resend();
        else if (pick < 53)
            write_bad();
        else if (pick < 56)
            client_close();
        else if (pick < 74)
            answer();
        else if (pick < 77)
            forged_answer();
        else if (pick < 92)
            drain();
        else if (pick < 99)
            pass_time();
        else if (roll(20) == 0)
            close_listener();
        else
            end_one();
        check_liveness();
    }

    bool failed() const { return ::testing::Test::HasFailure(); }

private:
    uint64_t roll(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

    const std::vector<std::string> clients_ = {"uid 0", "uid 65534", "address 10.0.0.1", "address 10.0.0.2"};

    std::optional<uint32_t> any_conn()
    {
        if (conns_.empty())
            return std::nullopt;
        auto it = conns_.begin();
        std::advance(it, (long)roll(conns_.size()));
        return it->first;
    }

    size_t held(uint32_t listener, const std::string &client) const
    {
        size_t n = 0;
        for (const auto &[id, m] : conns_)
            n += m.listener == listener && m.client == client ? 1 : 0;
        return n;
    }

    size_t on(uint32_t listener) const
    {
        size_t n = 0;
        for (const auto &[id, m] : conns_)
            n += m.listener == listener ? 1 : 0;
        return n;
    }

    // ---- Events.

    void accept()
    {
        uint32_t listener = listeners_[roll(listeners_.size())];
        const std::string &client = clients_[roll(clients_.size())];
        bool full = on(listener) >= lim().max_connections;
        // Who may give way, judged before the accept.
        std::optional<uint64_t> oldest_idle;
        for (const auto &[id, m] : conns_)
            if (m.listener == listener && m.idle() && (!oldest_idle || m.idle_since < *oldest_idle))
                oldest_idle = m.idle_since;
        size_t mine = held(listener, client), most_other = 0;
        for (const std::string &other : clients_)
            if (other != client)
                most_other = std::max(most_other, held(listener, other));

        uint32_t id = c_.accept(listener, client);
        std::vector<action> acts = take(c_);
        if (id == 0) {
            EXPECT_TRUE(full) << "a newcomer was refused on a listener with room";
            EXPECT_FALSE(oldest_idle) << "a newcomer was refused while a connection was idle";
            EXPECT_LT(most_other, mine + 2) << "a newcomer was refused while a client held more";
            for (const action &a : acts)
                EXPECT_EQ(a.kind, action::note);
            return;
        }
        EXPECT_EQ(conns_.count(id), 0u) << "the id of an open connection was given again";
        size_t closes = 0;
        for (const action &a : acts) {
            if (a.kind == action::close) {
                closes++;
                ASSERT_TRUE(full) << "a connection was closed for a newcomer on a listener with room";
                ASSERT_EQ(conns_.count(a.connection), 1u);
                const model_conn &victim = conns_.at(a.connection);
                EXPECT_EQ(victim.listener, listener);
                if (oldest_idle) {
                    EXPECT_TRUE(victim.idle()) << "a busy connection was closed while one was idle";
                    EXPECT_EQ(victim.idle_since, *oldest_idle) << "not the connection idle longest";
                } else {
                    EXPECT_NE(victim.client, client);
                    EXPECT_EQ(held(listener, victim.client), most_other) << "not the client that holds the most";
                    EXPECT_GE(most_other, mine + 2);
                }
                closed(a);
            } else if (a.kind == action::send) {
                EXPECT_EQ(a.connection, id);
                EXPECT_EQ(a.bytes, own_greeting);
            } else {
                EXPECT_EQ(a.kind, action::note);
            }
        }
        EXPECT_EQ(closes, full ? 1u : 0u);
        model_conn &m = conns_[id];
        m.listener = listener;
        m.client = client;
        m.idle_since = now_;
        m.undrained = true;
        if (roll(40) == 0) {
            m.stream = std::string("\0SP\0\0\x31\0\0", 8);
            m.pending.push_back({written::greeting_bad, 0, 8, 8});
        } else {
            m.stream = greeting;
            m.pending.push_back({written::greeting_ok, 0, 8, 8});
        }
    }

    // Random words before the request id, none with the top bit set.
    std::string hops(size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += be32((uint32_t)roll(0x80000000u));
        return s;
    }

    std::string body()
    {
        size_t n = roll(10) == 0 ? 100 + roll(120) : roll(40);
        std::string s;
        for (size_t i = 0; i < n; i++)
            s.push_back((char)roll(256));
        return s;
    }

    void write_request()
    {
        auto id = any_conn();
        if (!id)
            return;
        model_conn &m = conns_[*id];
        client_request r;
        r.trace = hops(roll(7)) + be32(0x80000000u | next_request_id_++);
        r.body = body();
        std::string bytes = r.trace + r.body;
        size_t start = m.stream.size();
        m.stream += frame(bytes);
        if ((int64_t)bytes.size() > lim().max_msgsz) {
            m.pending.push_back({written::oversize, start, m.stream.size(), start + 8});
            return;
        }
        m.requests.push_back(std::move(r));
        m.pending.push_back({written::request, start, m.stream.size(), 0, (int)m.requests.size() - 1});
    }

    // A resend as a client makes one: of a request not answered yet, or,
    // having crossed its answer, of one answered lately.
    void write_resend()
    {
        auto id = any_conn();
        if (!id)
            return;
        model_conn &m = conns_[*id];
        std::vector<int> candidates;
        for (const written &w : m.pending)
            if (w.kind == written::request)
                candidates.push_back(w.index);
        candidates.insert(candidates.end(), m.queue.begin(), m.queue.end());
        for (size_t i = m.answered.size() > 8 ? m.answered.size() - 8 : 0; i < m.answered.size(); i++)
            if (now_ - m.requests[m.answered[i]].answered_at < 30000)
                candidates.push_back(m.answered[i]);
        if (candidates.empty())
            return;
        int r = candidates[roll(candidates.size())];
        size_t start = m.stream.size();
        m.stream += frame(m.requests[r].trace + m.requests[r].body);
        m.pending.push_back({written::resend, start, m.stream.size(), 0, r});
    }

    // A frame the workers could never take: no request id, or the id past the words a request may carry.
    void write_bad()
    {
        auto id = any_conn();
        if (!id)
            return;
        model_conn &m = conns_[*id];
        std::string bytes;
        switch (roll(3)) {
        case 0:
            bytes = hops(roll(4)) + (roll(2) == 0 ? std::string("ab") : std::string());
            break;
        case 1:
            bytes = hops(7 + roll(3)) + be32(0x80000001) + body().substr(0, 10);
            break;
        default:
            bytes = std::string(roll(4), 'z');
            break;
        }
        size_t start = m.stream.size();
        m.stream += frame(bytes);
        m.pending.push_back({written::dropped, start, m.stream.size(), 0});
    }

    void deliver()
    {
        auto id = any_conn();
        if (!id)
            return;
        model_conn &m = conns_[*id];
        size_t left = m.stream.size() - m.delivered;
        if (left == 0)
            return;
        size_t n = roll(3) == 0 ? left : 1 + roll(std::min<size_t>(left, 64));
        uint32_t conn = *id;
        size_t from = m.delivered;
        m.delivered += n;
        c_.received(conn, m.stream.data() + from, n);
        std::vector<action> acts = take(c_);
        // What the delivered bytes completed, in order, against what the core did.
        settle(conn, acts);
    }

    // Matches the actions of a delivery against what it completed.
    void settle(uint32_t conn, std::vector<action> &acts)
    {
        size_t next = 0;
        auto expect_close = [&](const char *why) {
            bool found = false;
            for (; next < acts.size(); next++)
                if (acts[next].kind == action::close) {
                    EXPECT_EQ(acts[next].connection, conn) << why;
                    EXPECT_FALSE(acts[next].by_client);
                    closed(acts[next]);
                    found = true;
                    next++;
                    break;
                }
            EXPECT_TRUE(found) << why << ": the connection stayed open";
        };
        model_conn &m = conns_.at(conn);
        while (!m.pending.empty()) {
            written w = m.pending.front();
            if (w.kind == written::oversize && m.delivered >= w.length_end) {
                expect_close("a frame above the limit");
                break;
            }
            if (m.delivered < w.end)
                break;
            m.pending.pop_front();
            if (w.kind == written::greeting_bad) {
                expect_close("a greeting that is not the protocol's");
                break;
            }
            if (w.kind == written::resend && remembered(m, w.index))
                continue;  // dropped: it runs once
            if (w.kind == written::resend)
                handed_.erase({conn, m.requests[w.index].trace});  // answered too long ago: new again
            if (w.kind != written::request && w.kind != written::resend)
                continue;
            // A new request: handed over at once when the connection is free, else it waits.
            bool free = !m.at_workers && !m.undrained && m.queue.empty();
            m.queue.push_back(w.index);
            if (free) {
                expect_hand_over(conn, acts, &next);
            } else if (m.waiting() > 1 &&
                       (m.waiting() > lim().waiting_frames || m.waiting_bytes() > lim().waiting_bytes)) {
                expect_close("requests waiting beyond the bound");
                break;
            }
        }
        for (; next < acts.size(); next++)
            EXPECT_EQ(acts[next].kind, action::note) << "an action nothing asked for, of kind " << acts[next].kind;
    }

    void expect_hand_over(uint32_t conn, std::vector<action> &acts, size_t *next)
    {
        for (; *next < acts.size() && acts[*next].kind == action::note; (*next)++)
            ;
        ASSERT_LT(*next, acts.size()) << "a request of a free connection was not handed over";
        const action &a = acts[(*next)++];
        ASSERT_EQ(a.kind, action::hand_over);
        ASSERT_EQ(a.connection, conn);
        model_conn &m = conns_.at(conn);
        ASSERT_FALSE(m.queue.empty());
        ASSERT_FALSE(m.at_workers) << "two requests of one connection at the workers";
        const client_request &r = m.requests[m.queue.front()];
        EXPECT_EQ(a.header, be32(conn) + r.trace) << "a hand-over out of order";
        EXPECT_EQ(a.bytes, r.body);
        EXPECT_TRUE(handed_.insert({conn, r.trace}).second) << "a request went to the workers twice";
        m.at_workers = true;
        at_workers_[conn] = r.trace;
    }

    // Whether the core must still know request r of the connection, so that a resend of it is dropped.
    bool remembered(const model_conn &m, int r) const
    {
        if (std::find(m.queue.begin(), m.queue.end(), r) != m.queue.end())
            return true;
        auto it = std::find(m.answered.begin(), m.answered.end(), r);
        return it != m.answered.end() && m.answered.end() - it <= (long)lim().remembered &&
               now_ - m.requests[r].answered_at < lim().resend_window_ms;
    }

    void closed(const action &a)
    {
        const model_conn &m = conns_.at(a.connection);
        EXPECT_EQ(a.departed, m.at_workers) << "a close that misreports whether a request was at the workers";
        EXPECT_FALSE(c_.is_open(a.connection));
        conns_.erase(a.connection);
    }

    void client_close()
    {
        auto id = any_conn();
        if (!id)
            return;
        c_.client_closed(*id);
        std::vector<action> acts = take(c_);
        ASSERT_EQ(acts.size(), 1u);
        ASSERT_EQ(acts[0].kind, action::close);
        EXPECT_TRUE(acts[0].by_client);
        EXPECT_EQ(acts[0].connection, *id);
        closed(acts[0]);
    }

    void end_one()
    {
        auto id = any_conn();
        if (!id)
            return;
        c_.end(*id);
        std::vector<action> acts = take(c_);
        ASSERT_EQ(acts.size(), 1u);
        ASSERT_EQ(acts[0].kind, action::close);
        closed(acts[0]);
    }

    void close_listener()
    {
        size_t which = roll(listeners_.size());
        uint32_t listener = listeners_[which];
        size_t had = on(listener);
        c_.close_listener(listener);
        size_t closes = 0;
        for (const action &a : take(c_)) {
            if (a.kind != action::close)
                continue;
            closes++;
            ASSERT_EQ(conns_.count(a.connection), 1u);
            EXPECT_EQ(conns_.at(a.connection).listener, listener);
            closed(a);
        }
        EXPECT_EQ(closes, had);
        EXPECT_EQ(on(listener), 0u) << "a connection outlived its listener";
        listeners_[which] = next_listener_++;
    }

    // The workers answer one request they hold (its client may have gone).
    void answer()
    {
        if (at_workers_.empty())
            return;
        auto it = at_workers_.begin();
        std::advance(it, (long)roll(at_workers_.size()));
        uint32_t conn = it->first;
        std::string trace = it->second;
        at_workers_.erase(it);
        bool open = conns_.count(conn) != 0 && conns_.at(conn).at_workers;
        std::string reply = roll(5) == 0 ? std::string() : "answer " + std::to_string(roll(1000));
        // The library may leave words of the backtrace in front of the body.
        size_t keep = roll(trace.size() / 4 + 1) * 4;
        c_.answer(be32(conn) + trace.substr(0, keep), trace.substr(keep) + reply);
        std::vector<action> acts = take(c_);
        size_t next = 0;
        if (open) {
            model_conn &m = conns_.at(conn);
            int r = m.queue.front();
            m.at_workers = false;
            m.queue.pop_front();
            m.requests[r].answered_at = now_;
            m.answered.push_back(r);
            m.idle_since = now_;
            if (!reply.empty()) {
                for (; next < acts.size() && acts[next].kind == action::note; next++)
                    ;
                ASSERT_LT(next, acts.size()) << "an answer was not sent";
                EXPECT_EQ(acts[next].kind, action::send);
                EXPECT_EQ(acts[next].connection, conn) << "an answer went to another connection";
                EXPECT_EQ(acts[next].bytes, frame(trace + reply)) << "an answer with another backtrace";
                EXPECT_TRUE(acts[next].answer);
                m.undrained = true;
                next++;
            } else if (!m.undrained && !m.queue.empty()) {
                expect_hand_over(conn, acts, &next);
            }
        }
        for (; next < acts.size(); next++)
            EXPECT_EQ(acts[next].kind, action::note) << "an answer of a closed connection did something";
    }

    void forged_answer()
    {
        uint32_t conn = (uint32_t)roll(64);
        std::string trace = hops(roll(3)) + be32(0x80000000u | (uint32_t)roll(1u << 30));
        c_.answer(be32(conn) + trace, "forged");
        for (const action &a : take(c_))
            EXPECT_EQ(a.kind, action::note) << "a forged answer was taken";
    }

    void drain()
    {
        auto id = any_conn();
        if (!id)
            return;
        model_conn &m = conns_.at(*id);
        if (!m.undrained)
            return;
        m.undrained = false;
        c_.drained(*id);
        std::vector<action> acts = take(c_);
        size_t next = 0;
        if (!m.at_workers && !m.queue.empty())
            expect_hand_over(*id, acts, &next);
        for (; next < acts.size(); next++)
            EXPECT_EQ(acts[next].kind, action::note);
    }

    void pass_time()
    {
        now_ += roll(10) == 0 ? 61000 : roll(3000);
        c_.advance(now_);
    }

    // After every step: what the core holds is what the model holds, and no
    // connection is left with a request that nobody will take.
    void check_liveness()
    {
        size_t counts[2][4] = {};
        for (const auto &[id, m] : conns_) {
            // Tested plainly first: this runs for every connection at every step.
            bool pinned = !m.at_workers && !m.undrained && !m.queue.empty();
            if (!c_.is_open(id) || c_.busy(id) != m.at_workers || c_.idle(id) != m.idle() || pinned ||
                m.waiting() > lim().waiting_frames) {
                EXPECT_TRUE(c_.is_open(id));
                EXPECT_EQ(c_.busy(id), m.at_workers);
                EXPECT_EQ(c_.idle(id), m.idle()) << "idle differs from what the client sent";
                EXPECT_FALSE(pinned) << "a request waits on a free connection: its slot is pinned";
                EXPECT_LE(m.waiting(), lim().waiting_frames);
            }
            size_t l = m.listener == listeners_[0] ? 0 : 1;
            size_t who = (size_t)(std::find(clients_.begin(), clients_.end(), m.client) - clients_.begin());
            counts[l][who]++;
        }
        for (size_t l = 0; l < 2; l++) {
            size_t total = 0;
            for (size_t who = 0; who < clients_.size(); who++) {
                total += counts[l][who];
                if (c_.held(listeners_[l], clients_[who]) != counts[l][who])
                    ADD_FAILURE() << clients_[who] << " holds what it has not";
            }
            if (total > lim().max_connections || c_.connections_on(listeners_[l]) != total)
                ADD_FAILURE() << "listener " << listeners_[l] << ": " << c_.connections_on(listeners_[l])
                              << " connections, " << total << " known";
        }
    }

    std::mt19937_64 rng_;
    core c_;
    uint64_t now_ = 0;
    std::vector<uint32_t> listeners_;
    uint32_t next_listener_ = 3;
    uint32_t next_request_id_ = 1;
    std::map<uint32_t, model_conn> conns_;
    std::map<uint32_t, std::string> at_workers_;         // the backtrace of what the workers hold, by connection
    std::set<std::pair<uint32_t, std::string>> handed_;  // every request handed over
};

TEST(FrontCore, RandomEventSequencesKeepEveryPromise)
{
    uint64_t seed = std::random_device{}();
    if (const char *fixed = getenv("FRONT_CORE_SEED"))
        seed = strtoull(fixed, nullptr, 10);
    SCOPED_TRACE("FRONT_CORE_SEED=" + std::to_string(seed));
    Scenario s(seed);
    const int steps = 1000000;
    for (int i = 0; i < steps && !s.failed(); i++)
        s.step();
}

} // namespace
