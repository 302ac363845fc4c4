// The front end's wire in bytes, for the tests that drive its decisions:
// big-endian words and lengths, and frames of a length and the bytes.
#ifndef REQUEST_FRONT_TESTS_WIRE_BYTES_H
#define REQUEST_FRONT_TESTS_WIRE_BYTES_H

#include <cstdint>
#include <string>

namespace wire_bytes {

inline std::string be32(uint32_t v)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back((char)((v >> shift) & 0xff));
    return s;
}

inline std::string be64(uint64_t v)
{
    std::string s;
    for (int shift = 56; shift >= 0; shift -= 8)
        s.push_back((char)((v >> shift) & 0xff));
    return s;
}

inline std::string frame(const std::string &bytes)
{
    return be64(bytes.size()) + bytes;
}

} // namespace wire_bytes

#endif
