// Tests of the packed form: the documented byte layout, round trips of every
// data type, caller buffers, and hostile input (every truncation, corrupted
// bytes, huge counts, deep nesting, invalid fields).

#include "libnvpair.h"
#include "type_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Frees the list even when a failed ASSERT leaves the test early.
struct list_deleter {
    void operator()(nvlist_t *l) const { nvlist_free(l); }
};
using list_ptr = std::unique_ptr<nvlist_t, list_deleter>;
using bytes = std::vector<unsigned char>;

// The null buf makes nvlist_pack allocate, hence the free once the bytes are copied.
bytes pack(nvlist_t *l)
{
    char *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(nvlist_pack(l, &buf, &len, NV_ENCODE_NATIVE, 0), 0);
    bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// Takes its own copy of the bytes because nvlist_unpack wants a mutable pointer. Whatever *out
// held is freed, and it ends up null on any error, so tests can reuse one list_ptr.
int unpack(bytes b, list_ptr *out)
{
    nvlist_t *l = nullptr;
    b.reserve(1); // a real pointer even for an empty buffer
    int rc = nvlist_unpack(reinterpret_cast<char *>(b.data()), b.size(), &l, 0);
    out->reset(rc == 0 ? l : nullptr);
    return rc;
}

// Little-endian builders for hand-made buffers.
void u32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Appends the characters without a length; callers write that themselves, which lets a case state
// a false one.
void text(bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
}

bytes header()
{
    return {'N', 'V', 'L', '1'};
}

// The name length is always the true one, while nelem is written as given and need not match what
// follows.
void pair_header(bytes &b, uint32_t type, const std::string &name, uint32_t nelem)
{
    u32(b, type);
    u32(b, static_cast<uint32_t>(name.size()));
    text(b, name);
    u32(b, nelem);
}

TEST(NvPack, LayoutIsLittleEndianAndDocumented)
{
    nvlist_t *raw = nullptr;
    ASSERT_EQ(nvlist_alloc(&raw, NV_UNIQUE_NAME, 0), 0);
    list_ptr l(raw);
    // Four different bytes, so that any mistake in byte order shows.
    ASSERT_EQ(nvlist_add_int32(l.get(), "a", 0x01020304), 0);
    ASSERT_EQ(nvlist_add_string(l.get(), "s", "xy"), 0);
    ASSERT_EQ(nvlist_add_boolean(l.get(), "f"), 0);

    // Built by hand rather than with the library, so a matching error in packing and unpacking
    // cannot hide. The parts are 4 for the magic, 8 for flags and count, then 17, 19 and 13 for
    // the pairs, 61 bytes in all.
    bytes expect = header();
    u32(expect, NV_UNIQUE_NAME);
    u32(expect, 3);
    pair_header(expect, DATA_TYPE_INT32, "a", 1);
    expect.insert(expect.end(), {0x04, 0x03, 0x02, 0x01});
    pair_header(expect, DATA_TYPE_STRING, "s", 1);
    u32(expect, 2);
    text(expect, "xy");
    pair_header(expect, DATA_TYPE_BOOLEAN, "f", 0);
    EXPECT_EQ(pack(l.get()), expect);

    size_t size = 0;
    ASSERT_EQ(nvlist_size(l.get(), &size, NV_ENCODE_NATIVE), 0);
    EXPECT_EQ(size, expect.size());
}

TEST(NvPack, EveryTypeRoundTrips)
{
    list_ptr l(nvtest::make_all_types_list());
    ASSERT_NE(l, nullptr);
    bytes packed = pack(l.get());
    list_ptr back;
    ASSERT_EQ(unpack(packed, &back), 0);
    nvtest::check_all_types_list(back.get());
    // Packing again also compares pair order and flags byte for byte.
    EXPECT_EQ(pack(back.get()), packed);
}

TEST(NvPack, UnpackedListKeepsItsNameRule)
{
    nvlist_t *raw = nullptr;
    ASSERT_EQ(nvlist_alloc(&raw, NV_UNIQUE_NAME, 0), 0);
    list_ptr l(raw);
    nvlist_add_int32(l.get(), "a", 1);
    list_ptr back;
    ASSERT_EQ(unpack(pack(l.get()), &back), 0);
    // Replaces the first value only if the unique-name flag travelled in the buffer; otherwise
    // lookup would still find 1 and the walk below would see two pairs.
    nvlist_add_int32(back.get(), "a", 2);
    int32_t v = 0;
    ASSERT_EQ(nvlist_lookup_int32(back.get(), "a", &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(nvlist_next_nvpair(back.get(), nvlist_next_nvpair(back.get(), nullptr)), nullptr);
}

TEST(NvPack, CallerBuffer)
{
    list_ptr l(nvtest::make_all_types_list());
    size_t size = 0;
    ASSERT_EQ(nvlist_size(l.get(), &size, NV_ENCODE_NATIVE), 0);
    std::vector<char> buf(size);
    char *p = buf.data();
    // One byte too few must be refused; p is then used again, which relies on the failed call
    // leaving it alone.
    size_t len = size - 1;
    EXPECT_EQ(nvlist_pack(l.get(), &p, &len, NV_ENCODE_NATIVE, 0), ENOMEM);
    len = size;
    ASSERT_EQ(nvlist_pack(l.get(), &p, &len, NV_ENCODE_NATIVE, 0), 0);
    // The caller's buffer is filled in place, not exchanged for a new one.
    EXPECT_EQ(p, buf.data());
    EXPECT_EQ(len, size);
    EXPECT_EQ(bytes(buf.begin(), buf.end()), pack(l.get()));
    // 1 stands for any encoding other than NV_ENCODE_NATIVE.
    EXPECT_EQ(nvlist_pack(l.get(), &p, &len, 1, 0), ENOTSUP);
    EXPECT_EQ(nvlist_size(l.get(), &size, 1), ENOTSUP);
}

TEST(NvPack, EveryTruncationFails)
{
    list_ptr l(nvtest::make_all_types_list());
    bytes packed = pack(l.get());
    // Covers each proper prefix, from the empty buffer to one missing only its last byte. The
    // counts and lengths still promise the full data, so decoding has to run short somewhere.
    for (size_t n = 0; n < packed.size(); n++) {
        list_ptr back;
        EXPECT_EQ(unpack(bytes(packed.begin(), packed.begin() + n), &back), EFAULT) << n;
    }
    // The opposite case: the list decodes completely, but one byte is left over.
    bytes longer = packed;
    longer.push_back(0);
    list_ptr back;
    EXPECT_EQ(unpack(longer, &back), EFAULT);
}

TEST(NvPack, CorruptedBytesNeverCrash)
{
    list_ptr l(nvtest::make_all_types_list());
    bytes packed = pack(l.get());
    size_t accepted = 0;
    for (size_t i = 0; i < packed.size(); i++) {
        for (unsigned char v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
            bytes b = packed;
            // Writing the value already there would test the intact buffer and inflate accepted.
            if (b[i] == v)
                continue;
            b[i] = v;
            list_ptr back;
            int rc = unpack(b, &back);
            // ENOMEM is not allowed here: it could mean that a corrupted count reached an
            // allocation before being compared with the bytes that remain.
            ASSERT_TRUE(rc == 0 || rc == EFAULT) << i << " " << rc;
            if (rc == 0) {
                // Whatever was accepted is a well-formed list that packs again.
                accepted++;
                bytes again = pack(back.get());
                EXPECT_FALSE(again.empty());
            }
        }
    }
    // Changing a value byte keeps the buffer valid, so some variants pass.
    EXPECT_GT(accepted, 0u);
}

struct hostile_case {
    const char *what;
    bytes data;
};

// The count is written as given, so a case can promise pairs it does not supply.
bytes list_of(uint32_t flags, uint32_t count)
{
    bytes b = header();
    u32(b, flags);
    u32(b, count);
    return b;
}

std::vector<hostile_case> hostile_cases()
{
    std::vector<hostile_case> cases;
    // Flags and count are valid zeros, leaving the fourth magic byte as the only fault.
    cases.push_back({"bad magic", {'N', 'V', 'L', '2', 0, 0, 0, 0, 0, 0, 0, 0}});
    cases.push_back({"empty", {}});
    cases.push_back({"huge pair count", list_of(0, 0xffffffff)});
    cases.push_back({"unknown flags", list_of(0x2, 0)});
    {
        bytes b = list_of(0, 1);
        // One past DATA_TYPE_DOUBLE, the highest code.
        pair_header(b, 28, "x", 1);
        u32(b, 0);
        cases.push_back({"unknown type", b});
    }
    {
        bytes b = list_of(0, 1);
        pair_header(b, 0, "x", 0);
        cases.push_back({"type zero", b});
    }
    {
        bytes b = list_of(0, 1);
        // Five bytes follow, room for 5 / 4 = 1 string at most.
        pair_header(b, DATA_TYPE_STRING_ARRAY, "x", 0xffffffff);
        u32(b, 1);
        text(b, "a");
        cases.push_back({"huge string count", b});
    }
    {
        bytes b = list_of(0, 1);
        // 0x20000000 elements of 8 bytes make 2^32, which wraps to 0 in a 32-bit size_t. A check
        // on the product could therefore pass, while the one by division does not.
        pair_header(b, DATA_TYPE_UINT64_ARRAY, "x", 0x20000000);
        u32(b, 0);
        u32(b, 0);
        cases.push_back({"huge numeric count", b});
    }
    {
        bytes b = list_of(0, 1);
        pair_header(b, DATA_TYPE_NVLIST_ARRAY, "x", 0x7fffffff);
        u32(b, 0);
        u32(b, 0);
        cases.push_back({"huge list count", b});
    }
    {
        bytes b = list_of(0, 1);
        pair_header(b, DATA_TYPE_STRING, "x", 1);
        // So close to 2^32 that adding it to a 32-bit offset could wrap; the reader compares it
        // with the 3 bytes left instead.
        u32(b, 0xfffffff0);
        text(b, "abc");
        cases.push_back({"huge string length", b});
    }
    {
        bytes b = list_of(0, 1);
        // Written field by field, since pair_header would put in the true name length.
        u32(b, DATA_TYPE_INT32);
        u32(b, 0xffffffff);
        text(b, "x");
        cases.push_back({"huge name length", b});
    }
    {
        bytes b = list_of(0, 1);
        // The explicit length 3 keeps the NUL; built from the literal alone, the string would end
        // before it.
        pair_header(b, DATA_TYPE_INT32, std::string("a\0b", 3), 1);
        u32(b, 1);
        cases.push_back({"NUL in name", b});
    }
    {
        bytes b = list_of(0, 1);
        pair_header(b, DATA_TYPE_STRING, "x", 1);
        u32(b, 3);
        text(b, std::string("a\0b", 3));
        cases.push_back({"NUL in string", b});
    }
    {
        bytes b = list_of(0, 1);
        pair_header(b, DATA_TYPE_BOOLEAN_VALUE, "x", 1);
        u32(b, 2);
        cases.push_back({"boolean value 2", b});
    }
    {
        bytes b = list_of(0, 1);
        // Both elements are present in full, so only the rule of one element per scalar can reject
        // this.
        pair_header(b, DATA_TYPE_INT32, "x", 2);
        u32(b, 1);
        u32(b, 2);
        cases.push_back({"scalar with two elements", b});
    }
    {
        bytes b = list_of(0, 1);
        pair_header(b, DATA_TYPE_BOOLEAN, "x", 1);
        cases.push_back({"flag with an element", b});
    }
    return cases;
}

TEST(NvPack, HostileBuffersAreRejected)
{
    for (const auto &c : hostile_cases()) {
        list_ptr back;
        EXPECT_EQ(unpack(c.data, &back), EFAULT) << c.what;
        EXPECT_EQ(back, nullptr) << c.what;
    }
    nvlist_t *l = nullptr;
    EXPECT_EQ(nvlist_unpack(nullptr, 4, &l, 0), EINVAL);
}

// A chain of lists nested depth levels below the top one.
bytes nested(int depth)
{
    // Each list's only pair is the nested list, so every level is just appended and nothing has to
    // be closed. For depth 2 the pair counts are 1, 1 and 0, the last ending the chain.
    bytes b = list_of(0, depth > 0 ? 1 : 0);
    for (int i = 0; i < depth; i++) {
        pair_header(b, DATA_TYPE_NVLIST, "n", 1);
        u32(b, 0);
        u32(b, i + 1 < depth ? 1 : 0);
    }
    return b;
}

TEST(NvPack, NestingIsBounded)
{
    list_ptr back;
    ASSERT_EQ(unpack(nested(NVLIST_MAX_DEPTH), &back), 0);
    int depth = 0;
    // Steps down until a list has no "n", counting the levels really built rather than trusting
    // the return code.
    for (nvlist_t *l = back.get();;) {
        nvlist_t *sub = nullptr;
        if (nvlist_lookup_nvlist(l, "n", &sub) != 0)
            break;
        l = sub;
        depth++;
    }
    EXPECT_EQ(depth, NVLIST_MAX_DEPTH);
    EXPECT_EQ(unpack(nested(NVLIST_MAX_DEPTH + 1), &back), EFAULT);
    // Far beyond the limit, to show that recursion stops at the bound instead of growing with the
    // input.
    EXPECT_EQ(unpack(nested(100000), &back), EFAULT);
}

} // namespace
