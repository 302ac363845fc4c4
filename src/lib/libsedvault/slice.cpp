// Growable byte buffers. Buffers carry credentials, so their bytes are
// wiped before they are freed, and growing moves them to a new allocation
// (wiping the old) rather than leaving a copy behind in a realloc.

#include "slice.h"

#include <cstdlib>
#include <cstring>

// The record and its bytes are two allocations, and a failure of the second frees the first, so a
// caller gets a complete buffer or null.
slice_t *slice_create(uint32_t size, slice_flag_t flag)
{
    auto *s = static_cast<slice_t *>(calloc(1, sizeof(slice_t)));
    if (s == nullptr)
        return nullptr;
    // A zero size still allocates one byte, since calloc(0) may return null and would look like a
    // failure. The recorded capacity stays 0, so the first non-empty append grows the buffer.
    s->s_base = static_cast<uint8_t *>(calloc(size == 0 ? 1 : size, 1));
    if (s->s_base == nullptr) {
        free(s);
        return nullptr;
    }
    s->s_allocated_size = size;
    s->s_len = flag == SET_LENGTH_TO_SIZE ? size : 0;
    s->s_cp = s->s_base + s->s_len;
    return s;
}

void slice_destroy(slice_t *s)
{
    if (s == nullptr)
        return;
    if (s->s_base != nullptr) {
        explicit_bzero(s->s_base, s->s_allocated_size);
        free(s->s_base);
    }
    explicit_bzero(s, sizeof(*s));
    free(s);
}

uint32_t slice_len(const slice_t *s)
{
    return s->s_len;
}

uint8_t *slice_data(const slice_t *s)
{
    return s->s_base;
}

// Only the length and cursor move: the old bytes stay until they are overwritten, or wiped on
// growth or destruction.
void slice_flush(slice_t *s)
{
    s->s_len = 0;
    s->s_cp = s->s_base;
}

boolean_t slice_append(slice_t *s, const void *bytes, uint32_t n)
{
    if (s == nullptr || s->s_base == nullptr || (n != 0 && bytes == nullptr))
        return B_FALSE;
    if (s->s_allocated_size - s->s_len < n) {
        // The sum is taken in 64 bits so it cannot wrap, and the limit leaves room for the 1023
        // added in the rounding below.
        if ((uint64_t)s->s_len + n > UINT32_MAX - 1023)
            return B_FALSE;
        // With 1000 bytes in use and 100 to add, 2123 / 1024 gives 2, so the capacity becomes
        // 2048.
        uint32_t size = (s->s_len + n + 1023) / 1024 * 1024;
        auto *grown = static_cast<uint8_t *>(calloc(size, 1));
        if (grown == nullptr)
            return B_FALSE;
        memcpy(grown, s->s_base, s->s_len);
        explicit_bzero(s->s_base, s->s_allocated_size);
        free(s->s_base);
        s->s_base = grown;
        s->s_allocated_size = size;
    }
    if (n != 0)
        memcpy(s->s_base + s->s_len, bytes, n);
    s->s_len += n;
    s->s_cp = s->s_base + s->s_len;
    return B_TRUE;
}

boolean_t slice_append_byte(slice_t *s, uint8_t b)
{
    return slice_append(s, &b, 1);
}

boolean_t slice_append_slice(slice_t *s, const slice_t *other)
{
    return other == nullptr ? B_FALSE : slice_append(s, other->s_base, other->s_len);
}

void slice_uint_at(slice_t *s, uint32_t value, uint32_t pos)
{
    // Testing pos first keeps the unsigned subtraction from wrapping. With length 10, pos 6 is
    // written and pos 7 is silently ignored; the length never changes.
    if (pos <= s->s_len && s->s_len - pos >= 4)
        uint_at(s->s_base, value, pos);
}

void slice_ushort_at(slice_t *s, uint16_t value, uint32_t pos)
{
    if (pos <= s->s_len && s->s_len - pos >= 2)
        ushort_at(s->s_base, value, pos);
}

// No bounds are known here: the caller guarantees four writable bytes from pos.
void uint_at(uint8_t *buf, uint32_t value, uint32_t pos)
{
    buf[pos] = (uint8_t)(value >> 24);
    buf[pos + 1] = (uint8_t)(value >> 16);
    buf[pos + 2] = (uint8_t)(value >> 8);
    buf[pos + 3] = (uint8_t)value;
}

void ushort_at(uint8_t *buf, uint16_t value, uint32_t pos)
{
    buf[pos] = (uint8_t)(value >> 8);
    buf[pos + 1] = (uint8_t)value;
}

uint32_t data_to_uint(const uint8_t *buf, uint32_t pos, uint32_t n)
{
    uint32_t v = 0;
    // At most four bytes are read, even for a larger n; bytes 01 02 with n = 2 give 258, and n = 0
    // gives 0.
    for (uint32_t i = 0; i < n && i < 4; i++)
        v = v << 8 | buf[pos + i];
    return v;
}
