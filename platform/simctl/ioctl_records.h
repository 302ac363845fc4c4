/*
 * simctl ioctl: the spd ioctl records as the caller holds them, built from
 * the JSON a step gives and rendered back as JSON after the call. Records
 * live in caller memory of their own (below 4 GiB for a 32-bit caller, in
 * the 32-bit forms), so the driver reads and writes them as it would a
 * program's.
 */
#ifndef SIMCTL_IOCTL_RECORDS_H
#define SIMCTL_IOCTL_RECORDS_H

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace spd_records {

/* A bad argument of a step: a bad command line. */
struct bad_step : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* Caller memory of one step: zeroed blocks, mapped below 4 GiB for a 32-bit caller. */
class caller_memory {
public:
    explicit caller_memory(bool low) : low_(low) {}
    ~caller_memory();
    caller_memory(const caller_memory &) = delete;
    caller_memory &operator=(const caller_memory &) = delete;
    uint8_t *alloc(size_t n);

private:
    bool low_;
    std::vector<std::pair<void *, size_t>> maps_;
};

/* The argument of one ioctl step, in caller memory. */
class ioctl_arg {
public:
    virtual ~ioctl_arg() = default;
    /* The address handed to plat_ioctl. */
    virtual intptr_t address() const = 0;
    /* Adds "record", "hex" and the step's other members after the call. */
    virtual void render(json_t *line) const = 0;
};

/* The argument of a code (an spd.h name's value) from its JSON (may be NULL). */
std::unique_ptr<ioctl_arg> make_arg(int code, const json_t *json, bool ilp32, caller_memory &mem);

/* The value of an spd.h ioctl name, or -1. */
long ioctl_code(const std::string &name);

std::string hex(const void *p, size_t n);

} // namespace spd_records

#endif
