// The randomized test of the front end's decisions: many clients at once
// against one core, and the workers of a daemon behind it.
//
// Some clients behave as the clients of the messaging library do: REQ
// sockets of one or more contexts on one connection (each context one
// request at a time, resent after a time-out, resent again on the new
// connection after a reconnect), a device carrying several clients over one
// connection, subscribers. In part of each run one client floods: it
// connects at every step, leaves frames half sent, pipelines past every
// bound, resends its requests on its other connections, sends what no
// client may, and closes. The workers take what is handed over, answer
// after a while (some with nothing), park the waits until a snapshot comes.
//
// Every action of the core is checked against a model of the promises of
// front_core.h: what each connection, client and listener holds, and what
// each event must do (which frame goes to the workers, waits or is
// dropped, which connection gives way to a newcomer, where an answer goes,
// who gets a published message). After every step the model's counts are
// compared with the core's, and no frame may wait that could go. Above the
// model the clients check what they read: each request of a behaving
// client is run once and answered once, on a connection of its own client,
// with its own backtrace and answer; at the end of each run the flood stops
// and every behaving request must be answered within a bounded number of
// steps. The seed is printed with every failure; FRONT_CORE_SEED=<n> runs
// that sequence again.

#include "front_core.h"
#include "wire_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using request_front::action;
using request_front::core;
using request_front::limits;
using request_front::listener_kind;
using request_front::park_result;
using wire_bytes::be32;
using wire_bytes::be64;
using wire_bytes::frame;

uint64_t get_be(const std::string &s, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | (unsigned char)s[at + i];
    return v;
}

// The backtrace at the front of bytes: words up to the first with its top
// bit set, among the first max_words; "" when there is none.
std::string trace_of(const std::string &bytes, size_t max_words)
{
    for (size_t at = 0, n = 0; n < max_words && at + 4 <= bytes.size(); n++, at += 4)
        if ((unsigned char)bytes[at] & 0x80)
            return bytes.substr(0, at + 4);
    return std::string();
}

const std::string req_greeting(request_front::client_greeting, 8);
const std::string sub_greeting(request_front::subscriber_greeting, 8);
const std::string rep_greeting(request_front::own_greeting, 8);
const std::string pub_greeting(request_front::publisher_greeting, 8);

// Time moves in even steps of milliseconds while the window is odd, so no
// answer is ever exactly a window old: "within the window" needs no reading.
const uint64_t window_ms = 60001;
const uint64_t resend_ms = 4000;  // a REQ context's time-out before it sends again

limits small_limits()
{
    limits l;
    l.max_msgsz = 200;
    l.connection_budget = 12;
    l.listener_most = 6;
    l.listener_least = 2;
    l.max_hops = 7;
    l.in_flight = 3;
    l.client_in_flight = 5;
    l.held_bytes = 300;
    l.waiting_frames = 3;
    l.resend_window_ms = window_ms;
    l.remembered = 8;
    l.orphan_answer_bytes = 600;
    l.max_parked = 6;
    l.parked_share = 3;
    l.subscriber_backlog = 60;
    return l;
}

// The clients, as the owner names them. At most four on a request listener
// and three on the subscriber listener: never more than a listener's share
// (three listeners of a budget of 12), so a newcomer's room can be checked
// strictly.
const std::string root = "uid 0";
const std::string flooder = "uid 65534";
const std::string device = "address 10.0.0.2";
const std::string remote = "address 10.0.0.3";
const std::vector<std::string> all_clients = {root, flooder, device, remote};
const int client_count = 4;

int who_of(const std::string &client)
{
    return (int)(std::find(all_clients.begin(), all_clients.end(), client) - all_clients.begin());
}

// Whether a routing header is the connection's id and the backtrace.
bool header_is(const std::string &header, uint32_t id, const std::string &trace)
{
    return header.size() == 4 + trace.size() && get_be(header, 0, 4) == id &&
           header.compare(4, trace.size(), trace) == 0;
}

// What the test counted over all runs: each path must have been taken.
struct tally {
    uint64_t steps = 0, runs = 0, settle_most = 0;
    uint64_t handed = 0, pumped = 0, answers_sent = 0, behaving_answers = 0;
    uint64_t takeovers = 0, kept = 0, kept_without_bytes = 0, kept_bytes_taken = 0, kept_sent = 0, kept_dropped_resend = 0;
    uint64_t own_resends = 0, waiting = 0, waiting_drops = 0, no_id = 0, bad_closes = 0;
    uint64_t refused = 0, behaving_refused = 0, strict = 0, rule_closes[4] = {};
    uint64_t parks[4] = {}, published = 0, publish_missed = 0, listener_closes = 0, forgotten = 0, reruns = 0;
};

using route_t = std::pair<uint32_t, std::string>;

// ---- The model of the core, from the promises of its header.

// A request at the workers (handed over, not yet answered), by its route.
struct mrequest {
    std::string client;
    int who;  // of all_clients
    std::string trace, body;
    uint32_t holder = 0;  // the open connection its answer goes to; 0: an orphan
    bool parked = false;
    int rid = -1;
    size_t size() const { return trace.size() + body.size(); }
};

struct mframe {
    std::string trace, body;
    int rid;
    size_t size() const { return trace.size() + body.size(); }
};

struct munwritten {
    std::string trace, body;
    std::string data;  // the frame sent
    int rid;
};

struct mmemory {  // a request a connection answered
    std::string trace, body;
    uint64_t at;
    int rid;
};

struct mkept {  // an answer kept under its client for a resend on another connection
    std::string trace, body;
    std::optional<std::string> data;  // none: its bytes were not kept
    uint64_t at;
    int rid;
    uint64_t seq;  // the order of keeping, over all clients
};

struct mconn {
    uint32_t listener;
    bool subs;
    std::string client;
    int who;          // of all_clients
    int owner;        // the behaving socket, or -1: the flooder
    uint64_t serial;  // never given twice, unlike ids
    // What the client wrote, and how far the core has it.
    std::string in;
    size_t delivered = 0;
    size_t parsed = 0;  // of delivered, taken as a whole greeting or frame
    bool greeted = false;
    std::string rest;    // the flooder: the rest of a frame it keeps back
    bool stuck = false;  // the flooder: it never finishes its greeting
    // What the core holds of it.
    std::deque<mframe> waiting;
    size_t waiting_bytes = 0;
    std::vector<route_t> held;  // requests at the workers or parked
    size_t at_workers = 0, at_bytes = 0, parked = 0;
    std::vector<munwritten> unwritten;
    size_t undrained = 0;  // bytes sent, not yet written
    std::deque<mmemory> answered;
    // When it last had an answer: an answer of bytes from the workers
    // surely counts; one of no bytes, or a kept answer sent, may.
    uint64_t t_lo = 0, t_hi = 0;
    // What was sent and not yet written, and what the client read of what was.
    std::string rx_pending;
    std::string rx;
    bool rx_greeted = false;
    uint64_t last_pub = 0;

    bool half() const { return delivered > parsed; }
    size_t active() const { return at_workers + unwritten.size(); }
    bool counted() const { return parked == 0; }
    bool idle() const { return greeted && held.empty() && waiting.empty() && !half() && undrained == 0; }
};

// ---- The clients' side.

// A request as its client knows it.
struct logical {
    int owner;  // the behaving socket, or -1: the flooder
    std::string client;
    std::string trace, body;
    int live = 0;       // hand-overs not answered yet
    int executed = 0;   // answered with bytes by the workers
    bool forgotten = false;  // the core may forget it by the header's bounds: it may run again
    int received = 0;   // answers its client read
    std::vector<uint64_t> on;  // the flooder: serials of the connections it was written to
    bool forked = false;       // the flooder sent it on two live connections
};

struct context {
    uint32_t hop = 0;  // a device's word in front of its client's request id; 0: none
    int rid = -1;      // the request it waits for the answer of
    uint64_t sent_at = 0;
};

struct sim_socket {
    std::string client;
    bool subscriber = false;
    std::vector<context> contexts;
    uint32_t conn = 0;  // 0: not connected
    uint64_t reconnect_at = 0;
};

// ---- The workers.

struct job {
    route_t route;
    int rid;
    uint64_t due = 0;
    bool abandoned = false;  // its connection departed: the owner drops the wait
};

class Scenario {
public:
    Scenario(uint64_t master_seed, int index, tally *t)
        : rng_(master_seed * 0x9e3779b97f4a7c15ull + (uint64_t)index), core_(small_limits()),
          lim_(small_limits()), t_(t), master_seed_(master_seed), index_(index)
    {
        open_listener(next_listener_++, false);
        open_listener(next_listener_++, false);
        open_listener(next_listener_++, true);
        auto req = [this](const std::string &client, std::vector<uint32_t> hops) {
            sim_socket s;
            s.client = client;
            for (uint32_t h : hops)
                s.contexts.push_back(context{h});
            sockets_.push_back(s);
        };
        req(root, {0, 0, 0});            // a socket of three contexts on one connection
        req(root, {0, 0, 0});            // a second process of the same user
        req(device, {0x101, 0x102, 0x103, 0x104});  // a device with four clients behind it
        req(remote, {0});                // a plain REQ socket
        sim_socket sub;
        sub.subscriber = true;
        sub.client = root;
        sockets_.push_back(sub);
        sub.client = remote;
        sockets_.push_back(sub);
    }

    bool failed() const { return failed_; }

    void play(uint64_t steps)
    {
        // The flood runs over one or two stretches of the run.
        uint64_t a = 300 + roll(steps / 3), b = a + roll(steps / 2);
        uint64_t c = b + roll(steps / 4), d = c + roll(steps / 4);
        for (uint64_t i = 0; i < steps && !failed_; i++) {
            flooding_ = (i >= a && i < b) || (i >= c && i < d);
            step();
        }
        if (!failed_)
            settle();
        if (!failed_)
            check_counts();
        t_->runs++;
    }

private:
    // ---- Randomness.

    uint64_t roll(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    bool chance(uint64_t one_in) { return roll(one_in) == 0; }

    // Letters to make requests and answers of many sizes, cut from a random text.
    std::string pad(size_t n)
    {
        if (letters_.empty())
            for (int i = 0; i < 512; i++)
                letters_.push_back((char)('a' + roll(26)));
        return letters_.substr(roll(letters_.size() - 256), std::min<size_t>(n, 256));
    }

    std::string hops(size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += be32((uint32_t)roll(0x80000000u));
        return s;
    }

    void fail(const std::string &what)
    {
        if (failed_)
            return;
        failed_ = true;
        ADD_FAILURE() << "FRONT_CORE_SEED=" << master_seed_ << " (run " << index_ << ", step " << step_
                      << "): " << what;
    }

    // ---- Model queries.

    size_t share() const
    {
        size_t each = lim_.connection_budget / std::max<size_t>(listeners_.size(), 1);
        return std::clamp(each, std::min(lim_.listener_least, lim_.listener_most), lim_.listener_most);
    }

    size_t on(uint32_t listener) const
    {
        size_t n = 0;
        for (const auto &[id, c] : conns_)
            n += c.listener == listener && c.counted();
        return n;
    }

    size_t held_on(uint32_t listener, int who) const
    {
        size_t n = 0;
        for (const auto &[id, c] : conns_)
            n += c.listener == listener && c.who == who && c.counted();
        return n;
    }

    size_t counted() const
    {
        size_t n = 0;
        for (const auto &[id, c] : conns_)
            n += c.counted();
        return n;
    }

    size_t distinct_on(uint32_t listener, int also) const
    {
        unsigned names = 1u << also;
        for (const auto &[id, c] : conns_)
            if (c.listener == listener && c.counted())
                names |= 1u << c.who;
        return (size_t)__builtin_popcount(names);
    }

    // The client's requests at the workers (orphans included), and answered and not written.
    size_t client_at_workers(int who) const
    {
        size_t n = 0;
        for (const auto &[r, q] : requests_)
            n += q.who == who && !q.parked;
        return n;
    }

    size_t client_active(int who) const
    {
        size_t n = client_at_workers(who);
        for (const auto &[id, c] : conns_)
            if (c.who == who)
                n += c.unwritten.size();
        return n;
    }

    size_t parked_of(int who) const
    {
        size_t n = 0;
        for (const auto &[r, q] : requests_)
            n += q.who == who && q.parked;
        return n;
    }

    bool route_taken(uint32_t id, const std::string &trace) const
    {
        for (const auto &[r, q] : requests_)
            if (r.first == id && r.second == trace)
                return true;
        return false;
    }

    size_t total_parked() const
    {
        size_t n = 0;
        for (const auto &[r, q] : requests_)
            n += q.parked;
        return n;
    }

    // Whether the frame may go to the workers now, were no frame waiting before it.
    bool may_go(uint32_t id, const mconn &c, const mframe &f) const
    {
        return c.active() < lim_.in_flight && (c.at_workers == 0 || c.at_bytes + f.size() <= lim_.held_bytes) &&
               !route_taken(id, f.trace) && client_active(c.who) < lim_.client_in_flight;
    }

    bool own_resend(const mconn &c, const mframe &f) const
    {
        auto same = [&f](const std::string &trace, const std::string &body) {
            return trace == f.trace && body == f.body;
        };
        for (const route_t &r : c.held)
            if (same(requests_.at(r).trace, requests_.at(r).body))
                return true;
        for (const munwritten &u : c.unwritten)
            if (same(u.trace, u.body))
                return true;
        for (const mframe &w : c.waiting)
            if (same(w.trace, w.body))
                return true;
        for (const mmemory &m : c.answered)
            if (now_ - m.at < window_ms && same(m.trace, m.body))
                return true;
        return false;
    }

    int rid_of(const std::string &trace, const std::string &body) const
    {
        if (body.size() < 3 || !(body[0] == 'B' || body[0] == 'W' || body[0] == 'F'))
            return -1;
        int rid = atoi(body.c_str() + 1);
        if (rid < 0 || (size_t)rid >= reqs_.size() || reqs_[rid].trace != trace || reqs_[rid].body != body)
            return -1;
        return rid;
    }

    // The core may forget a request of a behaving client (its answer, or that it answered it) by the
    // header's bounds: when its client has not read the answer yet, or a repeat of it is still on its
    // way on that connection, it may run again.
    void forget(int rid, const mconn *c)
    {
        if (rid < 0 || reqs_[rid].owner < 0 || reqs_[rid].forgotten)
            return;
        logical &q = reqs_[rid];
        if (q.received == 0 || (c && c->in.find(frame(q.trace + q.body), c->parsed) != std::string::npos)) {
            q.forgotten = true;
            t_->forgotten++;
        }
    }

    // ---- Model changes.

    void remember(mconn &c, const std::string &trace, const std::string &body, int rid)
    {
        c.answered.push_back({trace, body, now_, rid});
        while (c.answered.size() > lim_.remembered) {
            forget(c.answered.front().rid, &c);
            c.answered.pop_front();
        }
    }

    // An answer written to no client: kept under its client, its bytes while all kept stay within the
    // bound, taken from clients that keep more.
    void keep(int who, const std::string &trace, const std::string &body, const std::string &data,
              int rid)
    {
        mkept k{trace, body, std::nullopt, now_, rid, ++kept_seq_};
        t_->kept++;
        if (make_kept_room(who, data.size())) {
            kept_bytes_ += data.size();
            k.data = data;
        } else {
            t_->kept_without_bytes++;
            forget(rid, nullptr);
        }
        std::deque<mkept> &all = kept_[who];
        all.push_back(std::move(k));
        while (all.size() > lim_.remembered)
            drop_kept(all, all.begin());
    }

    size_t kept_bytes_of(int who) const
    {
        size_t bytes = 0;
        for (const mkept &k : kept_[who])
            bytes += k.data ? k.data->size() : 0;
        return bytes;
    }

    // While the new bytes do not fit: the oldest kept bytes of the client keeping the most (the oldest
    // of those alike) go, while it keeps more than who will with them.
    bool make_kept_room(int who, size_t size)
    {
        while (kept_bytes_ + size > lim_.orphan_answer_bytes) {
            size_t own = kept_bytes_of(who) + size, most_bytes = 0;
            mkept *oldest = nullptr;
            for (int other = 0; other < client_count; other++) {
                size_t bytes = kept_bytes_of(other);
                if (other == who || bytes <= own)
                    continue;
                mkept *first = nullptr;
                for (mkept &k : kept_[other])
                    if (k.data && first == nullptr)
                        first = &k;
                if (oldest == nullptr || bytes > most_bytes || (bytes == most_bytes && first->seq < oldest->seq)) {
                    most_bytes = bytes;
                    oldest = first;
                }
            }
            if (oldest == nullptr)
                return false;
            kept_bytes_ -= oldest->data->size();
            oldest->data.reset();
            forget(oldest->rid, nullptr);
            t_->kept_bytes_taken++;
        }
        return true;
    }

    void drop_kept(std::deque<mkept> &all, std::deque<mkept>::iterator it)
    {
        if (it->data)
            kept_bytes_ -= it->data->size();
        forget(it->rid, nullptr);
        all.erase(it);
    }

    // A request the core handed over: the model's record, the workers' queue, and the clients' promise.
    void handed_over(uint32_t id, mconn &c, const mframe &f, bool waited)
    {
        route_t r{id, f.trace};
        if (requests_.count(r)) {
            fail("a request was handed over under the route of another still at the workers");
            return;
        }
        // A request sent on two live connections is two requests, whatever becomes of the other after.
        if (f.rid >= 0 && !reqs_[f.rid].forked) {
            logical &q = reqs_[f.rid];
            for (const auto &[other, rq] : requests_)
                if (rq.rid == f.rid && rq.holder == 0)
                    fail("a request whose connection closed was handed over again on another connection of its "
                         "client while its first hand-over was still at the workers (" +
                         std::string(waited ? "after waiting, " : "") + state_of(id) + ")");
            for (const mkept &k : kept_[c.who])
                if (k.rid == f.rid)
                    fail("a request was handed over again while its answer was kept for its resend (" +
                         std::string(waited ? "after waiting, " : "") + state_of(id) + ")");
            if (q.owner >= 0 && q.live > 0)
                fail("a request of a behaving client was handed over again while it was at the workers");
            if (q.owner >= 0 && q.executed > 0 && !q.forgotten)
                fail("a request of a behaving client ran twice");
        }
        if (f.rid >= 0)
            reqs_[f.rid].live++;
        requests_[r] = mrequest{c.client, c.who, f.trace, f.body, id, false, f.rid};
        c.held.push_back(r);
        c.at_workers++;
        c.at_bytes += f.size();
        queue_.push_back(job{r, f.rid});
        t_->handed++;
        handed_++;
    }

    // The core closed the connection: orphans, kept answers, the socket told.
    void closed(uint32_t id)
    {
        mconn c = std::move(conns_.at(id));
        conns_.erase(id);
        open_serials_.erase(c.serial);
        bool abandon = !c.held.empty() && chance(2);
        for (const route_t &r : c.held)
            requests_.at(r).holder = 0;
        for (munwritten &u : c.unwritten)
            keep(c.who, u.trace, u.body, u.data, u.rid);
        if (abandon)
            for (job &j : parked_)
                if (j.route.first == id)
                    j.abandoned = true;
        if (c.owner >= 0 && sockets_[c.owner].conn == id) {
            sockets_[c.owner].conn = 0;
            sockets_[c.owner].reconnect_at = step_ + 1 + roll(10);
        }
        pumps_ = true;  // what it held of its client is free
    }

    // ---- The core's actions, matched against the model.

    void begin_actions()
    {
        acts_.clear();
        core_.take_actions(&acts_);
        at_ = 0;
        pumps_ = false;
    }

    // A waiting frame that may go now, handed over: a place freed by the event.
    bool is_pump(const action &a) const
    {
        if (a.kind != action::hand_over)
            return false;
        auto it = conns_.find(a.connection);
        if (it == conns_.end() || it->second.waiting.empty())
            return false;
        const mframe &f = it->second.waiting.front();
        return header_is(a.header, a.connection, f.trace) && a.bytes == f.body && may_go(a.connection, it->second, f);
    }

    void take_pump(const action &a)
    {
        mconn &c = conns_.at(a.connection);
        mframe f = c.waiting.front();
        c.waiting.pop_front();
        c.waiting_bytes -= f.size();
        t_->pumped++;
        handed_over(a.connection, c, f, true);
    }

    // The next action that is no note, once the waiting frames that may go have gone.
    const action *peek()
    {
        for (;;) {
            while (at_ < acts_.size() && acts_[at_].kind == action::note)
                at_++;
            if (at_ == acts_.size())
                return nullptr;
            if (pumps_ && is_pump(acts_[at_])) {
                take_pump(acts_[at_++]);
                if (failed_)
                    return nullptr;
                continue;
            }
            return &acts_[at_];
        }
    }

    std::string state_of(uint32_t id) const
    {
        const mconn &c = conns_.at(id);
        return std::string(c.subs ? "subscriber" : "requests") + " connection " + std::to_string(id) + " of " +
               c.client + ": " + std::to_string(c.held.size()) + " held, " + std::to_string(c.waiting.size()) +
               " waiting, " + std::to_string(c.delivered - c.parsed) + " bytes half received, " +
               std::to_string(c.undrained) + " being written; the core says " +
               (core_.idle(id) ? "idle" : "not idle");
    }

    std::string describe(const action &a) const
    {
        std::string s;
        auto it = conns_.find(a.connection);
        std::string who = it == conns_.end() ? std::string("a connection not open")
                                             : "connection " + std::to_string(a.connection) + " of " +
                                                   it->second.client;
        switch (a.kind) {
        case action::close:
            return "a connection was closed that no rule closes (" + who + ")";
        case action::hand_over: {
            s = "a request was handed over that no rule hands over (" + who + ")";
            std::string trace = a.header.size() >= 4 ? a.header.substr(4) : std::string();
            if (it != conns_.end()) {
                int rid = rid_of(trace, a.bytes);
                // An orphan, or one this connection took over: a repeat of it is never handed over.
                for (const auto &[r, q] : requests_)
                    if (rid >= 0 && q.rid == rid &&
                        (q.holder == 0 || (q.holder == a.connection && r.first != a.connection)))
                        return "a request whose connection closed was handed over again on another connection of "
                               "its client while its first hand-over was still at the workers (" + who + ")";
                for (const mkept &k : kept_[it->second.who])
                    if (rid >= 0 && k.rid == rid)
                        return "a request was handed over again while its answer was kept for its resend (" + who +
                               ")";
                if (rid >= 0 && reqs_[rid].live > 0)
                    s += ": it is still at the workers";
                if (!it->second.waiting.empty() && it->second.waiting.front().trace == trace &&
                    it->second.waiting.front().body == a.bytes)
                    s += ": the first waiting frame of a connection or client with no place for it";
            }
            return s;
        }
        case action::send:
            return std::string(a.answer ? "an answer" : "bytes") + " sent that nothing asked for (" + who + ")";
        default:
            return "an unexpected action";
        }
    }

    // Everything left must be a hand-over the event allowed; then no frame may wait that could go.
    void finish_actions()
    {
        if (failed_)
            return;
        if (const action *a = peek())
            fail(describe(*a));
        size_t active[client_count] = {};
        bool any = false;
        for (const auto &[id, c] : conns_) {
            active[c.who] += c.unwritten.size();
            any |= !c.waiting.empty();
        }
        if (!any)
            return;
        for (const auto &[r, q] : requests_)
            active[q.who] += !q.parked;
        for (const auto &[id, c] : conns_) {
            if (c.waiting.empty())
                continue;
            const mframe &f = c.waiting.front();
            if (c.active() < lim_.in_flight && (c.at_workers == 0 || c.at_bytes + f.size() <= lim_.held_bytes) &&
                active[c.who] < lim_.client_in_flight && !route_taken(id, f.trace)) {
                fail("a frame waits on connection " + std::to_string(id) + " of " + c.client +
                     " although it could go to the workers: it is pinned");
                return;
            }
        }
    }

    bool expect_send(uint32_t id, const std::string &data, bool answer, const char *what)
    {
        const action *a = peek();
        if (failed_)
            return false;
        if (!a || a->kind != action::send || a->connection != id || !a->data || *a->data != data ||
            a->answer != answer) {
            fail(a ? std::string(what) + " was not sent: " + describe(*a) : std::string(what) + " was not sent");
            return false;
        }
        at_++;
        return true;
    }

    bool expect_close(uint32_t id, bool by_client, const char *why)
    {
        const action *a = peek();
        if (failed_)
            return false;
        if (!a || a->kind != action::close || a->connection != id) {
            fail(std::string(why) + ": the connection was not closed" + (a ? " (" + describe(*a) + ")" : ""));
            return false;
        }
        if (a->by_client != by_client)
            fail("a close that misreports who closed it");
        if (a->departed != !conns_.at(id).held.empty())
            fail("a close that misreports whether a request was at the workers or parked");
        at_++;
        closed(id);
        return true;
    }

    // ---- Events of the core.

    void open_listener(uint32_t id, bool subs)
    {
        core_.open_listener(id, subs ? listener_kind::subscribers : listener_kind::requests);
        listeners_[id] = subs;
        begin_actions();
        finish_actions();
    }

    void close_listener(uint32_t id)
    {
        core_.close_listener(id);
        begin_actions();
        listeners_.erase(id);
        t_->listener_closes++;
        std::set<uint32_t> left;
        for (const auto &[cid, c] : conns_)
            if (c.listener == id)
                left.insert(cid);
        while (!left.empty() && !failed_) {
            pumps_ = true;
            const action *a = peek();
            if (!a || a->kind != action::close || !left.count(a->connection)) {
                fail("a connection outlived its listener" + (a ? ": " + describe(*a) : std::string()));
                return;
            }
            left.erase(a->connection);
            expect_close(a->connection, false, "its listener closed");
        }
        finish_actions();
    }

    // The model's choice of what makes room for a newcomer: the connections that may give way, and by which rule.
    struct room_choice {
        bool room = false;
        std::vector<uint32_t> victims;
        int rule = 0;
    };

    // Of the client's connections on the listener, those that give way first (added to out).
    void give_way(uint32_t listener, int who, bool only_idle, std::vector<uint32_t> *out) const
    {
        int best = 4;
        const mconn *chosen = nullptr;  // of subscribers, the newest
        uint64_t latest_sure = UINT64_MAX;
        auto rank_of = [&](const mconn &c) {
            if (c.listener != listener || c.who != who || !c.counted())
                return -1;
            if (only_idle)
                return c.idle() ? 0 : -1;
            if (c.subs)
                return c.undrained == 0 ? 0 : 1;
            if (c.idle())
                return 0;
            if (c.held.empty() && c.undrained == 0)
                return 1;  // not yet greeted, waiting or half received
            if (c.held.empty())
                return 2;  // being written
            return 3;      // requests at the workers
        };
        for (const auto &[id, c] : conns_) {
            int rank = rank_of(c);
            if (rank >= 0 && rank < best) {
                best = rank;
                latest_sure = UINT64_MAX;
                chosen = nullptr;
            }
            if (rank == best) {
                latest_sure = std::min(latest_sure, c.t_hi);
                if (!chosen || c.serial > chosen->serial)
                    chosen = &c;
            }
        }
        if (best == 4)
            return;
        if (listeners_.at(listener)) {
            for (const auto &[id, c] : conns_)
                if (&c == chosen)
                    out->push_back(id);
            return;
        }
        // The one longest without an answer: any that may be, for the readings of an answer.
        for (const auto &[id, c] : conns_)
            if (rank_of(c) == best && c.t_lo <= latest_sure)
                out->push_back(id);
    }

    // A connection of the client that holds the most of the listener, when it holds more than the
    // newcomer's client will there (added to out).
    void of_the_largest(uint32_t listener, int newcomer, std::vector<uint32_t> *out) const
    {
        size_t by[client_count] = {};
        for (const auto &[id, c] : conns_)
            if (c.listener == listener && c.counted() && c.who != newcomer)
                by[c.who]++;
        size_t most = *std::max_element(by, by + client_count);
        if (most <= held_on(listener, newcomer) + 1)
            return;
        for (int who = 0; who < client_count; who++)
            if (by[who] == most)
                give_way(listener, who, false, out);
    }

    room_choice weigh(uint32_t listener, int who) const
    {
        room_choice ch;
        size_t mine = on(listener);
        if (mine < share() && counted() < lim_.connection_budget) {
            ch.room = true;
            return ch;
        }
        of_the_largest(listener, who, &ch.victims);
        if (!ch.victims.empty()) {
            ch.rule = 1;
            return ch;
        }
        if (mine < share()) {
            // Listeners above their share, the most above first; of those alike, any.
            std::vector<std::pair<size_t, uint32_t>> above;
            for (const auto &[id, subs] : listeners_)
                if (id != listener && on(id) > share())
                    above.push_back({on(id) - share(), id});
            std::sort(above.rbegin(), above.rend());
            for (size_t i = 0; i < above.size() && ch.victims.empty();) {
                size_t j = i;
                for (; j < above.size() && above[j].first == above[i].first; j++)
                    of_the_largest(above[j].second, who, &ch.victims);
                i = j;
            }
            if (!ch.victims.empty()) {
                ch.rule = 2;
                return ch;
            }
        }
        if (!listeners_.at(listener))  // a newer subscriber never takes an older one's place
            give_way(listener, who, true, &ch.victims);
        if (!ch.victims.empty())
            ch.rule = 3;
        return ch;
    }

    uint32_t accept(uint32_t listener, const std::string &client, int owner)
    {
        int who = who_of(client);
        room_choice ch = weigh(listener, who);
        bool strict = owner >= 0 && held_on(listener, who) == 0 && on(listener) >= share() &&
                      distinct_on(listener, who) <= share();
        t_->strict += strict;
        uint32_t id = core_.accept(listener, client);
        begin_actions();
        if (id == 0) {
            refused_++;
            t_->refused++;
            if (owner >= 0)
                t_->behaving_refused++;
            if (strict)
                fail("a newcomer of " + client + ", which holds no connection of a listener of no more clients "
                     "than its share, was refused");
            else if (ch.room)
                fail("a newcomer was refused although its listener had room");
            else if (!ch.victims.empty())
                fail("a newcomer was refused although a connection could give way by rule " +
                     std::to_string(ch.rule));
            finish_actions();
            return 0;
        }
        accepted_++;
        if (conns_.count(id))
            fail("accept gave the id of an open connection");
        if (!ch.room) {
            const action *a = peek();
            if (failed_)
                return 0;
            if (!a || a->kind != action::close || !conns_.count(a->connection)) {
                fail("a newcomer was taken on a full listener without making room");
                return 0;
            }
            const mconn &v = conns_.at(a->connection);
            size_t victim_held = held_on(v.listener, v.who);
            size_t newcomer_there = held_on(v.listener, who);
            if (!v.counted())
                fail("a connection holding a parked request was closed for a newcomer");
            else if (v.who != who && victim_held <= newcomer_there + 1)
                fail("a connection of " + v.client + " (holding " + std::to_string(victim_held) +
                     ") was closed for a newcomer of " + client + " (holding " + std::to_string(newcomer_there) +
                     "), which holds as many or more once it is taken");
            else if (v.who == who && !v.idle())
                fail("a connection of the newcomer's own client was closed for it although it was not idle (" +
                     state_of(a->connection) + ")");
            else if (std::find(ch.victims.begin(), ch.victims.end(), a->connection) == ch.victims.end())
                fail("a connection was closed for a newcomer that the rules do not choose (rule " +
                     std::to_string(ch.rule) + ")");
            if (failed_)
                return 0;
            t_->rule_closes[ch.rule]++;
            expect_close(a->connection, false, "room for a newcomer");
            pumps_ = true;
        }
        mconn &c = conns_[id];
        c.listener = listener;
        c.subs = listeners_.at(listener);
        c.client = client;
        c.who = who_of(client);
        c.owner = owner;
        c.serial = next_serial_++;
        c.t_lo = c.t_hi = now_;
        open_serials_.insert(c.serial);
        const std::string &greeting = c.subs ? pub_greeting : rep_greeting;
        if (expect_send(id, greeting, false, "the greeting")) {
            c.undrained += greeting.size();
            c.rx_pending += greeting;
        }
        finish_actions();
        return id;
    }

    // The client's bytes reach the core; the model takes what they complete.
    void deliver(uint32_t id, size_t n)
    {
        mconn &c = conns_.at(id);
        size_t from = c.delivered;
        c.delivered += n;
        core_.received(id, c.in.data() + from, n);
        begin_actions();
        take_bytes(id);
        finish_actions();
    }

    void take_bytes(uint32_t id)
    {
        mconn &c = conns_.at(id);
        if (!c.greeted) {
            const std::string &want = c.subs ? sub_greeting : req_greeting;
            size_t have = std::min<size_t>(c.delivered, 8);
            bool differs = c.in.compare(0, have, want, 0, have) != 0;
            if (have < 8) {
                // A greeting known to be wrong may close before it is whole.
                const action *a = peek();
                if (differs && a && a->kind == action::close && a->connection == id) {
                    t_->bad_closes++;
                    expect_close(id, false, "a greeting that is not the protocol's");
                }
                return;
            }
            if (differs) {
                t_->bad_closes++;
                expect_close(id, false, "a greeting that is not the protocol's");
                return;
            }
            c.greeted = true;
            c.parsed = 8;
        }
        if (c.subs) {
            c.parsed = c.delivered;  // a subscriber has nothing to say: what it sends is ignored
            return;
        }
        while (!failed_ && c.delivered - c.parsed >= 8) {
            uint64_t len = get_be(c.in, c.parsed, 8);
            if (len > (uint64_t)lim_.max_msgsz) {
                t_->bad_closes++;
                expect_close(id, false, "a frame above the limit");
                return;
            }
            if (c.delivered - c.parsed - 8 < len)
                return;
            std::string f = c.in.substr(c.parsed + 8, (size_t)len);
            c.parsed += 8 + (size_t)len;
            take_frame(id, c, f);
        }
        if (c.parsed > 4096) {
            c.in.erase(0, c.parsed);
            c.delivered -= c.parsed;
            c.parsed = 0;
        }
    }

    // One whole frame of a request connection, as the header decides it.
    void take_frame(uint32_t id, mconn &c, const std::string &bytes)
    {
        std::string trace = trace_of(bytes, lim_.max_hops);
        if (trace.empty()) {
            t_->no_id++;
            return;
        }
        mframe f{trace, bytes.substr(trace.size()), -1};
        f.rid = rid_of(f.trace, f.body);
        if (own_resend(c, f)) {
            t_->own_resends++;
            return;
        }
        // A repeat of a request of its client whose connection closed.
        std::vector<route_t> orphans;
        for (const auto &[r, q] : requests_)
            if (q.holder == 0 && q.client == c.client && q.trace == f.trace && q.body == f.body)
                orphans.push_back(r);
        std::deque<mkept> &kept = kept_[c.who];
        std::vector<std::deque<mkept>::iterator> answers;
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->trace == f.trace && it->body == f.body)
                answers.push_back(it);
        if (orphans.size() + answers.size() > 1) {
            fail("test error: a frame repeats more than one request whose connection closed");
            return;
        }
        if (!orphans.empty()) {
            mrequest &q = requests_.at(orphans[0]);
            q.holder = id;
            c.held.push_back(orphans[0]);
            if (q.parked) {
                c.parked++;
            } else {
                c.at_workers++;
                c.at_bytes += q.size();
            }
            t_->takeovers++;
            return;
        }
        if (!answers.empty()) {
            mkept &k = *answers[0];
            if (!k.data) {
                t_->kept_dropped_resend++;
                return;
            }
            std::string data = *k.data;
            int rid = k.rid;
            kept_bytes_ -= data.size();
            kept.erase(answers[0]);
            if (!expect_send(id, data, true, "a kept answer for a resend on another connection"))
                return;
            remember(c, f.trace, f.body, rid);
            c.unwritten.push_back({f.trace, f.body, data, rid});
            c.undrained += data.size();
            c.rx_pending += data;
            c.t_hi = now_;
            t_->kept_sent++;
            return;
        }
        if (c.waiting.empty() && may_go(id, c, f)) {
            const action *a = peek();
            if (failed_)
                return;
            if (!a || a->kind != action::hand_over || a->connection != id || !header_is(a->header, id, f.trace) ||
                a->bytes != f.body) {
                fail("a request that may go to the workers was not handed over" +
                     (a ? " (" + describe(*a) + ")" : std::string()));
                return;
            }
            at_++;
            handed_over(id, c, f, false);
            return;
        }
        if (c.waiting.size() < lim_.waiting_frames &&
            (c.waiting.empty() || c.waiting_bytes + f.size() <= lim_.held_bytes)) {
            c.waiting_bytes += f.size();
            c.waiting.push_back(f);
            t_->waiting++;
            return;
        }
        t_->waiting_drops++;
    }

    void client_closed(uint32_t id)
    {
        core_.client_closed(id);
        begin_actions();
        expect_close(id, true, "its client closed it");
        finish_actions();
    }

    void end(uint32_t id)
    {
        core_.end(id);
        begin_actions();
        expect_close(id, false, "the front end ended it");
        finish_actions();
    }

    // Everything sent has been written: the client reads it.
    void drained(uint32_t id)
    {
        core_.drained(id);
        begin_actions();
        mconn &c = conns_.at(id);
        c.unwritten.clear();
        c.undrained = 0;
        std::string bytes;
        bytes.swap(c.rx_pending);
        pumps_ = true;
        finish_actions();
        if (!failed_ && conns_.count(id))
            read(id, bytes);
    }

    void advance(uint64_t ms)
    {
        now_ += ms;
        core_.advance(now_);
        begin_actions();
        for (auto &[id, c] : conns_)
            while (!c.answered.empty() && now_ - c.answered.front().at >= window_ms) {
                forget(c.answered.front().rid, &c);
                c.answered.pop_front();
            }
        for (std::deque<mkept> &all : kept_)
            while (!all.empty() && now_ - all.front().at >= window_ms)
                drop_kept(all, all.begin());
        finish_actions();
    }

    // An answer of the workers, the backtrace split between header and body as the library may leave it.
    void answer(const route_t &r, const std::string &reply)
    {
        size_t words = r.second.size() / 4;
        size_t split = roll(words + 1) * 4;
        core_.answer(be32(r.first) + r.second.substr(0, split), r.second.substr(split) + reply);
        begin_actions();
        auto it = requests_.find(r);
        if (it == requests_.end()) {
            finish_actions();  // a stale or forged answer: nothing happens
            return;
        }
        mrequest q = std::move(it->second);
        requests_.erase(it);
        answered_routes_.push_back(r);
        if (answered_routes_.size() > 64)
            answered_routes_.erase(answered_routes_.begin());
        if (q.rid >= 0) {
            reqs_[q.rid].live--;
            if (!reply.empty())
                reqs_[q.rid].executed++;
        }
        std::string data = frame(q.trace + reply);
        pumps_ = true;
        if (q.holder == 0) {
            if (!reply.empty())
                keep(q.who, q.trace, q.body, data, q.rid);
            finish_actions();
            return;
        }
        mconn &c = conns_.at(q.holder);
        c.held.erase(std::find(c.held.begin(), c.held.end(), r));
        if (q.parked) {
            c.parked--;
        } else {
            c.at_workers--;
            c.at_bytes -= q.size();
        }
        c.t_hi = now_;
        if (!reply.empty())
            c.t_lo = now_;
        // A parked request that gets no answer was dropped while it waited: its repeat is a new request.
        if (!reply.empty() || !q.parked)
            remember(c, q.trace, q.body, q.rid);
        if (!reply.empty()) {
            c.unwritten.push_back({q.trace, q.body, data, q.rid});
            c.undrained += data.size();
            c.rx_pending += data;
            if (expect_send(q.holder, data, true, "an answer to the connection holding its request"))
                t_->answers_sent++;
        }
        finish_actions();
    }

    park_result park(const route_t &r)
    {
        park_result got = core_.park(be32(r.first) + r.second);
        begin_actions();
        auto it = requests_.find(r);
        std::set<park_result> allowed;
        if (it == requests_.end()) {
            allowed.insert(park_result::unknown);
        } else {
            const mrequest &q = it->second;
            bool orphan = q.holder == 0;
            bool full = total_parked() >= lim_.max_parked || parked_of(q.who) >= lim_.parked_share;
            if (orphan)
                allowed.insert(park_result::orphaned);
            if (full)
                allowed.insert(park_result::full);
            if (!orphan && !full)
                allowed.insert(park_result::parked);
        }
        t_->parks[(int)got]++;
        if (!allowed.count(got)) {
            fail("park() said " + std::to_string((int)got) + ", not what the header says");
            return got;
        }
        if (got == park_result::parked) {
            mrequest &q = it->second;
            q.parked = true;
            mconn &c = conns_.at(q.holder);
            c.at_workers--;
            c.at_bytes -= q.size();
            c.parked++;
            pumps_ = true;
        }
        finish_actions();
        return got;
    }

    void publish()
    {
        std::string message = "pub" + std::to_string(next_pub_++) + ":" + pad(roll(20));
        std::string data = frame(message);
        std::set<uint32_t> want;
        size_t subscribers = 0;
        for (const auto &[id, c] : conns_)
            if (c.subs && c.greeted) {
                subscribers++;
                if (c.undrained < lim_.subscriber_backlog)
                    want.insert(id);
            }
        size_t n = core_.publish(message);
        begin_actions();
        t_->published++;
        t_->publish_missed += subscribers - want.size();
        if (n != want.size())
            fail("publish said it reached " + std::to_string(n) + " subscribers, not " +
                 std::to_string(want.size()));
        while (!want.empty() && !failed_) {
            const action *a = peek();
            if (!a || a->kind != action::send || a->answer || !want.count(a->connection) || !a->data ||
                *a->data != data) {
                fail("a greeted subscriber below the backlog missed a published message" +
                     (a ? " (" + describe(*a) + ")" : std::string()));
                return;
            }
            mconn &c = conns_.at(a->connection);
            c.undrained += data.size();
            c.rx_pending += data;
            want.erase(a->connection);
            at_++;
        }
        finish_actions();
    }

    // ---- After every step: the core holds what the model holds.

    void check_state()
    {
        if (failed_)
            return;
        // Counted in one pass: by listener (at most four are open) and by client.
        uint32_t ls[8];
        size_t nl = 0, held[8][client_count] = {}, per_listener[8] = {};
        for (const auto &[l, subs] : listeners_)
            ls[nl++] = l;
        size_t at_workers[client_count] = {}, active[client_count] = {}, parked[client_count] = {};
        size_t total = 0, holding_parked = 0, all_parked = 0;
        for (const auto &[r, q] : requests_) {
            (q.parked ? parked : at_workers)[q.who]++;
            all_parked += q.parked;
        }
        for (const auto &[id, c] : conns_)
            active[c.who] += c.unwritten.size();
        for (int who = 0; who < client_count; who++)
            active[who] += at_workers[who];
        for (const auto &[id, c] : conns_) {
            if (c.counted()) {
                size_t l = (size_t)(std::find(ls, ls + nl, c.listener) - ls);
                if (l == nl) {
                    fail("a connection outlived its listener");
                    return;
                }
                held[l][c.who]++;
                per_listener[l]++;
                total++;
            } else {
                holding_parked++;
            }
            if (!core_.is_open(id) || core_.busy(id) != c.held.size() || core_.active(id) != c.active() ||
                core_.idle(id) != c.idle() || core_.waiting(id) != c.waiting.size() ||
                core_.holds_parked(id) != !c.counted()) {
                fail("connection " + std::to_string(id) + " of " + c.client + ": the core has open " +
                     std::to_string(core_.is_open(id)) + " busy " + std::to_string(core_.busy(id)) + " active " +
                     std::to_string(core_.active(id)) + " idle " + std::to_string(core_.idle(id)) + " waiting " +
                     std::to_string(core_.waiting(id)) + " parked " + std::to_string(core_.holds_parked(id)) +
                     ", the model " + std::to_string(c.held.size()) + " " + std::to_string(c.active()) + " " +
                     std::to_string(c.idle()) + " " + std::to_string(c.waiting.size()) + " " +
                     std::to_string(!c.counted()));
                return;
            }
            if (c.waiting.size() > lim_.waiting_frames)
                fail("more frames wait than may");
            if (!c.waiting.empty()) {
                const mframe &f = c.waiting.front();
                if (c.active() < lim_.in_flight && (c.at_workers == 0 || c.at_bytes + f.size() <= lim_.held_bytes) &&
                    active[c.who] < lim_.client_in_flight && !route_taken(id, f.trace))
                    fail("a frame waits on connection " + std::to_string(id) + " of " + c.client +
                         " although it could go to the workers: it is pinned");
            }
        }
        for (size_t l = 0; l < nl; l++) {
            if (core_.connections_on(ls[l]) != per_listener[l] || core_.share_of(ls[l]) != share())
                fail("listener " + std::to_string(ls[l]) + ": the core counts " +
                     std::to_string(core_.connections_on(ls[l])) + " connections of a share of " +
                     std::to_string(core_.share_of(ls[l])) + ", the model " + std::to_string(per_listener[l]) +
                     " of " + std::to_string(share()));
            // Those the model counts suffice: the sums of both agree.
            for (int who = 0; who < client_count; who++)
                if (held[l][who] != 0 && core_.held(ls[l], all_clients[who]) != held[l][who])
                    fail(all_clients[who] + " holds " + std::to_string(core_.held(ls[l], all_clients[who])) +
                         " connections of listener " + std::to_string(ls[l]) + " by the core, " +
                         std::to_string(held[l][who]) + " by the model");
        }
        if (core_.connections() != total)
            fail("the core counts " + std::to_string(core_.connections()) + " connections that take room, the "
                 "model " + std::to_string(total));
        if (total + holding_parked > lim_.connection_budget + lim_.max_parked)
            fail("more connections than the budget and the parked waits allow");
        if (core_.parked() != all_parked)
            fail("the core counts " + std::to_string(core_.parked()) + " parked requests, the model " +
                 std::to_string(all_parked));
        for (int who = 0; who < client_count; who++) {
            const std::string &client = all_clients[who];
            if (core_.parked_of(client) != parked[who] || core_.client_active(client) != active[who])
                fail(client + ": the core counts " + std::to_string(core_.parked_of(client)) + " parked and " +
                     std::to_string(core_.client_active(client)) + " active, the model " +
                     std::to_string(parked[who]) + " and " + std::to_string(active[who]));
            if (at_workers[who] > lim_.client_in_flight)
                fail(client + " has more requests at the workers than it may");
        }
    }

    void check_counts()
    {
        const request_front::counts &n = core_.count();
        if (n.messages_received != handed_ || n.accepted != accepted_ || n.refused != refused_)
            fail("the core counts " + std::to_string(n.messages_received) + " requests handed over, " +
                 std::to_string(n.accepted) + " connections taken and " + std::to_string(n.refused) +
                 " refused; the test " + std::to_string(handed_) + ", " + std::to_string(accepted_) + " and " +
                 std::to_string(refused_));
    }

    // ---- The clients read what was written to them.

    void read(uint32_t id, const std::string &bytes)
    {
        mconn &c = conns_.at(id);
        c.rx += bytes;
        if (!c.rx_greeted) {
            if (c.rx.size() < 8)
                return;
            if (c.rx.compare(0, 8, c.subs ? pub_greeting : rep_greeting) != 0)
                fail("the greeting sent is not the protocol's");
            c.rx.erase(0, 8);
            c.rx_greeted = true;
        }
        size_t at = 0;
        while (!failed_ && c.rx.size() - at >= 8) {
            uint64_t len = get_be(c.rx, at, 8);
            if (c.rx.size() - at - 8 < len) {
                fail("a frame was sent in part");
                return;
            }
            std::string f = c.rx.substr(at + 8, (size_t)len);
            at += 8 + (size_t)len;
            if (c.subs)
                read_message(c, f);
            else
                read_answer(c, f);
        }
        c.rx.erase(0, at);
    }

    void read_message(mconn &c, const std::string &f)
    {
        uint64_t n = f.compare(0, 3, "pub") == 0 ? strtoull(f.c_str() + 3, nullptr, 10) : 0;
        if (n == 0 || n <= c.last_pub)
            fail("a subscriber read a message out of order or one never published");
        c.last_pub = n;
    }

    void read_answer(mconn &c, const std::string &f)
    {
        std::string trace = trace_of(f, 64);
        std::string body = f.substr(trace.size());
        int rid = -1;
        if (body.size() >= 3 && (body[0] == 'a' || body[0] == 's' || body[0] == 'f'))
            rid = atoi(body.c_str() + 1);
        if (rid < 0 || (size_t)rid >= reqs_.size()) {
            if (c.owner >= 0)
                fail(c.client + " read an answer to no request of it");
            return;
        }
        logical &q = reqs_[rid];
        if (q.trace != trace)
            fail("an answer came back with another backtrace than its request's");
        if (q.owner != c.owner || q.client != c.client)
            fail("an answer to a request of " + q.client + " went to " + c.client);
        if (failed_)
            return;
        if (c.owner < 0) {
            q.received++;
            return;
        }
        for (context &ctx : sockets_[c.owner].contexts)
            if (ctx.rid == rid) {
                q.received++;
                ctx.rid = -1;
                t_->behaving_answers++;
                return;
            }
        if (!q.forgotten)
            fail("a request of " + c.client + " was answered twice");
    }

    // ---- The behaving clients.

    // An open listener of that kind, or 0.
    uint32_t any_listener(bool subs)
    {
        uint32_t ids[8];
        size_t n = 0;
        for (const auto &[id, s] : listeners_)
            if (s == subs)
                ids[n++] = id;
        return n ? ids[roll(n)] : 0;
    }

    // A connection of the flooder, of those of requests (0), of subscribers (1) or of either (2); or 0.
    uint32_t any_flood_conn(int kinds)
    {
        scratch_.clear();
        for (const auto &[id, c] : conns_)
            if (c.owner < 0 && (kinds == 2 || (int)c.subs == kinds))
                scratch_.push_back(id);
        return scratch_.empty() ? 0 : scratch_[roll(scratch_.size())];
    }

    void write(uint32_t id, const std::string &bytes) { conns_.at(id).in += bytes; }

    void connect(int owner)
    {
        sim_socket &s = sockets_[owner];
        uint32_t listener = any_listener(s.subscriber);
        if (listener == 0) {
            s.reconnect_at = step_ + 1 + roll(20);
            return;
        }
        uint32_t id = accept(listener, s.client, owner);
        if (id == 0) {
            s.reconnect_at = step_ + 1 + roll(8);
            return;
        }
        s.conn = id;
        write(id, s.subscriber ? sub_greeting : req_greeting);
        // A REQ socket sends what it waits for again on its new connection.
        for (context &ctx : s.contexts)
            if (ctx.rid >= 0) {
                write(id, frame(reqs_[ctx.rid].trace + reqs_[ctx.rid].body));
                ctx.sent_at = now_;
            }
    }

    void new_request(int owner, context &ctx)
    {
        sim_socket &s = sockets_[owner];
        int rid = (int)reqs_.size();
        logical q;
        q.owner = owner;
        q.client = s.client;
        q.trace = (ctx.hop ? be32(ctx.hop) : std::string()) + be32(0x80000000u | next_request_id_++);
        q.body = std::string(chance(5) ? "W" : "B") + std::to_string(rid) + ":" +
                 pad(chance(8) ? 100 + roll(40) : roll(40));
        reqs_.push_back(q);
        ctx.rid = rid;
        ctx.sent_at = now_;
        write(s.conn, frame(q.trace + q.body));
    }

    void tick(int owner)
    {
        sim_socket &s = sockets_[owner];
        if (s.conn == 0) {
            if (step_ >= s.reconnect_at || settling_)
                connect(owner);
            return;
        }
        for (context &ctx : s.contexts) {
            if (ctx.rid >= 0 && now_ - ctx.sent_at >= resend_ms) {
                write(s.conn, frame(reqs_[ctx.rid].trace + reqs_[ctx.rid].body));
                ctx.sent_at = now_;
            } else if (ctx.rid < 0 && !settling_ && !s.subscriber && chance(3)) {
                new_request(owner, ctx);
            }
        }
    }

    // ---- The flooder.

    void flood_connect()
    {
        bool subs = chance(5);
        uint32_t listener = any_listener(subs);
        if (listener == 0)
            return;
        uint32_t id = accept(listener, flooder, -1);
        if (id == 0 || failed_)
            return;
        const std::string &greeting = subs ? sub_greeting : req_greeting;
        switch (roll(20)) {
        case 0:
            write(id, subs ? req_greeting : sub_greeting);  // the other side's greeting
            break;
        case 1:
        case 2:
            write(id, greeting.substr(0, 1 + roll(7)));
            conns_.at(id).stuck = true;
            break;
        default:
            write(id, greeting);
            if (!subs && chance(2)) {
                // One byte of a frame's length: the connection is never idle.
                std::string f = frame(be32(0x80000000u | next_request_id_++) + "F-1:");
                write(id, f.substr(0, 1));
                conns_.at(id).rest = f.substr(1);
            }
        }
        if (chance(2))
            deliver_all(id);
    }

    // A request of the flooder for connection id: new, a resend, a twin backtrace, or a frame no client may send.
    std::string flood_frame(uint32_t id)
    {
        mconn &c = conns_.at(id);
        int pick = (int)roll(100);
        if (pick < 20 && !flood_rids_.empty()) {
            // A resend: on this connection, or after the others it went on closed (so at most one request
            // of its client ever matches it); rarely on a second live connection (then never again elsewhere).
            int rid = flood_rids_[flood_rids_.size() - 1 - roll(std::min<size_t>(flood_rids_.size(), 40))];
            logical &q = reqs_[rid];
            bool here = std::find(q.on.begin(), q.on.end(), c.serial) != q.on.end();
            bool others_open = false;
            for (uint64_t s : q.on)
                if (s != c.serial && open_serials_.count(s))
                    others_open = true;
            bool ok = q.forked ? here : !others_open;
            if (!ok && !q.forked && chance(10))
                ok = q.forked = true;
            if (ok) {
                if (!here)
                    q.on.push_back(c.serial);
                return q.trace + q.body;
            }
        }
        if (pick < 30) {
            switch (roll(5)) {
            case 0:
                return hops(roll(4));  // no request id
            case 1:
                return hops(7) + be32(0x80000001u) + "F-1:";  // the id past the words a request may carry
            case 2:
                return std::string(roll(4), 'z');
            case 3:
                return std::string(lim_.max_msgsz + 1 + roll(50), 'z');  // above the limit: closes
            default:
                break;
            }
        }
        int rid = (int)reqs_.size();
        logical q;
        q.owner = -1;
        q.client = flooder;
        if (pick < 38 && !flood_rids_.empty())
            q.trace = reqs_[flood_rids_[roll(flood_rids_.size())]].trace;  // same backtrace, other bytes
        else
            q.trace = hops(roll(7)) + be32(0x80000000u | next_request_id_++);
        q.body = std::string(chance(6) ? "W" : "F") + std::to_string(rid) + ":" +
                 pad(chance(6) ? 100 + roll(60) : roll(20));
        if (q.trace.size() + q.body.size() > (size_t)lim_.max_msgsz)
            q.body.resize(lim_.max_msgsz - q.trace.size());
        q.on.push_back(c.serial);
        reqs_.push_back(q);
        flood_rids_.push_back(rid);
        return q.trace + q.body;
    }

    void flood_act()
    {
        int what = (int)roll(10);
        uint32_t id = any_flood_conn(what == 5 || what == 6 || what > 7 ? 2 : 0);
        if (id == 0)
            return;
        switch (what) {
        case 0:
        case 1:
        case 2:
        case 3: {
            // A pipeline past every bound, often delivered at once.
            mconn &c = conns_.at(id);
            if (c.stuck)
                return;
            if (!c.rest.empty()) {
                write(id, c.rest);
                c.rest.clear();
            }
            for (uint64_t k = 1 + roll(8); k > 0; k--)
                write(id, frame(flood_frame(id)));
            if (chance(2))
                deliver_all(id);
            return;
        }
        case 4: {
            // Half a frame, kept back.
            mconn &c = conns_.at(id);
            if (c.stuck || !c.rest.empty())
                return;
            std::string f = frame(flood_frame(id));
            size_t cut = 1 + roll(f.size() - 1);
            write(id, f.substr(0, cut));
            c.rest = f.substr(cut);
            deliver_all(id);
            return;
        }
        case 5:
        case 6:
            client_closed(id);
            return;
        case 7:
            deliver_all(id);
            return;
        default:
            if (chance(3) && conns_.at(id).undrained)
                drained(id);  // the flooder reads once in a while
            return;
        }
    }

    // ---- The workers: a pool of three, taking what was handed over in order.

    void work()
    {
        while (busy_.size() < 3 && !queue_.empty()) {
            job j = queue_.front();
            queue_.pop_front();
            j.due = step_ + 1 + roll(25);
            busy_.push_back(j);
        }
        for (size_t i = 0; i < parked_.size(); i++)
            if (parked_[i].abandoned) {
                job j = parked_[i];
                parked_.erase(parked_.begin() + (long)i);
                answer(j.route, "");  // the owner dropped the wait of a departed connection
                return;
            }
        std::vector<size_t> due;
        for (size_t i = 0; i < busy_.size(); i++)
            if (busy_[i].due <= step_ || settling_)
                due.push_back(i);
        if (due.empty())
            return;
        size_t i = due[roll(due.size())];
        job j = busy_[i];
        busy_.erase(busy_.begin() + (long)i);
        finish(j);
    }

    void finish(const job &j)
    {
        const mrequest *q = requests_.count(j.route) ? &requests_.at(j.route) : nullptr;
        if (!q) {
            fail("test error: the workers hold a request the model does not");
            return;
        }
        std::string tag = std::to_string(j.rid) + ":";
        bool flood = q->client == flooder;
        if (!q->body.empty() && q->body[0] == 'W') {
            switch (park(j.route)) {
            case park_result::parked:
                parked_.push_back(j);
                break;
            case park_result::full:
                answer(j.route, "f" + tag + "too many waits");
                break;
            case park_result::orphaned:
                answer(j.route, "");  // nobody waits for it: dropped
                break;
            case park_result::unknown:
                fail("park() does not know a request at the workers");
                break;
            }
            return;
        }
        if (flood && chance(5))
            answer(j.route, "");
        else
            answer(j.route, "a" + tag + pad(flood && chance(3) ? 100 + roll(60) : roll(30)));
    }

    void snapshot()
    {
        std::vector<job> all;
        all.swap(parked_);
        std::shuffle(all.begin(), all.end(), rng_);
        for (const job &j : all) {
            if (failed_)
                return;
            answer(j.route, j.abandoned ? std::string() : "s" + std::to_string(j.rid) + ":" + pad(roll(20)));
        }
    }

    // An answer or a park for no request at the workers: forged, or for one answered already.
    void forged()
    {
        route_t r;
        if (!answered_routes_.empty() && chance(2)) {
            r = answered_routes_[roll(answered_routes_.size())];
            if (requests_.count(r))
                return;  // its route holds a new request now
        } else {
            r = {(uint32_t)roll(64), hops(roll(3)) + be32(0xc0000000u | (uint32_t)roll(1u << 30))};
        }
        if (chance(3))
            park(r);
        else
            answer(r, chance(2) ? "forged" : "");
    }

    // ---- Steps.

    void deliver_all(uint32_t id)
    {
        mconn &c = conns_.at(id);
        if (c.in.size() > c.delivered)
            deliver(id, c.in.size() - c.delivered);
    }

    void deliver_some()
    {
        scratch_.clear();
        for (const auto &[id, c] : conns_)
            if (c.in.size() > c.delivered)
                scratch_.push_back(id);
        if (scratch_.empty())
            return;
        uint32_t id = scratch_[roll(scratch_.size())];
        size_t left = conns_.at(id).in.size() - conns_.at(id).delivered;
        deliver(id, chance(3) ? left : 1 + roll(std::min<size_t>(left, 40)));
    }

    void drain_some()
    {
        scratch_.clear();
        for (const auto &[id, c] : conns_)
            if (c.undrained && (c.owner >= 0 || chance(8)))
                scratch_.push_back(id);
        if (!scratch_.empty())
            drained(scratch_[roll(scratch_.size())]);
    }

    void rare()
    {
        switch (roll(8)) {
        case 0:
            if (chance(20) && listeners_.size() == 3) {
                std::vector<uint32_t> ids;
                for (const auto &[id, s] : listeners_)
                    ids.push_back(id);
                uint32_t id = ids[roll(ids.size())];
                reopen_.push_back({step_ + 20 + roll(400), listeners_.at(id)});
                close_listener(id);
            }
            return;
        case 1:
        case 2: {
            // A network break under a behaving client, or the front end ending a connection.
            if (conns_.empty())
                return;
            auto it = conns_.begin();
            std::advance(it, (long)roll(conns_.size()));
            uint32_t id = it->first;
            if (chance(2))
                end(id);
            else
                client_closed(id);
            return;
        }
        default:
            forged();
            return;
        }
    }

    void reopen_listeners()
    {
        for (size_t i = 0; i < reopen_.size(); i++)
            if (reopen_[i].first <= step_ || settling_) {
                bool subs = reopen_[i].second;
                reopen_.erase(reopen_.begin() + (long)i);
                open_listener(next_listener_++, subs);
                return;
            }
    }

    void step()
    {
        step_++;
        t_->steps++;
        reopen_listeners();
        if (flooding_) {
            flood_connect();
            if (!failed_ && chance(2))
                flood_act();
        }
        if (failed_)
            return;
        int pick = (int)roll(64);
        if (pick < 22)
            deliver_some();
        else if (pick < 32)
            tick((int)roll(sockets_.size()));
        else if (pick < 44)
            work();
        else if (pick < 52)
            drain_some();
        else if (pick < 57)
            advance(chance(400) ? 62000 : 2 * roll(1500));  // now and then a minute without a word
        else if (pick < 59)
            snapshot();
        else if (pick < 61)
            publish();
        else
            rare();
        check_state();
    }

    // The end of a run: the flood stops, time passes, the workers answer, the clients resend and
    // reconnect; every request of a behaving client must get its one answer in a bounded number of steps.
    void settle()
    {
        flooding_ = false;
        settling_ = true;
        while (!failed_)
            if (uint32_t id = any_flood_conn(2))
                client_closed(id);
            else
                break;
        const int quick = 16, slow = 150;
        for (int d = 0; d < slow && !failed_; d++) {
            step_++;
            t_->steps++;
            advance(1000);
            while (!reopen_.empty() && !failed_)
                reopen_listeners();
            for (size_t s = 0; s < sockets_.size() && !failed_; s++)
                tick((int)s);
            for (int round = 0; round < 50 && !failed_; round++) {
                std::vector<uint32_t> ids;
                for (const auto &[id, c] : conns_)
                    ids.push_back(id);
                for (uint32_t id : ids)
                    if (!failed_ && conns_.count(id))
                        deliver_all(id);
                for (int n = 0; n < 1000 && !failed_ && (!queue_.empty() || !busy_.empty()); n++)
                    work();
                snapshot();
                bool wrote = false;
                for (uint32_t id : ids)
                    if (!failed_ && conns_.count(id) && conns_.at(id).undrained) {
                        drained(id);
                        wrote = true;
                    }
                if (!wrote)
                    break;
            }
            check_state();
            bool quiet = true;
            std::string waiting;
            for (const sim_socket &s : sockets_)
                for (const context &ctx : s.contexts)
                    if (ctx.rid >= 0) {
                        quiet = false;
                        if (d >= quick && !reqs_[ctx.rid].forgotten)
                            waiting += " " + std::to_string(ctx.rid);
                    }
            if (!waiting.empty()) {
                fail("requests of behaving clients got no answer within " + std::to_string(quick) +
                     " steps once the flood stopped:" + waiting);
                return;
            }
            if (quiet) {
                t_->settle_most = std::max<uint64_t>(t_->settle_most, (uint64_t)d + 1);
                check_exactly_once();
                return;
            }
        }
        fail("requests of behaving clients got no answer within " + std::to_string(slow) + " steps");
    }

    void check_exactly_once()
    {
        for (size_t rid = 0; rid < reqs_.size() && !failed_; rid++) {
            const logical &q = reqs_[rid];
            if (q.owner < 0)
                continue;
            if (q.received == 0)
                fail("a request of " + q.client + " was never answered");
            if (q.executed > 1 && !q.forgotten)
                fail("a request of " + q.client + " ran " + std::to_string(q.executed) + " times");
            t_->reruns += q.executed > 1;
        }
    }

    std::mt19937_64 rng_;
    core core_;
    limits lim_;
    tally *t_;
    uint64_t master_seed_;
    int index_;
    bool failed_ = false;
    bool flooding_ = false, settling_ = false;
    uint64_t step_ = 0, now_ = 0;
    uint64_t handed_ = 0, accepted_ = 0, refused_ = 0;  // of this run

    // The model.
    std::map<uint32_t, bool> listeners_;  // open, and whether of subscribers
    std::map<uint32_t, mconn> conns_;
    std::set<uint64_t> open_serials_;
    std::map<route_t, mrequest> requests_;
    std::deque<mkept> kept_[client_count];
    size_t kept_bytes_ = 0;
    uint64_t kept_seq_ = 0;
    uint32_t next_listener_ = 1;
    uint64_t next_serial_ = 1, next_pub_ = 1;
    uint32_t next_request_id_ = 1;

    // The core's actions of the event being matched.
    std::deque<action> acts_;
    size_t at_ = 0;
    bool pumps_ = false;

    // The clients and the workers.
    std::vector<sim_socket> sockets_;
    std::vector<logical> reqs_;
    std::vector<int> flood_rids_;
    std::deque<job> queue_;
    std::vector<job> busy_, parked_;
    std::vector<route_t> answered_routes_;
    std::vector<uint32_t> scratch_;
    std::string letters_;
    std::vector<std::pair<uint64_t, bool>> reopen_;
};

TEST(FrontCoreRandom, EveryPromiseHoldsWhileOneClientFloods)
{
    uint64_t seed = std::random_device{}();
    if (const char *fixed = getenv("FRONT_CORE_SEED"))
        seed = strtoull(fixed, nullptr, 10);
    tally t;
    const int runs = 40;
    const uint64_t steps = 10000;
    for (int i = 0; i < runs; i++) {
        Scenario r(seed, i, &t);
        r.play(steps);
        if (r.failed())
            break;
    }
    if (::testing::Test::HasFailure())
        return;
    printf("%llu steps in %llu runs: %llu handed over (%llu after waiting), %llu answers sent, %llu read by "
           "behaving clients; %llu taken over, %llu kept (%llu without bytes, %llu times bytes taken for a client keeping less), "
           "%llu kept answers sent; "
           "%llu own resends, %llu dropped beyond what may wait; %llu refused (%llu behaving, %llu behaving "
           "newcomers on a full listener where they held none), closed for newcomers by rule 1/2/3: "
           "%llu/%llu/%llu; parks %llu/%llu/%llu/%llu; %llu behaving requests the bounds let run again, %llu of "
           "them did; every run settled within %llu steps once the flood stopped\n",
           (unsigned long long)t.steps, (unsigned long long)t.runs, (unsigned long long)t.handed,
           (unsigned long long)t.pumped, (unsigned long long)t.answers_sent, (unsigned long long)t.behaving_answers,
           (unsigned long long)t.takeovers, (unsigned long long)t.kept, (unsigned long long)t.kept_without_bytes,
           (unsigned long long)t.kept_bytes_taken, (unsigned long long)t.kept_sent, (unsigned long long)t.own_resends, (unsigned long long)t.waiting_drops,
           (unsigned long long)t.refused, (unsigned long long)t.behaving_refused, (unsigned long long)t.strict,
           (unsigned long long)t.rule_closes[1], (unsigned long long)t.rule_closes[2],
           (unsigned long long)t.rule_closes[3], (unsigned long long)t.parks[0], (unsigned long long)t.parks[1],
           (unsigned long long)t.parks[2], (unsigned long long)t.parks[3], (unsigned long long)t.forgotten,
           (unsigned long long)t.reruns, (unsigned long long)t.settle_most);
    // Every path the promises speak of was taken.
    EXPECT_GT(t.pumped, 0u);
    EXPECT_GT(t.takeovers, 0u);
    EXPECT_GT(t.kept_sent, 0u);
    EXPECT_GT(t.kept_without_bytes, 0u);
    EXPECT_GT(t.kept_bytes_taken, 0u);
    EXPECT_GT(t.own_resends, 0u);
    EXPECT_GT(t.waiting_drops, 0u);
    EXPECT_GT(t.refused, 0u);
    EXPECT_GT(t.strict, 0u);
    EXPECT_GT(t.rule_closes[1], 0u);
    EXPECT_GT(t.rule_closes[3], 0u);
    EXPECT_GT(t.parks[(int)park_result::parked], 0u);
    EXPECT_GT(t.parks[(int)park_result::full], 0u);
    EXPECT_GT(t.parks[(int)park_result::orphaned], 0u);
    EXPECT_GT(t.publish_missed, 0u);
}

} // namespace
