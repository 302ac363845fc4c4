/*
 * The attribute toolkit: bitmaps, deep copies of attribute sets and the walk
 * that finds one attribute's value among the encoded values of a GETATTR
 * reply.
 *
 * The walk steps over the attributes present before the requested one by
 * their XDR size under RFC 7530 (fixed sizes, or a 4-byte count and the
 * contents rounded up to four bytes, or the structures of ACLs, locations
 * and settable times). Every step and the requested value itself must lie
 * inside attr_vals_len; a walk that would leave the value bytes gives none.
 */
#include <stdlib.h>
#include <string.h>

#include "compound.h"
#include "nas_plugin.h"

namespace {

/* A bounded reader over the value bytes. */
struct cursor {
    const unsigned char *p;
    size_t left;

    bool skip(uint64_t n)
    {
        if (n > left)
            return false;
        p += n;
        left -= n;
        return true;
    }
    bool u32(uint32_t *v)
    {
        if (left < 4)
            return false;
        *v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        return skip(4);
    }
    /* A counted opaque or text: count, contents, padding. */
    bool counted()
    {
        uint32_t n;
        return u32(&n) && skip(((uint64_t)n + 3) & ~(uint64_t)3);
    }
    /* A counted array of counted items (pathname4, server lists). */
    bool counted_list()
    {
        uint32_t n;
        if (!u32(&n))
            return false;
        for (uint32_t i = 0; i < n; i++)
            if (!counted())
                return false;
        return true;
    }
};

/* Fixed XDR sizes of attributes 0-55 and 77, 78; 0 for the variable ones. */
int fixed_size(int attr)
{
    switch (attr) {
    case 1: case 2: case 5: case 6: case 7: case 9: case 10: case 11: case 13: case 14:
    case 15: case 16: case 17: case 18: case 25: case 26: case 28: case 29: case 33:
    case 34: case 35: case 46: case 77:
        return 4;
    case 3: case 4: case 20: case 21: case 22: case 23: case 27: case 30: case 31: case 38:
    case 39: case 40: case 41: case 42: case 43: case 44: case 45: case 55: case 78:
        return 8;
    case 8:
        return 16;
    case 47: case 49: case 50: case 51: case 52: case 53:
        return 12;
    default:
        return 0;
    }
}

bool known(int attr)
{
    return (attr >= 0 && attr <= 55) || attr == MVK_ATTR_SPACE_RESERVED ||
           attr == MVK_ATTR_SPACE_FREED;
}

/* Steps over one encoded attribute value. */
bool step(cursor &c, int attr)
{
    if (int n = fixed_size(attr))
        return c.skip(n);
    uint32_t count, how;
    switch (attr) {
    case 0:   /* supported_attrs: bitmap4 */
        return c.u32(&count) && c.skip((uint64_t)count * 4);
    case 12:  /* acl: nfsace4<> */
        if (!c.u32(&count))
            return false;
        for (uint32_t i = 0; i < count; i++)
            if (!c.skip(12) || !c.counted())
                return false;
        return true;
    case 19: case 32: case 36: case 37:   /* filehandle, mimetype, owner, owner_group */
        return c.counted();
    case 24:  /* fs_locations: root, then locations of servers and root paths */
        if (!c.counted_list() || !c.u32(&count))
            return false;
        for (uint32_t i = 0; i < count; i++)
            if (!c.counted_list() || !c.counted_list())
                return false;
        return true;
    case 48: case 54:   /* settime4 */
        return c.u32(&how) && (how != 1 || c.skip(12));
    default:
        return false;
    }
}

bool bit_set(const fattr4 *fattr, int attr)
{
    unsigned word = attr / 32;
    return word < fattr->attrmask.bitmap4_len && fattr->attrmask.bitmap4_val != nullptr &&
           (fattr->attrmask.bitmap4_val[word] >> (attr % 32) & 1u);
}

uint32_t word_of(const fattr4 *fattr, unsigned w)
{
    return w < fattr->attrmask.bitmap4_len && fattr->attrmask.bitmap4_val ? fattr->attrmask.bitmap4_val[w]
                                                                          : 0;
}

} // namespace

int bitmap4_alloc(bitmap4 *bitmap, const char *label)
{
    bitmap->bitmap4_val = static_cast<uint32_t *>(calloc(MVK_BITMAP_WORDS, sizeof(uint32_t)));
    if (bitmap->bitmap4_val == nullptr) {
        bitmap->bitmap4_len = 0;
        Log("MorvekNasPlugin: %s: failed OUT_OF_MEMORY(bitmap4_alloc)\n", label);
        return -12;
    }
    bitmap->bitmap4_len = MVK_BITMAP_WORDS;
    return 0;
}

void bitmap4_set(bitmap4 *bitmap, int attr)
{
    bitmap->bitmap4_val[attr / 32] |= 1u << (attr % 32);
}

int fattr4_alloc_copy(const fattr4 *src, fattr4 *dst, const char *)
{
    *dst = {};
    if (src == nullptr || src->attrmask.bitmap4_len == 0 || src->attrmask.bitmap4_val == nullptr ||
        src->attr_vals.attrlist4_len == 0 || src->attr_vals.attrlist4_val == nullptr)
        return -22;
    size_t words = src->attrmask.bitmap4_len, bytes = src->attr_vals.attrlist4_len;
    uint32_t *mask = static_cast<uint32_t *>(malloc(words * sizeof(uint32_t)));
    char *vals = static_cast<char *>(malloc(bytes));
    if (mask == nullptr || vals == nullptr) {
        free(mask);
        free(vals);
        return -12;
    }
    memcpy(mask, src->attrmask.bitmap4_val, words * sizeof(uint32_t));
    memcpy(vals, src->attr_vals.attrlist4_val, bytes);
    dst->attrmask.bitmap4_len = words;
    dst->attrmask.bitmap4_val = mask;
    dst->attr_vals.attrlist4_len = bytes;
    dst->attr_vals.attrlist4_val = vals;
    return 0;
}

void fattr4_free_val(fattr4 *fattr)
{
    free(fattr->attrmask.bitmap4_val);
    free(fattr->attr_vals.attrlist4_val);
    *fattr = {};
}

const char *fattr4_getattr(const fattr4 *fattr, int attr, const char *label)
{
    Log("MorvekNasPlugin: %s: fattr4_getattr: fa %p attr %d ptr %p\n", label, (const void *)fattr,
        attr, fattr ? (const void *)fattr->attr_vals.attrlist4_val : nullptr);
    if (fattr == nullptr)
        return nullptr;
    Log("MorvekNasPlugin: %s: attrs: l %d dw0 %x dw1 %x\n", label, (int)fattr->attrmask.bitmap4_len,
        word_of(fattr, 0), word_of(fattr, 1));
    if (!known(attr) || !bit_set(fattr, attr) || fattr->attr_vals.attrlist4_val == nullptr)
        return nullptr;
    cursor c{reinterpret_cast<const unsigned char *>(fattr->attr_vals.attrlist4_val),
             fattr->attr_vals.attrlist4_len};
    for (int a = 0; a < attr; a++) {
        if (!bit_set(fattr, a))
            continue;
        if (!known(a) || !step(c, a))
            return nullptr;
    }
    const char *start = reinterpret_cast<const char *>(c.p);
    return step(c, attr) ? start : nullptr;
}

uint64_t xdr_inline_get_uint64_t(const char *bytes)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | b[i];
    return v;
}

int fattr4_get_uint64(const fattr4 *fattr, int attr, const char *label, uint64_t *value)
{
    if (fixed_size(attr) != 8)
        return -1;
    const char *p = fattr4_getattr(fattr, attr, label);
    if (p == nullptr)
        return -1;
    *value = xdr_inline_get_uint64_t(p);
    return 0;
}

int fattr4_get_text(const fattr4 *fattr, int attr, const char *label, const char **text,
                    uint32_t *len)
{
    if (attr != MVK_ATTR_OWNER && attr != MVK_ATTR_OWNER_GROUP && attr != 32)
        return -1;
    const char *p = fattr4_getattr(fattr, attr, label);
    if (p == nullptr)
        return -1;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
    *len = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    *text = p + 4;
    return 0;
}

void MvkDumpBitmap4(const char *label, int len, const uint32_t *words)
{
    auto w = [&](int i) { return words != nullptr && i < len ? words[i] : 0u; };
    Log("MorvekNasPlugin: %s: bitmap4 len:%d addr:%p 0x%x 0x%x 0x%x\n", label, len,
        (const void *)words, w(0), w(1), w(2));
}
