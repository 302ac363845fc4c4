/*
 * Unit-test support: a machine of simulated drives under the test
 * process's machine root, what the drives keep (state and transcript), and
 * a recording pause function so retry ladders run at once.
 */
#ifndef SIM_MACHINE_H
#define SIM_MACHINE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <jansson.h>
#include <libnvpair.h>

#include "tcg_drive.h"

namespace sv_test {

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

/* The machine root of this test process. */
const std::string &root();

/* The drives of the machine: a JSON array of drive descriptions; nodes made, old drive states removed. */
void set_drives(const std::string &drives, const std::string &hostid = "\"0x8a3f1c02\"");

/* A drive description: {"ctd": ..., "family": ..., "wwn": ...} plus more members (",..." text). */
std::string drive(const std::string &ctd, const std::string &family, const std::string &wwn,
                  const std::string &more = "");

/* A drive's state file, and its transcript lines. */
json_ptr state(const std::string &ctd);
std::vector<json_ptr> transcript(const std::string &ctd);
/* Transcript lines whose member equals a text ("method", "Set"). */
size_t count_lines(const std::string &ctd, const char *member, const char *text);

/* Member access by a path of keys: at(j, {"range", "readLocked"}). */
json_t *at(json_t *j, std::initializer_list<const char *> path);
std::string hex_member(json_t *j, std::initializer_list<const char *> path);

/* The pauses asked for since the last call of record_pauses(), in milliseconds. */
void record_pauses();
std::vector<uint32_t> &pauses();
uint64_t paused_total();

/* An open handle closed at the end of the scope. */
struct handle {
    tcg_drv_data_t *drv = nullptr;
    int err = 0;
    explicit handle(const std::string &ctd, bool allow_busy = false);
    ~handle();
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    tcg_drv_data_t *operator->() const { return drv; }
};

/* A 32-byte buffer holding bytes 0, 1, 2, ... plus start. */
std::vector<uint8_t> counting_pin(uint8_t start = 0);
std::string hex(const std::vector<uint8_t> &b);

/* The PIN that the key of bytes key_start, key_start + 1, ... gives a drive. */
std::vector<uint8_t> pin_of(uint8_t key_start, uint64_t wwn);
/* A key file with P = bytes 00 to 1f and S = bytes 20 to 3f (other key material removed first). */
void standard_key_file();

/* libsedvault_get_authorization_status of a drive. */
struct status {
    int ret;
    boolean_t sup, en, lk;
};
status query(const char *ctd);

/* The debug output (switched on) while it lives. */
class debug_capture {
public:
    debug_capture();
    ~debug_capture();
    debug_capture(const debug_capture &) = delete;
    debug_capture &operator=(const debug_capture &) = delete;
    /* Ends the capture (at the first call) and returns what was written. */
    std::string text();

private:
    FILE *saved_;
    int saved_output_;
    char *buf_ = nullptr;
    size_t len_ = 0;
    std::string text_;
    bool done_ = false;
};

/* The events the sink recorded (one JSON line each), and how many lines hold a text. */
std::string events();
size_t count_events(const std::string &text);
void clear_events();

/* A packed name-value list of the members add puts in. */
std::vector<uint8_t> packed(const std::function<void(nvlist_t *)> &add);

} // namespace sv_test

#endif
