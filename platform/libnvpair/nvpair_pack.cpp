// The packed form of name-value lists (layout in libnvpair.h).
//
// Packing first measures the list, so a caller's buffer is checked before a
// byte is written, then encodes every integer byte by byte in little-endian
// order whatever the host's order. Unpacking treats the buffer as hostile:
// a cursor refuses to read past the end, every count is checked against
// the bytes that remain before anything is reserved for it, nesting is
// bounded, and any failure frees what was built so far.

#include "nvpair_impl.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr char magic[4] = {'N', 'V', 'L', '1'};
// packed_size counts these four bytes and nvlist_unpack skips them, so both sides agree on where
// the top list begins.
constexpr size_t header_size = sizeof(magic);

// --- measuring -----------------------------------------------------------

struct meter {
    size_t total = 0;
    bool overflow = false;

    // Compares against SIZE_MAX - n because an unsigned sum would silently wrap. Once overflow is
    // set, total means nothing, and packed_size reports EINVAL instead of using it.
    void add(size_t n)
    {
        if (total > SIZE_MAX - n)
            overflow = true;
        else
            total += n;
    }
};

void measure_list(const nvlist_t *nvl, meter &m);

// Must count exactly what encode_pair writes, because the writer has no bounds check and trusts
// this total. An int32 pair named "a" takes 12 + 1 + 4 = 17 bytes. Any change to the layout has to
// be made in both functions.
void measure_pair(const nvpair &p, meter &m)
{
    // Type code, name length and element count, 32 bits each.
    m.add(4 + 4 + 4);
    m.add(p.name.size());
    // Lengths travel as 32-bit fields, so a longer text would be written with a truncated length.
    if (p.name.size() > UINT32_MAX)
        m.overflow = true;
    nvp::type_info ti = nvp::info_of(p.type);
    switch (ti.k) {
    case nvp::kind::scalar:
    case nvp::kind::array:
        // Dividing avoids a wrapping product; ti.size is nonzero for the numeric kinds handled
        // here.
        if (p.nelem > SIZE_MAX / ti.size)
            m.overflow = true;
        else
            m.add(ti.size * p.nelem);
        break;
    case nvp::kind::string:
    case nvp::kind::string_array:
        for (const std::string &s : p.strs) {
            if (s.size() > UINT32_MAX)
                m.overflow = true;
            m.add(4);
            m.add(s.size());
        }
        break;
    case nvp::kind::nvlist:
    case nvp::kind::nvlist_array:
        for (const nvlist_t *l : p.lists)
            measure_list(l, m);
        break;
    default: break;
    }
}

void measure_list(const nvlist_t *nvl, meter &m)
{
    // Flags and pair count. This is also the smallest size of a nested list, which decode_lists
    // relies on.
    m.add(4 + 4);
    for (const nvpair *p = nvl->head; p != nullptr && !m.overflow; p = p->next)
        measure_pair(*p, m);
}

// --- encoding ------------------------------------------------------------

struct writer {
    unsigned char *out;

    // Shifting takes the low byte first on any host: 0x01020304 with n = 4 becomes 04 03 02 01.
    void put_le(uint64_t v, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            *out++ = static_cast<unsigned char>(v >> (8 * i));
    }
    void put_bytes(const void *src, size_t n)
    {
        if (n > 0)
            std::memcpy(out, src, n);
        out += n;
    }
};

// One host-order numeric element of n bytes as an unsigned integer.
uint64_t load_element(const unsigned char *src, size_t n)
{
    // memcpy into a typed variable avoids misaligned or aliased reads. Widening fills with zeros,
    // so an int32 of -1 becomes 0xffffffff, and put_le then writes only the low n bytes. Sizes
    // other than 1, 2 and 4 are treated as 8.
    switch (n) {
    case 1: return *src;
    case 2: { uint16_t v; std::memcpy(&v, src, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, src, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, src, 8); return v; }
    }
}

// The inverse of load_element. The value is narrowed before the copy because on a big-endian host
// the first bytes of a uint64_t are its high ones.
void store_element(unsigned char *dst, uint64_t v, size_t n)
{
    switch (n) {
    case 1: *dst = static_cast<unsigned char>(v); break;
    case 2: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(dst, &x, 2); break; }
    case 4: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(dst, &x, 4); break; }
    default: std::memcpy(dst, &v, 8); break;
    }
}

void encode_list(const nvlist_t *nvl, writer &w);

// Writes p.nelem as the count but walks strs and lists by their own sizes. The two must agree, or
// a reader would lose its place in the bytes that follow.
void encode_pair(const nvpair &p, writer &w)
{
    nvp::type_info ti = nvp::info_of(p.type);
    w.put_le(static_cast<uint32_t>(p.type), 4);
    w.put_le(p.name.size(), 4);
    w.put_bytes(p.name.data(), p.name.size());
    w.put_le(p.nelem, 4);
    switch (ti.k) {
    case nvp::kind::scalar:
    case nvp::kind::array: {
        auto *src = static_cast<const unsigned char *>(p.data);
        for (uint_t i = 0; i < p.nelem; i++)
            w.put_le(load_element(src + i * ti.size, ti.size), ti.size);
        break;
    }
    case nvp::kind::string:
    case nvp::kind::string_array:
        for (const std::string &s : p.strs) {
            w.put_le(s.size(), 4);
            w.put_bytes(s.data(), s.size());
        }
        break;
    case nvp::kind::nvlist:
    case nvp::kind::nvlist_array:
        for (const nvlist_t *l : p.lists)
            encode_list(l, w);
        break;
    default: break;
    }
}

void encode_list(const nvlist_t *nvl, writer &w)
{
    // The list keeps no pair count, and the count precedes the pairs, so the chain is walked
    // twice.
    uint32_t count = 0;
    for (const nvpair *p = nvl->head; p != nullptr; p = p->next)
        count++;
    w.put_le(nvl->flags, 4);
    w.put_le(count, 4);
    for (const nvpair *p = nvl->head; p != nullptr; p = p->next)
        encode_pair(*p, w);
}

// --- decoding ------------------------------------------------------------

struct reader {
    const unsigned char *in;
    size_t left;

    // Tests the length before touching the buffer; a failed read leaves the position and *v as
    // they were.
    bool get_le(size_t n, uint64_t *v)
    {
        if (left < n)
            return false;
        *v = 0;
        for (size_t i = 0; i < n; i++)
            *v |= static_cast<uint64_t>(in[i]) << (8 * i);
        in += n;
        left -= n;
        return true;
    }
    bool get_u32(uint32_t *v)
    {
        uint64_t x;
        if (!get_le(4, &x))
            return false;
        *v = static_cast<uint32_t>(x);
        return true;
    }
    // A text of len bytes without NUL bytes.
    bool get_text(uint32_t len, std::string *s)
    {
        // The length test must come first, or memchr could scan past the end. A NUL inside would
        // make the text look shorter through the char pointers of the C interface.
        if (left < len || std::memchr(in, '\0', len) != nullptr)
            return false;
        s->assign(reinterpret_cast<const char *>(in), len);
        in += len;
        left -= len;
        return true;
    }
};

// Decoders return 0, EFAULT for malformed input or ENOMEM.
int decode_list(reader &r, int depth, nvlist_t **out);

int decode_numeric(reader &r, nvpair &p, nvp::type_info ti)
{
    // Rejects the count before allocating: 0x20000000 eight-byte elements with 8 bytes left
    // exceeds 8 / 8 = 1. It also keeps the product below from wrapping and guarantees that get_le
    // in the loop succeeds, so its result is not tested.
    if (p.nelem > r.left / ti.size)
        return EFAULT;
    // malloc(0) may return null, which would be mistaken for ENOMEM. An empty array keeps a null
    // data pointer.
    if (p.nelem == 0)
        return 0;
    auto *dst = static_cast<unsigned char *>(std::malloc(ti.size * p.nelem));
    if (dst == nullptr)
        return ENOMEM;
    // Handed to the pair at once, so that the early return for a bad boolean does not lose the
    // block.
    p.data = dst;
    bool boolean = p.type == DATA_TYPE_BOOLEAN_VALUE || p.type == DATA_TYPE_BOOLEAN_ARRAY;
    for (uint_t i = 0; i < p.nelem; i++) {
        uint64_t v = 0;
        r.get_le(ti.size, &v);
        if (boolean && v > 1)
            return EFAULT;
        store_element(dst + i * ti.size, v, ti.size);
    }
    return 0;
}

int decode_strings(reader &r, nvpair &p)
{
    // Each string needs at least its 4-byte length, so a larger count cannot be honest and must
    // not reach reserve.
    if (p.nelem > r.left / 4)
        return EFAULT;
    p.strs.reserve(p.nelem);
    for (uint_t i = 0; i < p.nelem; i++) {
        uint32_t len;
        std::string s;
        if (!r.get_u32(&len) || !r.get_text(len, &s))
            return EFAULT;
        p.strs.push_back(std::move(s));
    }
    // Runs after the last push_back, since short strings may hold their characters inside the
    // object and would take them along when moved.
    p.index_strings();
    return 0;
}

int decode_lists(reader &r, nvpair &p, int depth)
{
    // A nested list takes at least 8 bytes, its flags and pair count.
    if (p.nelem > r.left / 8)
        return EFAULT;
    // With room reserved, push_back cannot throw below, where l is still a raw pointer that
    // nothing else owns.
    p.lists.reserve(p.nelem);
    for (uint_t i = 0; i < p.nelem; i++) {
        nvlist_t *l = nullptr;
        int rc = decode_list(r, depth + 1, &l);
        if (rc != 0)
            return rc;
        p.lists.push_back(l);
    }
    return 0;
}

// Checks that the element count suits the kind before choosing a decoder: none for a flag, exactly
// one for a single value, any number for arrays.
int decode_value(reader &r, nvpair &p, int depth)
{
    nvp::type_info ti = nvp::info_of(p.type);
    bool single = ti.k == nvp::kind::scalar || ti.k == nvp::kind::string || ti.k == nvp::kind::nvlist;
    if (ti.k == nvp::kind::invalid || (ti.k == nvp::kind::flag && p.nelem != 0) ||
        (single && p.nelem != 1))
        return EFAULT;
    switch (ti.k) {
    case nvp::kind::scalar:
    case nvp::kind::array: return decode_numeric(r, p, ti);
    case nvp::kind::string:
    case nvp::kind::string_array: return decode_strings(r, p);
    case nvp::kind::nvlist:
    case nvp::kind::nvlist_array: return decode_lists(r, p, depth);
    default: return 0;
    }
}

// The pair stays in the unique_ptr until its value has decoded completely, so a failure or an
// exception destroys it along with its partial value.
int decode_pair(reader &r, int depth, nvpair **out)
{
    auto p = std::make_unique<nvpair>();
    uint32_t type, namelen;
    if (!r.get_u32(&type) || !r.get_u32(&namelen) || !r.get_text(namelen, &p->name) ||
        !r.get_u32(&p->nelem))
        return EFAULT;
    // Bounds the code before the cast to the enum. Code 0 passes here and depends on info_of
    // reporting it as invalid.
    if (type > DATA_TYPE_DOUBLE)
        return EFAULT;
    p->type = static_cast<data_type_t>(type);
    int rc = decode_value(r, *p, depth);
    if (rc == 0)
        *out = p.release();
    return rc;
}

int decode_list(reader &r, int depth, nvlist_t **out)
{
    uint32_t flags, count;
    // The top list has depth 0, so NVLIST_MAX_DEPTH levels below it are accepted. Testing depth
    // here bounds the recursion through decode_pair and decode_lists, and with it the stack.
    if (depth > NVLIST_MAX_DEPTH || !r.get_u32(&flags) || !r.get_u32(&count) ||
        (flags & ~NV_UNIQUE_NAME) != 0)
        return EFAULT;
    std::unique_ptr<nvlist_t> nvl(new nvlist());
    // Set before pairs go in, because nvp::insert consults the name rule: in a unique list, a
    // repeated name in the buffer leaves only its last pair.
    nvl->flags = flags;
    // The count needs no check up front, as nothing is reserved for it. A false one ends at the
    // first decode_pair that runs out of bytes.
    for (uint32_t i = 0; i < count; i++) {
        nvpair *p = nullptr;
        int rc = decode_pair(r, depth, &p);
        if (rc != 0)
            return rc;
        nvp::insert(nvl.get(), p);
    }
    *out = nvl.release();
    return 0;
}

int packed_size(nvlist_t *nvl, size_t *size)
{
    meter m;
    m.add(header_size);
    measure_list(nvl, m);
    if (m.overflow)
        return EINVAL;
    *size = m.total;
    return 0;
}

} // namespace

extern "C" {

int nvlist_size(nvlist_t *nvl, size_t *size, int encoding)
{
    if (nvl == nullptr || size == nullptr)
        return EINVAL;
    if (encoding != NV_ENCODE_NATIVE)
        return ENOTSUP;
    return packed_size(nvl, size);
}

// A null *bufp asks for a malloc'd buffer that the caller releases with free; otherwise *buflen
// gives the capacity of the caller's own. Both are updated only on success.
int nvlist_pack(nvlist_t *nvl, char **bufp, size_t *buflen, int encoding, int)
{
    if (nvl == nullptr || bufp == nullptr || buflen == nullptr)
        return EINVAL;
    if (encoding != NV_ENCODE_NATIVE)
        return ENOTSUP;
    size_t size;
    int rc = packed_size(nvl, &size);
    if (rc != 0)
        return rc;
    char *buf = *bufp;
    if (buf == nullptr) {
        buf = static_cast<char *>(std::malloc(size));
        if (buf == nullptr)
            return ENOMEM;
    } else if (*buflen < size) {
        return ENOMEM;
    }
    writer w{reinterpret_cast<unsigned char *>(buf)};
    w.put_bytes(magic, header_size);
    encode_list(nvl, w);
    *bufp = buf;
    *buflen = size;
    return 0;
}

// Stores through nvlp only on success, so the caller's pointer is untouched after an error.
int nvlist_unpack(char *buf, size_t buflen, nvlist_t **nvlp, int)
{
    if (buf == nullptr || nvlp == nullptr)
        return EINVAL;
    if (buflen < header_size || std::memcmp(buf, magic, header_size) != 0)
        return EFAULT;
    reader r{reinterpret_cast<const unsigned char *>(buf) + header_size, buflen - header_size};
    nvlist_t *nvl = nullptr;
    int rc;
    // Strings, vectors and make_unique report exhaustion by throwing, and an exception must not
    // leave through the C interface. Unwinding frees the partial list.
    try {
        rc = decode_list(r, 0, &nvl);
    } catch (const std::bad_alloc &) {
        rc = ENOMEM;
    }
    // Bytes after a complete list are an error too, and by then the list exists and has to be
    // freed.
    if (rc == 0 && r.left != 0) {
        nvlist_free(nvl);
        rc = EFAULT;
    }
    if (rc == 0)
        *nvlp = nvl;
    return rc;
}

} // extern "C"
