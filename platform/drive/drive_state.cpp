// The persistent drive state: JSON under <root>/var/sim/drives, one file per
// drive, read and written whole for every command under an flock() of
// <ctd>.lock, so no reader ever meets a write in progress.
//
// The state is rewritten in place, never replaced by a rename: a rename over
// a file in the drives' shared folder takes that folder's lock and makes
// the file system flush the new file first, which runs the commands of all
// drives one after the other. A process that dies in the middle of a write
// must not leave half a state, so every write goes to a journal first: the
// new image with its length and checksum at the start of the lock file
// (which every command holds open anyway), then the state file in place,
// then the journal is marked done. A command that finds a complete journal
// not marked done writes its image to the state file before anything else;
// an incomplete one is ignored (the state file was not touched yet).
//
// The state file, the lock file and the transcript are opened only when
// they are regular files and never through a final symbolic link: a FIFO
// there fails the command at once instead of stalling it, and a link never
// has the state or the transcript written where it points.

#include "drive_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jansson.h>

#include "plat_fileio.h"
#include "plat_root.h"

namespace drive_sim {

namespace {

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// Authorities whose credentials each family keeps.
const char *const opal_authorities[] = {"MSID", "SID", "Admin1", "User1", "PSID"};
const char *const enterprise_authorities[] = {"MSID", "BandMaster0", "EraseMaster"};

json_t *hex(const bytes &b)
{
    return json_string(to_hex(b).c_str());
}

json_t *names(const std::vector<std::string> &v)
{
    json_t *a = json_array();
    for (const auto &s : v)
        json_array_append_new(a, json_string(s.c_str()));
    return a;
}

json_t *range_json(const range_state &r)
{
    json_t *lor = json_array();
    for (uint32_t t : r.lock_on_reset)
        json_array_append_new(lor, json_integer(t));
    return json_pack("{s:b,s:b,s:b,s:b,s:o}", "readLockEnabled", r.read_lock_enabled, "writeLockEnabled",
                     r.write_lock_enabled, "readLocked", r.read_locked, "writeLocked", r.write_locked,
                     "lockOnReset", lor);
}

json_t *replies_json(const std::map<uint16_t, bytes> &m)
{
    json_t *o = json_object();
    for (const auto &[comid, b] : m)
        json_object_set_new(o, std::to_string(comid).c_str(), hex(b));
    return o;
}

json_t *state_json(const drive_state &s)
{
    json_t *cpin = json_object(), *tries = json_object(), *sessions = json_array(), *used = json_object();
    for (const auto &[k, v] : s.cpin)
        json_object_set_new(cpin, k.c_str(), hex(v));
    for (const auto &[k, v] : s.tries)
        json_object_set_new(tries, k.c_str(), json_integer(v));
    for (const auto &se : s.sessions)
        json_array_append_new(sessions, json_pack("{s:i,s:I,s:I,s:s,s:s,s:b,s:o}", "comId", se.comid, "tsn",
                                                  (json_int_t)se.tsn, "hsn", (json_int_t)se.hsn, "sp",
                                                  se.sp.c_str(), "authority", se.authority.c_str(), "write",
                                                  se.write, "authenticated", names(se.authenticated)));
    for (const auto &[k, v] : s.faults_used)
        json_object_set_new(used, k.c_str(), json_integer(v));
    json_t *o = json_object();
    json_object_set_new(o, "cpin", cpin);
    json_object_set_new(o, "tries", tries);
    json_object_set_new(o, "user1Enabled", json_boolean(s.user1_enabled));
    json_object_set_new(o, "lockingActive", json_boolean(s.locking_active));
    json_object_set_new(o, "range", range_json(s.range));
    json_object_set_new(o, "dataStore", hex(s.data_store));
    json_object_set_new(o, "dataStoreAce", json_pack("{s:o,s:o}", "get", names(s.data_store_get_ace), "set",
                                                     names(s.data_store_set_ace)));
    json_object_set_new(o, "keyGeneration", json_integer((json_int_t)s.key_generation));
    json_object_set_new(o, "formats", json_integer(s.formats));
    json_object_set_new(o, "formatPollsLeft", json_integer(s.format_polls_left));
    json_object_set_new(o, "sessions", sessions);
    json_object_set_new(o, "nextTsn", json_integer(s.next_tsn));
    json_object_set_new(o, "responses", replies_json(s.responses));
    json_object_set_new(o, "p2Responses", replies_json(s.p2_responses));
    json_object_set_new(o, "faultsUsed", used);
    json_object_set_new(o, "comPackets", json_integer(s.compackets));
    json_object_set_new(o, "gone", json_boolean(s.gone));
    json_object_set_new(o, "discoveryBroken", json_boolean(s.discovery_broken));
    return o;
}

// Readers of a state file. A state file is ours, but a person may have
// edited it: anything malformed fails the command with a message.
struct reader {
    std::string path;
    bool ok = true;

    const json_t *member(const json_t *o, const char *k, bool (*is)(const json_t *))
    {
        const json_t *v = json_object_get(o, k);
        if (v == nullptr || !is(v))
            ok = false;
        return v;
    }
    bool flag(const json_t *o, const char *k)
    {
        const json_t *v = member(o, k, [](const json_t *j) { return json_is_boolean(j); });
        return v != nullptr && json_is_true(v);
    }
    uint64_t number(const json_t *o, const char *k)
    {
        const json_t *v = member(o, k, [](const json_t *j) { return json_is_integer(j) && json_integer_value(j) >= 0; });
        return v != nullptr && ok ? (uint64_t)json_integer_value(v) : 0;
    }
    bytes hexbytes(const json_t *v)
    {
        bytes b;
        if (!json_is_string(v) || !from_hex(json_string_value(v), b))
            ok = false;
        return b;
    }
    std::string text(const json_t *o, const char *k)
    {
        const json_t *v = member(o, k, [](const json_t *j) { return json_is_string(j); });
        return v != nullptr ? json_string_value(v) : "";
    }
    std::vector<std::string> names(const json_t *v)
    {
        std::vector<std::string> out;
        size_t i;
        json_t *e;
        if (!json_is_array(v))
            ok = false;
        json_array_foreach(v, i, e) {
            if (!json_is_string(e))
                ok = false;
            else
                out.push_back(json_string_value(e));
        }
        return out;
    }
    std::map<uint16_t, bytes> replies(const json_t *o)
    {
        std::map<uint16_t, bytes> m;
        const char *k;
        json_t *v;
        if (!json_is_object(o))
            ok = false;
        json_object_foreach(const_cast<json_t *>(o), k, v) {
            char *end = nullptr;
            unsigned long n = strtoul(k, &end, 10);
            if (*end != '\0' || n > 0xffff)
                ok = false;
            m[(uint16_t)n] = hexbytes(v);
        }
        return m;
    }
};

void read_range(reader &r, const json_t *j, range_state &out)
{
    if (!json_is_object(j)) {
        r.ok = false;
        return;
    }
    out.read_lock_enabled = r.flag(j, "readLockEnabled");
    out.write_lock_enabled = r.flag(j, "writeLockEnabled");
    out.read_locked = r.flag(j, "readLocked");
    out.write_locked = r.flag(j, "writeLocked");
    out.lock_on_reset.clear();
    const json_t *lor = json_object_get(j, "lockOnReset");
    size_t i;
    json_t *e;
    if (!json_is_array(lor))
        r.ok = false;
    json_array_foreach(lor, i, e) {
        if (!json_is_integer(e))
            r.ok = false;
        else
            out.lock_on_reset.push_back((uint32_t)json_integer_value(e));
    }
}

bool read_state(const json_t *o, const std::string &path, drive_state &s)
{
    reader r{path};
    if (!json_is_object(o))
        return false;
    const char *k;
    json_t *v;
    const json_t *cpin = json_object_get(o, "cpin"), *tries = json_object_get(o, "tries");
    if (!json_is_object(cpin) || !json_is_object(tries))
        return false;
    json_object_foreach(const_cast<json_t *>(cpin), k, v) s.cpin[k] = r.hexbytes(v);
    json_object_foreach(const_cast<json_t *>(tries), k, v) {
        if (!json_is_integer(v))
            return false;
        s.tries[k] = (uint32_t)json_integer_value(v);
    }
    s.user1_enabled = r.flag(o, "user1Enabled");
    s.locking_active = r.flag(o, "lockingActive");
    read_range(r, json_object_get(o, "range"), s.range);
    s.data_store = r.hexbytes(json_object_get(o, "dataStore"));
    const json_t *ace = json_object_get(o, "dataStoreAce");
    s.data_store_get_ace = r.names(json_object_get(ace, "get"));
    s.data_store_set_ace = r.names(json_object_get(ace, "set"));
    s.key_generation = r.number(o, "keyGeneration");
    if (json_object_get(o, "formats") != nullptr)
        s.formats = (uint32_t)r.number(o, "formats");
    if (json_object_get(o, "formatPollsLeft") != nullptr)
        s.format_polls_left = (uint32_t)r.number(o, "formatPollsLeft");
    s.next_tsn = (uint32_t)r.number(o, "nextTsn");
    size_t i;
    json_t *e;
    const json_t *sessions = json_object_get(o, "sessions");
    if (!json_is_array(sessions))
        return false;
    json_array_foreach(sessions, i, e) {
        session se;
        se.comid = (uint16_t)r.number(e, "comId");
        se.tsn = (uint32_t)r.number(e, "tsn");
        se.hsn = (uint32_t)r.number(e, "hsn");
        se.sp = r.text(e, "sp");
        se.authority = r.text(e, "authority");
        se.write = r.flag(e, "write");
        se.authenticated = r.names(json_object_get(e, "authenticated"));
        s.sessions.push_back(se);
    }
    s.responses = r.replies(json_object_get(o, "responses"));
    s.p2_responses = r.replies(json_object_get(o, "p2Responses"));
    const json_t *used = json_object_get(o, "faultsUsed");
    if (!json_is_object(used))
        return false;
    json_object_foreach(const_cast<json_t *>(used), k, v) {
        if (!json_is_integer(v))
            return false;
        s.faults_used[k] = (uint32_t)json_integer_value(v);
    }
    // Members that older states lack.
    if (json_object_get(o, "comPackets") != nullptr)
        s.compackets = (uint32_t)r.number(o, "comPackets");
    if (json_object_get(o, "gone") != nullptr)
        s.gone = r.flag(o, "gone");
    if (json_object_get(o, "discoveryBroken") != nullptr)
        s.discovery_broken = r.flag(o, "discoveryBroken");
    return r.ok && s.data_store.size() == data_store_size;
}

bool write_at(int fd, const std::string &text, off_t at)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, at + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// The state file rewritten in place with text.
bool write_in_place(const std::string &path, const std::string &text, std::string &why)
{
    int fd = plat::open_regular(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = path + ": " + plat::read_error_text(errno);
        return false;
    }
    bool ok = write_at(fd, text, 0) && ftruncate(fd, (off_t)text.size()) == 0;
    if (!ok)
        why = path + ": " + strerror(errno);
    close(fd);
    return ok;
}

// The journal at the start of the lock file: "SIMJ <length> <checksum>\n"
// and the image; done when its first bytes are "done".
const char journal_magic[] = "SIMJ";
constexpr size_t journal_head = 4 + 1 + 8 + 1 + 16 + 1;

uint64_t checksum(const char *p, size_t n)
{
    uint64_t h = 14695981039346656037ULL; // FNV-1a
    for (size_t i = 0; i < n; i++)
        h = (h ^ (uint8_t)p[i]) * 1099511628211ULL;
    return h;
}

bool write_journal(int fd, const std::string &text)
{
    char head[journal_head + 1];
    snprintf(head, sizeof(head), "%s %08zx %016llx\n", journal_magic, text.size(),
             (unsigned long long)checksum(text.data(), text.size()));
    return write_at(fd, std::string(head, journal_head) + text, 0);
}

bool journal_done(int fd)
{
    return write_at(fd, "done", 0);
}

// The image of a complete journal that is not marked done; false when there is none.
bool pending_journal(int fd, std::string &text)
{
    char head[journal_head + 1] = {};
    if (pread(fd, head, journal_head, 0) != (ssize_t)journal_head || memcmp(head, journal_magic, 4) != 0)
        return false;
    size_t len = 0;
    unsigned long long sum = 0;
    if (sscanf(head + 5, "%8zx %16llx", &len, &sum) != 2 || len > (16u << 20))
        return false;
    text.assign(len, '\0');
    return pread(fd, &text[0], len, journal_head) == (ssize_t)len && checksum(text.data(), len) == sum;
}

} // namespace

drive_state factory_state(const drive_desc &d)
{
    drive_state s;
    s.data_store.assign(data_store_size, 0);
    s.cpin["MSID"] = d.msid;
    if (d.fam == family::enterprise) {
        s.cpin["BandMaster0"] = d.owned ? d.owned_pin : d.msid;
        s.cpin["EraseMaster"] = d.msid;
        for (const char *a : enterprise_authorities)
            s.tries[a] = 0;
    } else {
        s.cpin["SID"] = d.owned ? d.owned_pin : d.msid;
        s.cpin["Admin1"] = d.owned ? d.owned_pin : bytes();
        s.cpin["User1"] = bytes();
        s.cpin["PSID"] = d.psid;
        s.locking_active = d.owned;
        for (const char *a : opal_authorities)
            s.tries[a] = 0;
    }
    if (d.owned) {
        s.range.read_lock_enabled = s.range.write_lock_enabled = true;
        s.range.read_locked = s.range.write_locked = d.owned_locked;
    }
    return s;
}

std::string state_dir()
{
    return plat_path("/var/sim/drives");
}

std::string state_path(const std::string &ctd)
{
    return state_dir() + "/" + ctd + ".json";
}

std::string transcript_path(const std::string &ctd)
{
    return state_dir() + "/" + ctd + ".log";
}

std::string owner_path(const std::string &ctd)
{
    return state_dir() + "/" + ctd + ".owner";
}

locked_state::~locked_state()
{
    if (lock_fd_ >= 0)
        close(lock_fd_); // releases the flock
}

bool locked_state::open(const drive_desc &d, std::string &why)
{
    desc_ = &d;
    plat::make_folders(state_dir()); // a failure shows in the lock file's open
    std::string lock = state_dir() + "/" + d.ctd + ".lock";
    lock_fd_ = plat::open_lock_file(lock, O_RDWR);
    if (lock_fd_ < 0) {
        why = lock + ": " + plat::read_error_text(errno);
        return false;
    }
    // A holder keeps the lock for one command: the drive's pause and a
    // read and rewrite of its state.
    if (int err = plat::lock_within(lock_fd_, (int)d.latency_ms + plat::lock_wait_ms); err != 0) {
        why = lock + ": " + strerror(err);
        return false;
    }
    std::string path = state_path(d.ctd), image;
    if (pending_journal(lock_fd_, image) && (!write_in_place(path, image, why) || !journal_done(lock_fd_)))
        return false; // a write that a dead process left half-way, completed first
    struct stat st;
    if (plat::file_status(path, st, false) != 0) {
        state_ = factory_state(d);
        return save(why);
    }
    // Read whole at once: jansson's own file reader takes a character at a
    // time, which every command of every drive would pay for.
    std::string text;
    json_ptr j(plat::read_file(path, text) == 0 ? json_loadb(text.data(), text.size(), 0, nullptr) : nullptr);
    state_ = drive_state();
    if (!j || !read_state(j.get(), path, state_)) {
        why = path + ": not a drive state (remove it to start from the description)";
        return false;
    }
    return true;
}

bool locked_state::save(std::string &why)
{
    json_ptr j(state_json(state_));
    char *text = json_dumps(j.get(), JSON_INDENT(1) | JSON_PRESERVE_ORDER);
    if (text == nullptr) {
        why = "out of memory";
        return false;
    }
    std::string image = std::string(text) + "\n";
    free(text);
    if (!write_journal(lock_fd_, image)) {
        why = state_dir() + "/" + desc_->ctd + ".lock: " + strerror(errno);
        return false;
    }
    return write_in_place(state_path(desc_->ctd), image, why) && journal_done(lock_fd_);
}

bool locked_state::use_fault(const char *name, uint32_t count)
{
    uint32_t &used = state_.faults_used[name];
    if (used >= count)
        return false;
    used++;
    return true;
}

void append_transcript(const std::string &ctd, const std::string &line)
{
    plat::append_file(transcript_path(ctd), line + "\n", 0600);
}

void power_cycle(drive_state &s)
{
    s.sessions.clear();
    s.responses.clear();
    s.p2_responses.clear();
    for (auto &t : s.tries)
        t.second = 0;
    s.faults_used["comIdBusy"] = 1;
    s.gone = false;
    s.discovery_broken = false;
    for (uint32_t t : s.range.lock_on_reset)
        if (t == 0) {
            s.range.read_locked = true;
            s.range.write_locked = true;
        }
}

} // namespace drive_sim
