/*
 * Big-endian XDR reading and writing over byte buffers, for the test
 * server's own encoding of RPC messages and NFSv4 operations. The reader
 * never reads past its buffer: a short or oversized item marks it failed
 * and every later read gives zeros.
 */
#ifndef NFS4_SERVER_XDR_BUF_H
#define NFS4_SERVER_XDR_BUF_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

class xdr_reader {
public:
    xdr_reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? n_ : 0; }
    /* The next byte to read. */
    const uint8_t *at() const { return p_; }
    void fail() { ok_ = false; }

    uint32_t u32()
    {
        if (!need(4))
            return 0;
        uint32_t v = (uint32_t)p_[0] << 24 | (uint32_t)p_[1] << 16 | (uint32_t)p_[2] << 8 | p_[3];
        advance(4);
        return v;
    }
    uint64_t u64()
    {
        uint64_t hi = u32();
        return hi << 32 | u32();
    }
    bool boolean() { return u32() != 0; }
    /* Fixed-length opaque. */
    std::string fixed(size_t len)
    {
        if (!need(pad(len)))
            return std::string();
        std::string s(reinterpret_cast<const char *>(p_), len);
        advance(pad(len));
        return s;
    }
    /* Counted opaque or string of at most max bytes. */
    std::string opaque(size_t max)
    {
        uint32_t len = u32();
        if (!ok_ || len > max) {
            ok_ = false;
            return std::string();
        }
        return fixed(len);
    }
    std::vector<uint32_t> bitmap(size_t max_words = 8)
    {
        uint32_t n = u32();
        std::vector<uint32_t> words;
        if (n > max_words) {
            ok_ = false;
            return words;
        }
        for (uint32_t i = 0; i < n && ok_; i++)
            words.push_back(u32());
        return words;
    }

private:
    static size_t pad(size_t n) { return (n + 3) & ~(size_t)3; }
    bool need(size_t k)
    {
        if (!ok_ || k > n_)
            ok_ = false;
        return ok_;
    }
    void advance(size_t k)
    {
        p_ += k;
        n_ -= k;
    }
    const uint8_t *p_;
    size_t n_;
    bool ok_ = true;
};

class xdr_writer {
public:
    void u32(uint32_t v)
    {
        uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
        buf_.insert(buf_.end(), b, b + 4);
    }
    void u64(uint64_t v)
    {
        u32((uint32_t)(v >> 32));
        u32((uint32_t)v);
    }
    void boolean(bool v) { u32(v ? 1 : 0); }
    void fixed(const void *data, size_t len)
    {
        const uint8_t *d = static_cast<const uint8_t *>(data);
        buf_.insert(buf_.end(), d, d + len);
        buf_.resize(buf_.size() + ((4 - len % 4) % 4), 0);
    }
    void opaque(const std::string &s)
    {
        u32((uint32_t)s.size());
        fixed(s.data(), s.size());
    }
    void bitmap(const std::vector<uint32_t> &words)
    {
        u32((uint32_t)words.size());
        for (uint32_t w : words)
            u32(w);
    }
    /* Appends another writer's bytes. */
    void append(const xdr_writer &w) { buf_.insert(buf_.end(), w.buf_.begin(), w.buf_.end()); }
    const std::vector<uint8_t> &bytes() const { return buf_; }
    size_t size() const { return buf_.size(); }

private:
    std::vector<uint8_t> buf_;
};

#endif
