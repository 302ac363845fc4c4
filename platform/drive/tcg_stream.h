/*
 * TCG token streams as the drive model reads and writes them (TCG Storage
 * Architecture Core Specification, data stream encoding): atoms (tiny,
 * short, medium and long; integers and byte strings), and the control
 * tokens of lists, names, calls, end of data and end of session.
 *
 * Reading turns a stream into a tree of values: an atom, a list of values,
 * or a name-value pair. Writing builds a reply stream; integers are written
 * in a fixed width unless the writer is compact (shortest encoding, tiny
 * atoms included), as the compactAtoms switch asks.
 */
#ifndef TCG_STREAM_H
#define TCG_STREAM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drive_sim {

using uid = std::array<uint8_t, 8>;

/* Control tokens. */
enum : uint8_t {
    TOK_START_LIST = 0xF0,
    TOK_END_LIST = 0xF1,
    TOK_START_NAME = 0xF2,
    TOK_END_NAME = 0xF3,
    TOK_CALL = 0xF8,
    TOK_END_OF_DATA = 0xF9,
    TOK_END_OF_SESSION = 0xFA,
    TOK_EMPTY = 0xFF,
};

/* One token as read. */
struct token {
    bool is_control = false;
    uint8_t control = 0;          /* the control byte */
    bool is_bytes = false;        /* an atom holding a byte string */
    std::vector<uint8_t> data;    /* an atom's bytes (an integer's big-endian bytes) */
};

/*
 * Splits a stream into tokens; empty tokens (0xFF) are dropped. False for a
 * stream that ends inside an atom or holds a reserved byte.
 */
bool read_tokens(const uint8_t *p, size_t n, std::vector<token> &out);

/* A value of a method's parameters or results. */
struct value {
    enum kind_t { atom, list, named } kind = atom;
    bool is_bytes = false;           /* atom: a byte string */
    std::vector<uint8_t> data;       /* atom: its bytes */
    std::vector<value> items;        /* list: its values; named: name then value */

    /* An unsigned integer atom of at most 8 bytes. */
    bool as_uint(uint64_t &out) const;
    /* A byte-string atom. */
    bool as_bytes(std::vector<uint8_t> &out) const;
    /* An 8-byte byte-string atom. */
    bool as_uid(uid &out) const;
    /* A byte-string atom equal to a text (Enterprise names columns by text). */
    bool is_text(const char *text) const;
    const value &name() const { return items[0]; }
    const value &val() const { return items[1]; }
};

/*
 * Reads tokens [pos, end) into values up to the first token that is not
 * part of a value (an end of list, call, end of data...) and leaves pos
 * there. False when a list or name is not closed properly.
 */
bool read_values(const std::vector<token> &t, size_t &pos, size_t end, std::vector<value> &out);

/* A method call: call, invoking UID, method UID, parameter list, end of data, status list. */
struct method_call {
    uid invoking{};
    uid method{};
    std::vector<value> params;
};

/*
 * Parses a call from the start of a token list. Anything after the status
 * list (filler the host counted in) is ignored. False when the stream is
 * not a call.
 */
bool read_call(const std::vector<token> &t, method_call &out);

/* Builds a token stream. */
class token_writer {
public:
    explicit token_writer(bool compact) : compact_(compact) {}
    token_writer &control(uint8_t c);
    /* An unsigned integer: width bytes (shortest when compact or width 0). */
    token_writer &uint(uint64_t v, int width = 0);
    token_writer &boolean(bool b) { return uint(b ? 1 : 0, 0); }
    token_writer &bytes(const uint8_t *p, size_t n);
    token_writer &bytes(const std::vector<uint8_t> &b) { return bytes(b.data(), b.size()); }
    token_writer &uid8(const uid &u) { return bytes(u.data(), u.size()); }
    token_writer &text(const char *s);
    /* The status list that ends a reply: end of data, then [status 0 0]. */
    token_writer &status_list(uint8_t status);
    const std::vector<uint8_t> &out() const { return out_; }

private:
    bool compact_;
    std::vector<uint8_t> out_;
};

/* The UID as hexadecimal text, for the transcript. */
std::string uid_hex(const uid &u);

} // namespace drive_sim

#endif
