// The replay. A position counts files back from the current log: 0 is the
// current log, k is rotation k - 1. Looking back, a file whose first record
// newer than the time stops its iteration (-2) sends the replay one
// position further back, as does an empty file; a file that holds records
// but none newer, a missing one, or one that is not a readable regular file
// ends the look-back. From there the replay walks forward, handing over
// every newer record of each file, until the current log is done.
//
// The position counter is 8 bits wide: position 255 (rotation 254) is the
// oldest file the look-back reaches, as if the next one were missing.

#include "libovfmd.h"

#include <plat_root.h>

#include "plat_fileio.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

const char *const logfnames[] = {"errlog", "fltlog", "infolog_hival"};
const char *const FMD_DIR = "/var/fm/fmd";
constexpr size_t MACHINE_PATH_MAX = 64; // a path on the machine: 63 characters and its NUL
constexpr int LOOK_BACK_STOP = -2;      // a record result that ends a file while looking back

// The replay state.
typedef struct ovfmd_arg {
    ovfmd_cb_f *oa_cb;
    struct timeval *oa_tv;
    uint8_t oa_recs;    // newer records met in the current file
    uint8_t oa_counter; // the position
    uint8_t oa_check;   // 1 while looking back
} ovfmd_arg_t;

// The path, under the machine root, of the file at a position; false when
// it does not fit.
bool file_path(uint32_t log, int position, char (&out)[PATH_MAX])
{
    char on_machine[MACHINE_PATH_MAX];
    int n = position == 0
                ? std::snprintf(on_machine, sizeof(on_machine), "%s/%s", FMD_DIR, logfnames[log])
                : std::snprintf(on_machine, sizeof(on_machine), "%s/%s.%d", FMD_DIR, logfnames[log], position - 1);
    return n > 0 && (size_t)n < sizeof(on_machine) && plat_path(on_machine, out, sizeof(out)) != nullptr;
}

bool readable(const char *path)
{
    int fd = plat::open_regular(path, O_RDONLY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int on_record(fmd_log_t *, const fmd_log_record_t *rec, void *arg)
{
    auto *oa = static_cast<ovfmd_arg_t *>(arg);
    if (oa->oa_recs < UINT8_MAX)
        oa->oa_recs++;
    return oa->oa_check ? LOOK_BACK_STOP : oa->oa_cb(rec);
}

int skip_damaged(fmd_log_t *, void *)
{
    return 0;
}

// Iterates one file. The result of the iteration, or -1 when the file
// cannot be opened; *count becomes the records the file holds.
int replay_file(const char *path, ovfmd_arg_t &oa, uint64_t *count)
{
    int err = 0;
    fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, path, &err);
    if (lp == nullptr)
        return -1;
    fmd_log_filter_t after = {fmd_log_filter_after, oa.oa_tv};
    oa.oa_recs = 0;
    int r = fmd_log_xiter(lp, FMD_LOG_XITER_REFS, 1, &after, on_record, skip_damaged, &oa, count);
    fmd_log_close(lp);
    return r;
}

} // namespace

extern "C" int32_t ovfmd_log_iter(ovfmd_cb_f *cb, struct timeval *after, uint32_t log)
{
    if (cb == nullptr || after == nullptr || log >= sizeof(logfnames) / sizeof(logfnames[0]))
        return -1;
    ovfmd_arg_t oa = {cb, after, 0, 0, 1};
    int position = 0;
    for (;;) {
        char path[PATH_MAX];
        if (!file_path(log, position, path))
            return -1;
        if (position > 0 && !readable(path)) {
            position--;
            oa.oa_check = 0;
            if (!file_path(log, position, path))
                return -1;
        }
        oa.oa_counter = (uint8_t)position;
        uint64_t count = 0;
        int r = replay_file(path, oa, &count);
        if (oa.oa_check && (r == LOOK_BACK_STOP || (r == 0 && count == 0))) {
            if (position == UINT8_MAX)
                oa.oa_check = 0; // the oldest rotation the counter reaches: replay it
            else
                position++;
            continue;
        }
        if (r == 0) {
            oa.oa_check = 0;
            if (position == 0)
                return 0;
            position--;
            continue;
        }
        return r == LOOK_BACK_STOP ? -2 : -1;
    }
}
