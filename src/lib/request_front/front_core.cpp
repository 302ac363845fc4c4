// The decisions of the request front end (front_core.h says what they
// promise). Each connection is a small record: the bytes of a greeting or
// frame not yet complete, the signature of the request at the workers, the
// frames waiting behind it and the signatures of the requests answered
// lately. Each listener counts its connections by client, which is what a
// newcomer on a full listener is weighed against.

#include "front_core.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace request_front {

const char own_greeting[8] = {0, 'S', 'P', 0, 0, 49, 0, 0};
const char client_greeting[8] = {0, 'S', 'P', 0, 0, 48, 0, 0};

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

// What tells one request of a connection from another: a resend repeats
// its backtrace and its bytes.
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

struct waiting_frame {
    signature sig;
    std::string body;
};

struct answered_request {
    signature sig;
    uint64_t at;  // when its answer came
};

struct connection {
    uint32_t listener;
    std::string client;
    bool greeted = false;                  // the client's greeting has come
    std::string in;                        // a greeting or frame not yet complete
    std::optional<signature> at_workers;   // the request at the workers
    std::deque<waiting_frame> waiting;     // frames behind it, in order
    size_t waiting_bytes = 0;
    bool sending = false;                  // bytes sent to it are not all written yet
    std::deque<answered_request> answered; // oldest first
    uint64_t idle_since = 0;               // accepted, or its last request ended

    bool idle() const { return !at_workers && waiting.empty() && in.empty(); }
};

struct listener_load {
    size_t connections = 0;
    std::map<std::string, size_t> clients;  // connections by client; none with 0
};

void release_spare(std::string *buffer)
{
    if (buffer->capacity() > spare_room && buffer->size() <= spare_room)
        std::string(*buffer).swap(*buffer);
}

} // namespace

struct core::state {
    limits lim;
    uint64_t now = 0;
    std::unordered_map<uint32_t, connection> connections;
    std::map<uint32_t, listener_load> listeners;
    uint32_t last_id = 0;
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
        } while (last_id == 0 || connections.count(last_id) != 0);
        return last_id;
    }

    void close_connection(uint32_t id, bool by_client)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        action a{action::close, id};
        a.departed = it->second.at_workers.has_value();
        a.by_client = by_client;
        listener_load &l = listeners[it->second.listener];
        l.connections--;
        auto held = l.clients.find(it->second.client);
        if (held != l.clients.end() && --held->second == 0)
            l.clients.erase(held);
        connections.erase(it);
        (by_client ? c.broken : c.dropped)++;
        emit(std::move(a));
    }

    // The connection of the listener that picks(connection) is true of and
    // that has gone longest without an answer (the lower id first), or 0.
    template <typename Pick>
    uint32_t longest_waiting(uint32_t listener, const Pick &picks) const
    {
        uint32_t best = 0;
        uint64_t since = UINT64_MAX;
        for (const auto &[id, cn] : connections)
            if (cn.listener == listener && picks(cn) &&
                (cn.idle_since < since || (cn.idle_since == since && id < best))) {
                best = id;
                since = cn.idle_since;
            }
        return best;
    }

    // The connection of the listener that has been idle longest, or 0.
    uint32_t idle_longest(uint32_t listener) const
    {
        return longest_waiting(listener, [](const connection &cn) { return cn.idle(); });
    }

    // A connection of the client that holds the most of the listener, at
    // least two more than the newcomer: the one longest without an answer; or 0.
    uint32_t of_the_largest_client(uint32_t listener, const std::string &newcomer) const
    {
        const listener_load &l = listeners.at(listener);
        auto mine = l.clients.find(newcomer);
        size_t newcomer_holds = mine != l.clients.end() ? mine->second : 0;
        const std::string *largest = nullptr;
        size_t most = 0;
        for (const auto &[client, n] : l.clients)
            if (client != newcomer && n > most) {
                largest = &client;
                most = n;
            }
        if (largest == nullptr || most < newcomer_holds + 2)
            return 0;
        return longest_waiting(listener, [largest](const connection &cn) { return cn.client == *largest; });
    }

    // Closes a connection to make room for a newcomer; false when none gives way.
    bool make_room(uint32_t listener, const std::string &newcomer)
    {
        if (uint32_t idle = idle_longest(listener)) {
            note("Closing the client idle longest for a new one");
            close_connection(idle, false);
            return true;
        }
        if (uint32_t other = of_the_largest_client(listener, newcomer)) {
            note("Closing a connection of the client that holds the most for a new one");
            close_connection(other, false);
            return true;
        }
        return false;
    }

    bool is_resend(connection &cn, const signature &sig)
    {
        while (!cn.answered.empty() && now - cn.answered.front().at >= lim.resend_window_ms)
            cn.answered.pop_front();
        if (cn.at_workers && *cn.at_workers == sig)
            return true;
        for (const waiting_frame &w : cn.waiting)
            if (w.sig == sig)
                return true;
        for (const answered_request &a : cn.answered)
            if (a.sig == sig)
                return true;
        return false;
    }

    void hand_over(uint32_t id, connection &cn, signature sig, std::string body)
    {
        action a{action::hand_over, id};
        a.header.reserve(word + sig.trace.size());
        put_be32(&a.header, id);
        a.header += sig.trace;
        a.bytes = std::move(body);
        c.messages_received++;
        c.bytes_received += sig.trace.size() + a.bytes.size();
        cn.at_workers = std::move(sig);
        emit(std::move(a));
    }

    // Hands the next waiting frame over once the connection is free for it.
    void pump(uint32_t id, connection &cn)
    {
        if (cn.at_workers || cn.sending || cn.waiting.empty())
            return;
        waiting_frame w = std::move(cn.waiting.front());
        cn.waiting.pop_front();
        cn.waiting_bytes -= w.sig.trace.size() + w.body.size();
        hand_over(id, cn, std::move(w.sig), std::move(w.body));
    }

    // One complete frame of the connection; false when it closed the connection.
    bool take_frame(uint32_t id, connection &cn, std::string_view frame)
    {
        size_t trace = 0;
        bool found = false;
        for (size_t hop = 0; hop < lim.max_hops && trace + word <= frame.size() && !found; hop++) {
            found = ends_request_id((unsigned char)frame[trace]);
            trace += word;
        }
        if (!found) {
            note("A request without a request id among the words it may carry is dropped");
            return true;
        }
        signature sig = sign(frame.substr(0, trace), frame.substr(trace));
        if (is_resend(cn, sig)) {
            note("A repeat of a request of the connection (a resend) is dropped");
            return true;
        }
        std::string body(frame.substr(trace));
        if (!cn.at_workers && !cn.sending && cn.waiting.empty()) {
            hand_over(id, cn, std::move(sig), std::move(body));
            return true;
        }
        cn.waiting_bytes += frame.size();
        cn.waiting.push_back({std::move(sig), std::move(body)});
        if (cn.waiting.size() > 1 &&
            (cn.waiting.size() > lim.waiting_frames || cn.waiting_bytes > lim.waiting_bytes)) {
            note("A client whose requests wait beyond the bound is closed");
            close_connection(id, false);
            return false;
        }
        return true;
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
            if (memcmp(cn.in.data(), client_greeting, sizeof(client_greeting)) != 0) {
                note("A client that does not speak the request protocol is closed");
                close_connection(id, false);
                return false;
            }
            cn.greeted = true;
            pos = sizeof(client_greeting);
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
            if (!take_frame(id, cn, frame))
                return false;
        }
        cn.in.erase(0, pos);
        release_spare(&cn.in);
        return true;
    }
};

core::core(const limits &l) : s_(new state)
{
    s_->lim = l;
    s_->lim.max_connections = std::max<size_t>(l.max_connections, 1);
    s_->lim.max_hops = std::max<size_t>(l.max_hops, 1);
}

core::~core() = default;

void core::advance(uint64_t now_ms)
{
    s_->now = std::max(s_->now, now_ms);
}

uint32_t core::accept(uint32_t listener, const std::string &client)
{
    listener_load &l = s_->listeners[listener];
    if (l.connections >= s_->lim.max_connections && !s_->make_room(listener, client)) {
        s_->note("Every client of a full listener holds its share: a new one is closed");
        s_->c.refused++;
        return 0;
    }
    uint32_t id = s_->new_id();
    connection &cn = s_->connections[id];
    cn.listener = listener;
    cn.client = client;
    cn.idle_since = s_->now;
    cn.sending = true;
    l.connections++;
    l.clients[client]++;
    s_->c.accepted++;
    action a{action::send, id};
    a.bytes.assign(own_greeting, sizeof(own_greeting));
    s_->emit(std::move(a));
    return id;
}

void core::received(uint32_t connection, const char *data, size_t size)
{
    auto it = s_->connections.find(connection);
    if (it == s_->connections.end() || size == 0)
        return;
    it->second.in.append(data, size);
    s_->take_bytes(connection, it->second);
}

void core::client_closed(uint32_t connection)
{
    s_->close_connection(connection, true);
}

void core::drained(uint32_t connection)
{
    auto it = s_->connections.find(connection);
    if (it == s_->connections.end())
        return;
    it->second.sending = false;
    s_->pump(connection, it->second);
}

void core::end(uint32_t connection)
{
    s_->close_connection(connection, false);
}

void core::answer(std::string_view header, std::string_view body)
{
    if (header.size() < word)
        return;
    uint32_t id = (uint32_t)get_be(header.data(), word);
    std::string trace(header.substr(word));
    // The messaging library may leave a part of the backtrace in front of the body.
    auto complete = [&trace] { return trace.size() >= word && ends_request_id((unsigned char)trace[trace.size() - word]); };
    while (!complete() && trace.size() < s_->lim.max_hops * word && body.size() >= word) {
        trace.append(body.substr(0, word));
        body.remove_prefix(word);
    }
    auto it = s_->connections.find(id);
    if (it == s_->connections.end() || !it->second.at_workers || it->second.at_workers->trace != trace) {
        s_->note("An answer for no request at the workers is dropped");
        return;
    }
    connection &cn = it->second;
    cn.answered.push_back({std::move(*cn.at_workers), s_->now});
    while (cn.answered.size() > s_->lim.remembered)
        cn.answered.pop_front();
    cn.at_workers.reset();
    cn.idle_since = s_->now;
    if (body.empty()) {
        s_->note("A request that gets no answer leaves its connection idle");
    } else {
        action a{action::send, id};
        a.answer = true;
        a.bytes.reserve(frame_prefix + trace.size() + body.size());
        put_be64(&a.bytes, trace.size() + body.size());
        a.bytes += trace;
        a.bytes += body;
        s_->c.messages_sent++;
        s_->c.bytes_sent += trace.size() + body.size();
        cn.sending = true;
        s_->emit(std::move(a));
    }
    s_->pump(id, cn);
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

bool core::is_open(uint32_t connection) const
{
    return s_->connections.count(connection) != 0;
}

std::string core::client_of(uint32_t connection) const
{
    auto it = s_->connections.find(connection);
    return it != s_->connections.end() ? it->second.client : std::string();
}

size_t core::held(uint32_t listener, const std::string &client) const
{
    auto l = s_->listeners.find(listener);
    if (l == s_->listeners.end())
        return 0;
    auto n = l->second.clients.find(client);
    return n != l->second.clients.end() ? n->second : 0;
}

size_t core::connections_on(uint32_t listener) const
{
    auto l = s_->listeners.find(listener);
    return l != s_->listeners.end() ? l->second.connections : 0;
}

bool core::busy(uint32_t connection) const
{
    auto it = s_->connections.find(connection);
    return it != s_->connections.end() && it->second.at_workers.has_value();
}

bool core::idle(uint32_t connection) const
{
    auto it = s_->connections.find(connection);
    return it != s_->connections.end() && it->second.idle();
}

size_t core::waiting(uint32_t connection) const
{
    auto it = s_->connections.find(connection);
    return it != s_->connections.end() ? it->second.waiting.size() : 0;
}

const counts &core::count() const
{
    return s_->c;
}

} // namespace request_front
