// The decisions of the front end (front_core.h says what they promise).
//
// Every request handed to the workers has a record under its route (the
// connection id it was handed over with, and its backtrace) until its
// answer comes: who its client is, which connection holds it now (0 when
// its connection closed: an orphan), whether the workers parked it. A
// connection is a small record of what its client sent (the bytes of a
// greeting or frame not yet complete, the frames waiting for a place at the
// workers), what it holds (its requests' routes, the answers sent and not
// yet written) and the requests it answered lately. A client's record
// counts its places at the workers over all its connections, keeps its
// orphans and the answers that came for them, and lists its connections
// whose next frame waits for one of its places. Each listener counts its
// connections that take room by client, which is what a newcomer is
// weighed against.

#include "front_core.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace request_front {

const char own_greeting[8] = {0, 'S', 'P', 0, 0, 49, 0, 0};
const char client_greeting[8] = {0, 'S', 'P', 0, 0, 48, 0, 0};
const char publisher_greeting[8] = {0, 'S', 'P', 0, 0, 32, 0, 0};
const char subscriber_greeting[8] = {0, 'S', 'P', 0, 0, 33, 0, 0};

namespace {

const size_t frame_prefix = 8;       // the 64-bit length of a frame
const size_t word = 4;               // a backtrace word
const size_t spare_room = 65536;     // a buffer keeps at most this much room beyond what it holds

void put_be32(std::string *out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back((char)((v >> shift) & 0xff));
}

void put_be64(std::string *out, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out->push_back((char)((v >> shift) & 0xff));
}

uint64_t get_be(const char *p, size_t bytes)
{
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; i++)
        v = (v << 8) | (unsigned char)p[i];
    return v;
}

bool ends_request_id(unsigned char first_byte)
{
    return (first_byte & 0x80) != 0;
}

// What tells one request from another: a resend repeats its backtrace and its bytes.
struct signature {
    std::string trace;  // the backtrace, request id last
    size_t size = 0;    // of the body
    size_t hash = 0;    // of the body
    bool operator==(const signature &o) const { return size == o.size && hash == o.hash && trace == o.trace; }
};

signature sign(std::string_view trace, std::string_view body)
{
    signature s;
    s.trace.assign(trace);
    s.size = body.size();
    s.hash = std::hash<std::string_view>{}(body);
    return s;
}

// Where a request's answer comes back: the connection id it was handed over with, and its backtrace.
using route = std::pair<uint32_t, std::string>;

struct request_record {
    std::string client;
    signature sig;
    uint32_t holder = 0;   // the open connection its answer goes to; 0: none (an orphan)
    size_t bytes = 0;      // its backtrace and body
    bool parked = false;
};

struct waiting_frame {
    signature sig;
    std::string body;
};

struct answered_request {
    signature sig;
    uint64_t at;  // when its answer came
};

struct unwritten_answer {
    signature sig;
    std::shared_ptr<const std::string> data;  // the frame sent
};

struct connection {
    uint32_t listener;
    listener_kind kind;
    std::string client;
    uint64_t seq;                          // order of acceptance
    bool greeted = false;                  // the client's greeting has come
    bool counted = true;                   // takes room: holds no parked request
    std::string in;                        // a greeting or frame not yet complete
    std::vector<route> held;               // its requests at the workers or parked
    size_t at_workers = 0;                 // of those, not parked
    size_t at_workers_bytes = 0;
    size_t parked = 0;
    std::deque<waiting_frame> waiting;     // frames waiting for a place, in order
    size_t waiting_bytes = 0;
    std::deque<unwritten_answer> unwritten;  // answers sent and not all written
    size_t unwritten_bytes = 0;            // everything sent and not written (greeting, answers, messages)
    bool blocked = false;                  // in its client's list: its next frame waits for the client's room
    std::deque<answered_request> answered; // oldest first
    uint64_t idle_since = 0;               // accepted, or its last answer came

    size_t active() const { return at_workers + unwritten.size(); }
    bool sending() const { return unwritten_bytes != 0; }
    // Greeted, and nothing at the workers, waiting, half received or being
    // written. One accepted and not yet heard from is not idle: what its
    // client sent may still be unread.
    bool idle() const { return greeted && held.empty() && waiting.empty() && in.empty() && !sending(); }
};

struct orphan_answer {
    uint64_t seq;
    signature sig;
    std::shared_ptr<const std::string> data;  // null: too large to keep
};

struct client_record {
    size_t connections = 0;               // open, on any listener
    size_t active = 0;                    // requests at the workers or answered and not written
    size_t parked = 0;
    std::vector<route> orphans;           // its requests that no connection holds
    std::deque<orphan_answer> answers;    // answers that came for them, oldest first
    size_t kept_bytes = 0;                // of those answers' bytes still kept
    std::deque<uint32_t> blocked;         // connections waiting for one of its places
};

struct listener_load {
    listener_kind kind = listener_kind::requests;
    size_t counted = 0;                            // connections that take room
    std::map<std::string, std::set<uint32_t>> by_client;  // those, by client; none empty
};

struct kept_answer {
    uint64_t seq;
    uint64_t at;
    std::string client;
};

void release_spare(std::string *buffer)
{
    if (buffer->capacity() > spare_room && buffer->size() <= spare_room)
        std::string(*buffer).swap(*buffer);
}

// How far a connection is from idle, for the choice of one to close: the
// lower gives way first.
int reluctance(const connection &cn)
{
    if (cn.kind == listener_kind::subscribers)
        return cn.sending() ? 1 : 0;
    if (cn.idle())
        return 0;
    if (cn.held.empty() && !cn.sending())
        return 1;  // not yet heard from, half received or waiting
    if (cn.held.empty())
        return 2;  // an answer being written
    return 3;      // requests at the workers: they become orphans
}

} // namespace

struct core::state {
    limits lim;
    uint64_t now = 0;
    std::unordered_map<uint32_t, connection> connections;
    std::map<uint32_t, listener_load> listeners;
    std::map<route, request_record> requests;
    std::unordered_map<uint32_t, size_t> routes_in_use;  // request records by connection id
    std::unordered_map<std::string, client_record> clients;
    std::deque<kept_answer> kept;                          // orphans' answers, oldest first
    size_t kept_bytes = 0;
    size_t counted = 0;                                    // connections that take room, of all listeners
    size_t total_parked = 0;
    uint32_t last_id = 0;
    uint64_t next_seq = 1;
    std::deque<action> actions;
    counts c;

    void emit(action a) { actions.push_back(std::move(a)); }

    void note(const char *text)
    {
        action a{action::note, 0};
        a.bytes = text;
        emit(std::move(a));
    }

    uint32_t new_id()
    {
        do {
            last_id = (last_id + 1) & 0x7fffffff;
        } while (last_id == 0 || connections.count(last_id) != 0 || routes_in_use.count(last_id) != 0);
        return last_id;
    }

    void send(uint32_t id, connection &cn, std::shared_ptr<const std::string> data, bool answer)
    {
        action a{action::send, id};
        cn.unwritten_bytes += data->size();
        a.data = std::move(data);
        a.answer = answer;
        emit(std::move(a));
    }

    // ---- Room.

    listener_load &listener(uint32_t id)
    {
        return listeners[id];  // one that accept() names first is a request listener
    }

    size_t share(uint32_t id) const
    {
        (void)id;
        size_t each = lim.connection_budget / std::max<size_t>(listeners.size(), 1);
        return std::clamp(each, std::min(lim.listener_least, lim.listener_most), lim.listener_most);
    }

    bool has_room(uint32_t id)
    {
        return listener(id).counted < share(id) && counted < lim.connection_budget;
    }

    size_t held(const listener_load &l, const std::string &client) const
    {
        auto it = l.by_client.find(client);
        return it != l.by_client.end() ? it->second.size() : 0;
    }

    void count_in(uint32_t id, connection &cn)
    {
        listener_load &l = listener(cn.listener);
        l.counted++;
        l.by_client[cn.client].insert(id);
        counted++;
        cn.counted = true;
    }

    void count_out(uint32_t id, connection &cn)
    {
        if (!cn.counted)
            return;
        listener_load &l = listener(cn.listener);
        l.counted--;
        auto mine = l.by_client.find(cn.client);
        if (mine != l.by_client.end()) {
            mine->second.erase(id);
            if (mine->second.empty())
                l.by_client.erase(mine);
        }
        counted--;
        cn.counted = false;
    }

    // The connection of client on the listener that gives way first, or 0;
    // only_idle: only an idle one.
    uint32_t first_to_go(const listener_load &l, const std::string &client, bool only_idle) const
    {
        auto ids = l.by_client.find(client);
        if (ids == l.by_client.end())
            return 0;
        uint32_t best = 0;
        int best_reluctance = 0;
        const connection *best_cn = nullptr;
        for (uint32_t id : ids->second) {
            const connection &cn = connections.at(id);
            int r = reluctance(cn);
            if (only_idle && !cn.idle())
                continue;
            bool better;
            if (best == 0 || r != best_reluctance)
                better = best == 0 || r < best_reluctance;
            else if (cn.kind == listener_kind::subscribers)
                better = cn.seq > best_cn->seq;  // the newest subscriber first
            else
                better = cn.idle_since < best_cn->idle_since ||
                         (cn.idle_since == best_cn->idle_since && id < best);
            if (better) {
                best = id;
                best_reluctance = r;
                best_cn = &cn;
            }
        }
        return best;
    }

    // A connection of the client that holds the most of the listener, when
    // that client holds more than the newcomer's client will (its own count
    // there and one); 0 otherwise.
    uint32_t of_the_largest(const listener_load &l, const std::string &newcomer) const
    {
        size_t will_hold = held(l, newcomer) + 1;
        const std::string *largest = nullptr;
        size_t most = 0;
        for (const auto &[client, ids] : l.by_client)
            if (client != newcomer && ids.size() > most) {
                largest = &client;
                most = ids.size();
            }
        if (largest == nullptr || most <= will_hold)
            return 0;
        return first_to_go(l, *largest, false);
    }

    // Closes a connection to make room for a newcomer; false when none gives way.
    bool make_room(uint32_t id, const std::string &newcomer)
    {
        listener_load &l = listener(id);
        if (uint32_t other = of_the_largest(l, newcomer)) {
            note("Closing a connection of the client that holds the most for a new one");
            close_connection(other, false);
            return true;
        }
        if (l.counted < share(id)) {
            // The room of all listeners is used up: one above its share gives way.
            std::vector<std::pair<size_t, uint32_t>> over;
            for (const auto &[other_id, other] : listeners)
                if (other_id != id && other.counted > share(other_id))
                    over.push_back({other.counted - share(other_id), other_id});
            std::sort(over.rbegin(), over.rend());
            for (const auto &[excess, other_id] : over)
                if (uint32_t other = of_the_largest(listeners.at(other_id), newcomer)) {
                    note("Closing a connection of a listener above its share for a new one");
                    close_connection(other, false);
                    return true;
                }
        }
        if (l.kind == listener_kind::subscribers)
            return false;  // a newer subscriber never takes an older one's place
        if (uint32_t own = first_to_go(l, newcomer, true)) {
            note("A client that holds the most replaces its own idle connection");
            close_connection(own, false);
            return true;
        }
        return false;
    }

    // ---- Clients.

    client_record &client(const std::string &name) { return clients[name]; }

    void forget_if_done(const std::string &name)
    {
        auto it = clients.find(name);
        if (it == clients.end())
            return;
        const client_record &cr = it->second;
        if (cr.connections == 0 && cr.active == 0 && cr.parked == 0 && cr.orphans.empty() && cr.answers.empty())
            clients.erase(it);
    }

    // Keeps the answer of a request whose connection closed, for its resend
    // on another. When all kept would pass the bound, bytes go from more to
    // less: the client keeping the most loses its oldest first, while it
    // keeps more than this one will with the new bytes; past that, the new
    // bytes are not kept. So a client that floods with closes never costs
    // one that keeps less its answers.
    void keep_answer(const std::string &name, client_record &cr, signature sig,
                     std::shared_ptr<const std::string> data)
    {
        orphan_answer oa{next_seq++, std::move(sig), nullptr};
        if (data && make_kept_room(cr, data->size())) {
            kept_bytes += data->size();
            cr.kept_bytes += data->size();
            oa.data = std::move(data);
        }
        cr.answers.push_back(std::move(oa));
        kept.push_back({cr.answers.back().seq, now, name});
        while (cr.answers.size() > lim.remembered)
            drop_oldest_answer(cr);
    }

    // Whether size more bytes of cr's fit among those kept, after taking
    // the bytes of clients that keep more.
    bool make_kept_room(const client_record &cr, size_t size)
    {
        while (kept_bytes + size > lim.orphan_answer_bytes) {
            client_record *most = nullptr;
            orphan_answer *oldest = nullptr;
            for (auto &[name, other] : clients) {
                if (&other == &cr || other.kept_bytes <= cr.kept_bytes + size)
                    continue;
                orphan_answer *first = oldest_kept(other);
                if (most == nullptr || other.kept_bytes > most->kept_bytes ||
                    (other.kept_bytes == most->kept_bytes && first->seq < oldest->seq)) {
                    most = &other;
                    oldest = first;
                }
            }
            if (most == nullptr)
                return false;
            note("Bytes of a kept answer are dropped for the answer of a client that keeps fewer");
            drop_answer_bytes(*most, *oldest);
        }
        return true;
    }

    // The oldest of a client's answers whose bytes are kept; it keeps some.
    static orphan_answer *oldest_kept(client_record &cr)
    {
        for (orphan_answer &oa : cr.answers)
            if (oa.data)
                return &oa;
        return nullptr;
    }

    void drop_answer_bytes(client_record &cr, orphan_answer &oa)
    {
        kept_bytes -= oa.data->size();
        cr.kept_bytes -= oa.data->size();
        oa.data.reset();
    }

    void drop_oldest_answer(client_record &cr)
    {
        if (cr.answers.front().data)
            drop_answer_bytes(cr, cr.answers.front());
        cr.answers.pop_front();
    }

    // Forgets the orphans' answers older than the resend window.
    void forget_old_answers()
    {
        while (!kept.empty() && now - kept.front().at >= lim.resend_window_ms) {
            kept_answer k = std::move(kept.front());
            kept.pop_front();
            auto it = clients.find(k.client);
            if (it == clients.end())
                continue;
            while (!it->second.answers.empty() && it->second.answers.front().seq <= k.seq)
                drop_oldest_answer(it->second);
            forget_if_done(k.client);
        }
    }

    // ---- Requests.

    void hand_over(uint32_t id, connection &cn, signature sig, std::string body)
    {
        action a{action::hand_over, id};
        a.header.reserve(word + sig.trace.size());
        put_be32(&a.header, id);
        a.header += sig.trace;
        a.bytes = std::move(body);
        size_t bytes = sig.trace.size() + a.bytes.size();
        c.messages_received++;
        c.bytes_received += bytes;
        route key{id, sig.trace};
        request_record &r = requests[key];
        r.client = cn.client;
        r.sig = std::move(sig);
        r.holder = id;
        r.bytes = bytes;
        routes_in_use[id]++;
        cn.held.push_back(std::move(key));
        cn.at_workers++;
        cn.at_workers_bytes += bytes;
        client(cn.client).active++;
        emit(std::move(a));
    }

    bool connection_may_take(const connection &cn, size_t bytes) const
    {
        return cn.active() < lim.in_flight && (cn.at_workers == 0 || cn.at_workers_bytes + bytes <= lim.held_bytes);
    }

    bool client_may_take(const connection &cn) { return client(cn.client).active < lim.client_in_flight; }

    // Whether a request of that backtrace is at the workers under the connection's route.
    bool route_taken(uint32_t id, const std::string &trace) const
    {
        return requests.count(route{id, trace}) != 0;
    }

    // Hands the connection's waiting frames over while they may go.
    void pump(uint32_t id, connection &cn)
    {
        while (!cn.waiting.empty()) {
            waiting_frame &w = cn.waiting.front();
            size_t bytes = w.sig.trace.size() + w.body.size();
            if (route_taken(id, w.sig.trace) || !connection_may_take(cn, bytes))
                return;
            if (!client_may_take(cn)) {
                if (!cn.blocked) {
                    client(cn.client).blocked.push_back(id);
                    cn.blocked = true;
                }
                return;
            }
            waiting_frame next = std::move(w);
            cn.waiting.pop_front();
            cn.waiting_bytes -= bytes;
            hand_over(id, cn, std::move(next.sig), std::move(next.body));
        }
    }

    // A place of the client is free: its connections waiting for one go, in turn.
    void pump_client(const std::string &name)
    {
        auto it = clients.find(name);
        if (it == clients.end())
            return;
        for (size_t n = it->second.blocked.size(); n > 0 && it->second.active < lim.client_in_flight; n--) {
            uint32_t id = it->second.blocked.front();
            it->second.blocked.pop_front();
            auto cn = connections.find(id);
            if (cn == connections.end() || !cn->second.blocked)
                continue;
            cn->second.blocked = false;
            pump(id, cn->second);
        }
    }

    // Whether the frame repeats a request the connection holds, waits for, or had answered lately.
    bool is_resend(connection &cn, const signature &sig)
    {
        while (!cn.answered.empty() && now - cn.answered.front().at >= lim.resend_window_ms)
            cn.answered.pop_front();
        for (const route &key : cn.held)
            if (requests.at(key).sig == sig)
                return true;
        for (const unwritten_answer &u : cn.unwritten)
            if (u.sig == sig)
                return true;
        for (const waiting_frame &w : cn.waiting)
            if (w.sig == sig)
                return true;
        for (const answered_request &a : cn.answered)
            if (a.sig == sig)
                return true;
        return false;
    }

    // A resend of a request whose connection closed: the connection takes
    // it over (its answer comes here) or gets its answer; false when the
    // frame is none.
    bool take_over(uint32_t id, connection &cn, const signature &sig)
    {
        client_record &cr = client(cn.client);
        for (auto it = cr.orphans.begin(); it != cr.orphans.end(); ++it) {
            request_record &r = requests.at(*it);
            if (!(r.sig == sig))
                continue;
            note("A resend of a request whose connection closed takes over its answer");
            r.holder = id;
            if (r.parked) {
                if (cn.parked++ == 0)
                    count_out(id, cn);
            } else {
                cn.at_workers++;
                cn.at_workers_bytes += r.bytes;
            }
            cn.held.push_back(*it);
            cr.orphans.erase(it);
            return true;
        }
        for (auto it = cr.answers.begin(); it != cr.answers.end(); ++it) {
            if (!(it->sig == sig))
                continue;
            if (!it->data) {
                note("A resend of a request answered after its connection closed is dropped: the answer was too large to keep");
                return true;
            }
            note("A resend of a request whose connection closed gets the answer that came for it");
            std::shared_ptr<const std::string> data = it->data;
            drop_answer_bytes(cr, *it);
            cr.answers.erase(it);
            cn.answered.push_back({sig, now});
            trim_answered(cn);
            cn.unwritten.push_back({sig, data});
            cr.active++;
            c.messages_sent++;
            c.bytes_sent += data->size() - frame_prefix;
            send(id, cn, std::move(data), true);
            return true;
        }
        return false;
    }

    void trim_answered(connection &cn)
    {
        while (cn.answered.size() > lim.remembered)
            cn.answered.pop_front();
    }

    // One complete frame of a request connection.
    void take_frame(uint32_t id, connection &cn, std::string_view frame)
    {
        size_t trace = 0;
        bool found = false;
        for (size_t hop = 0; hop < lim.max_hops && trace + word <= frame.size() && !found; hop++) {
            found = ends_request_id((unsigned char)frame[trace]);
            trace += word;
        }
        if (!found) {
            note("A request without a request id among the words it may carry is dropped");
            return;
        }
        signature sig = sign(frame.substr(0, trace), frame.substr(trace));
        if (is_resend(cn, sig)) {
            note("A repeat of a request of the connection (a resend) is dropped");
            return;
        }
        if (take_over(id, cn, sig))
            return;
        if (cn.waiting.empty() && !route_taken(id, sig.trace) && connection_may_take(cn, frame.size()) &&
            client_may_take(cn)) {
            hand_over(id, cn, std::move(sig), std::string(frame.substr(trace)));
            return;
        }
        if (cn.waiting.size() >= lim.waiting_frames ||
            (!cn.waiting.empty() && cn.waiting_bytes + frame.size() > lim.held_bytes)) {
            note("A request beyond what may wait is dropped");
            return;
        }
        cn.waiting_bytes += frame.size();
        cn.waiting.push_back({std::move(sig), std::string(frame.substr(trace))});
        pump(id, cn);  // registers it with its client when the client's places are what it waits for
    }

    // The longest frame a client may send.
    uint64_t longest_frame() const
    {
        uint64_t most = SIZE_MAX / 2;
        return lim.max_msgsz >= 0 ? std::min<uint64_t>((uint64_t)lim.max_msgsz, most) : most;
    }

    // Takes what the connection's bytes hold; false when it closed the connection.
    bool take_bytes(uint32_t id, connection &cn)
    {
        size_t pos = 0;
        if (!cn.greeted) {
            if (cn.in.size() < sizeof(client_greeting))
                return true;
            const char *expected = cn.kind == listener_kind::requests ? client_greeting : subscriber_greeting;
            if (memcmp(cn.in.data(), expected, sizeof(client_greeting)) != 0) {
                note("A client that does not speak the protocol is closed");
                close_connection(id, false);
                return false;
            }
            cn.greeted = true;
            pos = sizeof(client_greeting);
        }
        if (cn.kind == listener_kind::subscribers) {
            std::string().swap(cn.in);  // a subscriber has nothing more to say: what it sends is ignored
            return true;
        }
        while (cn.in.size() - pos >= frame_prefix) {
            uint64_t size = get_be(cn.in.data() + pos, frame_prefix);
            if (size > longest_frame()) {
                note("A message above the limit closes its client");
                close_connection(id, false);
                return false;
            }
            if (cn.in.size() - pos - frame_prefix < size)
                break;
            std::string_view frame(cn.in.data() + pos + frame_prefix, (size_t)size);
            pos += frame_prefix + (size_t)size;
            take_frame(id, cn, frame);
        }
        cn.in.erase(0, pos);
        release_spare(&cn.in);
        return true;
    }

    // ---- Closing.

    void close_connection(uint32_t id, bool by_client)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        connection &cn = it->second;
        std::string name = cn.client;
        client_record &cr = client(name);
        action a{action::close, id};
        a.departed = !cn.held.empty();
        a.by_client = by_client;
        for (route &key : cn.held) {
            requests.at(key).holder = 0;
            cr.orphans.push_back(std::move(key));
        }
        for (unwritten_answer &u : cn.unwritten) {
            cr.active--;
            keep_answer(name, cr, std::move(u.sig), std::move(u.data));
        }
        count_out(id, cn);
        cr.connections--;
        connections.erase(it);
        (by_client ? c.broken : c.dropped)++;
        emit(std::move(a));
        pump_client(name);
        forget_if_done(name);
    }

    // Finds the route in an answer's routing header, completing its
    // backtrace from the body where the messaging library left a part of it
    // there; false when the header holds none.
    bool route_of(std::string_view header, std::string_view *body, route *key) const
    {
        if (header.size() < word)
            return false;
        key->first = (uint32_t)get_be(header.data(), word);
        key->second.assign(header.substr(word));
        std::string &trace = key->second;
        auto complete = [&trace] { return trace.size() >= word && ends_request_id((unsigned char)trace[trace.size() - word]); };
        while (!complete() && trace.size() < lim.max_hops * word && body->size() >= word) {
            trace.append(body->substr(0, word));
            body->remove_prefix(word);
        }
        return true;
    }

    // The request of that route no longer waits for its answer: what it
    // held of its client and its connection is given back.
    request_record forget_request(std::map<route, request_record>::iterator it)
    {
        request_record r = std::move(it->second);
        uint32_t route_id = it->first.first;
        route key = it->first;
        requests.erase(it);
        if (--routes_in_use[route_id] == 0)
            routes_in_use.erase(route_id);
        client_record &cr = client(r.client);
        if (r.parked) {
            cr.parked--;
            total_parked--;
        } else {
            cr.active--;
        }
        if (r.holder != 0) {
            connection &cn = connections.at(r.holder);
            cn.held.erase(std::find(cn.held.begin(), cn.held.end(), key));
            if (r.parked) {
                if (--cn.parked == 0)
                    count_in(r.holder, cn);
            } else {
                cn.at_workers--;
                cn.at_workers_bytes -= r.bytes;
            }
        } else {
            cr.orphans.erase(std::find(cr.orphans.begin(), cr.orphans.end(), key));
        }
        return r;
    }
};

core::core(const limits &l) : s_(new state)
{
    s_->lim = l;
    s_->lim.connection_budget = std::max<size_t>(l.connection_budget, 1);
    s_->lim.listener_most = std::max<size_t>(l.listener_most, 1);
    s_->lim.max_hops = std::max<size_t>(l.max_hops, 1);
    s_->lim.in_flight = std::max<size_t>(l.in_flight, 1);
    s_->lim.client_in_flight = std::max<size_t>(l.client_in_flight, 1);
}

core::~core() = default;

void core::advance(uint64_t now_ms)
{
    s_->now = std::max(s_->now, now_ms);
    s_->forget_old_answers();
}

void core::open_listener(uint32_t listener, listener_kind kind)
{
    s_->listener(listener).kind = kind;
}

void core::close_listener(uint32_t listener)
{
    std::vector<uint32_t> ids;
    for (const auto &[id, cn] : s_->connections)
        if (cn.listener == listener)
            ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids)
        s_->close_connection(id, false);
    s_->listeners.erase(listener);
}

uint32_t core::accept(uint32_t listener, const std::string &client)
{
    if (!s_->has_room(listener) && !s_->make_room(listener, client)) {
        s_->note("No client that holds more gives way: a new connection is refused");
        s_->c.refused++;
        return 0;
    }
    listener_load &l = s_->listener(listener);
    uint32_t id = s_->new_id();
    connection &cn = s_->connections[id];
    cn.listener = listener;
    cn.kind = l.kind;
    cn.client = client;
    cn.seq = s_->next_seq++;
    cn.idle_since = s_->now;
    s_->count_in(id, cn);
    s_->client(client).connections++;
    s_->c.accepted++;
    const char *greeting = l.kind == listener_kind::requests ? own_greeting : publisher_greeting;
    s_->send(id, cn, std::make_shared<const std::string>(greeting, sizeof(own_greeting)), false);
    return id;
}

void core::received(uint32_t id, const char *data, size_t size)
{
    auto it = s_->connections.find(id);
    if (it == s_->connections.end() || size == 0)
        return;
    if (it->second.kind == listener_kind::subscribers && it->second.greeted)
        return;  // a subscriber has nothing more to say
    it->second.in.append(data, size);
    s_->take_bytes(id, it->second);
}

void core::client_closed(uint32_t id)
{
    s_->close_connection(id, true);
}

void core::drained(uint32_t id)
{
    auto it = s_->connections.find(id);
    if (it == s_->connections.end())
        return;
    connection &cn = it->second;
    cn.unwritten_bytes = 0;
    if (cn.unwritten.empty())
        return;
    s_->client(cn.client).active -= cn.unwritten.size();
    cn.unwritten.clear();
    std::string name = cn.client;
    s_->pump(id, cn);
    s_->pump_client(name);
}

void core::end(uint32_t id)
{
    s_->close_connection(id, false);
}

void core::answer(std::string_view header, std::string_view body)
{
    route key;
    auto it = s_->route_of(header, &body, &key) ? s_->requests.find(key) : s_->requests.end();
    if (it == s_->requests.end()) {
        s_->note("An answer for no request at the workers is dropped");
        return;
    }
    request_record r = s_->forget_request(it);
    client_record &cr = s_->client(r.client);
    std::shared_ptr<std::string> data;
    if (!body.empty()) {
        data = std::make_shared<std::string>();
        data->reserve(frame_prefix + key.second.size() + body.size());
        put_be64(data.get(), key.second.size() + body.size());
        *data += key.second;
        data->append(body);
    }
    if (r.holder == 0) {
        if (data)
            s_->keep_answer(r.client, cr, std::move(r.sig), std::move(data));
        s_->pump_client(r.client);
        s_->forget_if_done(r.client);
        return;
    }
    connection &cn = s_->connections.at(r.holder);
    cn.idle_since = s_->now;
    // A parked request that gets no answer was dropped while it waited: its repeat waits anew.
    if (data || !r.parked) {
        cn.answered.push_back({r.sig, s_->now});
        s_->trim_answered(cn);
    }
    if (data) {
        cn.unwritten.push_back({std::move(r.sig), data});
        cr.active++;
        s_->c.messages_sent++;
        s_->c.bytes_sent += data->size() - frame_prefix;
        s_->send(r.holder, cn, std::move(data), true);
    } else {
        s_->note("A request that gets no answer frees its place");
    }
    s_->pump(r.holder, cn);
    s_->pump_client(r.client);
}

park_result core::park(std::string_view header)
{
    route key;
    std::string_view none;
    if (!s_->route_of(header, &none, &key))
        return park_result::unknown;
    auto it = s_->requests.find(key);
    if (it == s_->requests.end())
        return park_result::unknown;
    request_record &r = it->second;
    if (r.parked)
        return park_result::parked;
    if (r.holder == 0)
        return park_result::orphaned;
    client_record &cr = s_->client(r.client);
    if (s_->total_parked >= s_->lim.max_parked || cr.parked >= s_->lim.parked_share)
        return park_result::full;
    r.parked = true;
    cr.parked++;
    cr.active--;
    s_->total_parked++;
    connection &cn = s_->connections.at(r.holder);
    cn.at_workers--;
    cn.at_workers_bytes -= r.bytes;
    if (cn.parked++ == 0)
        s_->count_out(r.holder, cn);
    std::string name = r.client;
    s_->pump(r.holder, cn);
    s_->pump_client(name);
    return park_result::parked;
}

size_t core::publish(const std::string &message)
{
    std::shared_ptr<std::string> frame = std::make_shared<std::string>();
    frame->reserve(frame_prefix + message.size());
    put_be64(frame.get(), message.size());
    *frame += message;
    size_t reached = 0;
    for (auto &[id, cn] : s_->connections) {
        if (cn.kind != listener_kind::subscribers || !cn.greeted || cn.unwritten_bytes >= s_->lim.subscriber_backlog)
            continue;
        s_->send(id, cn, frame, false);
        s_->c.messages_sent++;
        s_->c.bytes_sent += message.size();
        reached++;
    }
    return reached;
}

void core::take_actions(std::deque<action> *out)
{
    if (out->empty())
        out->swap(s_->actions);
    else
        for (action &a : s_->actions)
            out->push_back(std::move(a));
    s_->actions.clear();
}

bool core::has_actions() const
{
    return !s_->actions.empty();
}

bool core::is_open(uint32_t id) const
{
    return s_->connections.count(id) != 0;
}

std::string core::client_of(uint32_t id) const
{
    auto it = s_->connections.find(id);
    return it != s_->connections.end() ? it->second.client : std::string();
}

size_t core::held(uint32_t listener, const std::string &client) const
{
    auto l = s_->listeners.find(listener);
    return l != s_->listeners.end() ? s_->held(l->second, client) : 0;
}

size_t core::connections_on(uint32_t listener) const
{
    auto l = s_->listeners.find(listener);
    return l != s_->listeners.end() ? l->second.counted : 0;
}

size_t core::share_of(uint32_t listener) const
{
    return s_->share(listener);
}

size_t core::connections() const
{
    return s_->counted;
}

size_t core::busy(uint32_t id) const
{
    auto it = s_->connections.find(id);
    return it != s_->connections.end() ? it->second.held.size() : 0;
}

size_t core::active(uint32_t id) const
{
    auto it = s_->connections.find(id);
    return it != s_->connections.end() ? it->second.active() : 0;
}

size_t core::client_active(const std::string &client) const
{
    auto it = s_->clients.find(client);
    return it != s_->clients.end() ? it->second.active : 0;
}

size_t core::parked() const
{
    return s_->total_parked;
}

size_t core::parked_of(const std::string &client) const
{
    auto it = s_->clients.find(client);
    return it != s_->clients.end() ? it->second.parked : 0;
}

bool core::holds_parked(uint32_t id) const
{
    auto it = s_->connections.find(id);
    return it != s_->connections.end() && it->second.parked != 0;
}

bool core::idle(uint32_t id) const
{
    auto it = s_->connections.find(id);
    return it != s_->connections.end() && it->second.idle();
}

size_t core::waiting(uint32_t id) const
{
    auto it = s_->connections.find(id);
    return it != s_->connections.end() ? it->second.waiting.size() : 0;
}

bool core::pinned(uint32_t id) const
{
    auto it = s_->connections.find(id);
    if (it == s_->connections.end() || it->second.waiting.empty())
        return false;
    const connection &cn = it->second;
    const waiting_frame &w = cn.waiting.front();
    size_t bytes = w.sig.trace.size() + w.body.size();
    auto cr = s_->clients.find(cn.client);
    bool client_room = cr != s_->clients.end() && cr->second.active < s_->lim.client_in_flight;
    return !s_->route_taken(id, w.sig.trace) && s_->connection_may_take(cn, bytes) && client_room;
}

const counts &core::count() const
{
    return s_->c;
}

} // namespace request_front
