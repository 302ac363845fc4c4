// Log handles and their iteration. A handle holds the open file; every
// fmd_log_xiter() reads it again from the first line, so a log that grows
// between two iterations is read in full each time. Lines are read whole
// (a last line without a line feed is a line too) and decoded one at a
// time, so a damaged or truncated record costs only itself. No C++
// exception leaves this file.

#include "fmd_log.h"
#include "log_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "plat_fileio.h"

struct fmd_log {
    FILE *file;
    int error; // the last error, 0 for none
};

namespace {

// The outcome of one line.
enum class Line { RECORD, DAMAGED, END, FAILED };

struct LineReader {
    FILE *file;
    char *buf = nullptr;
    size_t cap = 0;
    ~LineReader() { std::free(buf); }

    // The next line without its line feed in buf and len.
    Line next(size_t &len)
    {
        errno = 0;
        ssize_t n = getline(&buf, &cap, file);
        if (n < 0)
            return std::ferror(file) ? Line::FAILED : Line::END;
        len = (size_t)n;
        if (len > 0 && buf[len - 1] == '\n')
            len--;
        return Line::RECORD;
    }
};

bool passes(fmd_log_t *lp, const fmd_log_record_t &rec, uint32_t nfilters, const fmd_log_filter_t *filters)
{
    for (uint32_t i = 0; i < nfilters; i++)
        if (filters[i].filt_func != nullptr && filters[i].filt_func(lp, &rec, filters[i].filt_arg) == 0)
            return false;
    return true;
}

int fail(fmd_log_t *lp, int err)
{
    lp->error = err;
    return -1;
}

} // namespace

extern "C" {

int fmd_log_filter_after(fmd_log_t *, const fmd_log_record_t *rp, void *arg)
{
    const auto *tv = static_cast<const struct timeval *>(arg);
    if (rp == nullptr || tv == nullptr)
        return 0;
    if (tv->tv_sec < 0)
        return 1;
    uint64_t sec = (uint64_t)tv->tv_sec;
    return rp->rec_sec > sec || (rp->rec_sec == sec && rp->rec_nsec > (uint64_t)tv->tv_usec * 1000) ? 1 : 0;
}

fmd_log_t *fmd_log_open(int version, const char *path, int *errp)
{
    int unused;
    int &err = errp != nullptr ? *errp : unused;
    if (version != FMD_LOG_VERSION) {
        err = EFDL_VERSION;
        return nullptr;
    }
    if (path == nullptr) {
        err = EINVAL;
        return nullptr;
    }
    int fd = plat::open_regular(path, O_RDONLY);
    if (fd < 0) {
        err = errno == EINVAL ? EFDL_NOTLOG : errno; // EINVAL: no regular file
        return nullptr;
    }
    auto *lp = new (std::nothrow) fmd_log{nullptr, 0};
    FILE *f = lp != nullptr ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        err = ENOMEM;
        delete lp;
        close(fd);
        return nullptr;
    }
    lp->file = f;
    return lp;
}

void fmd_log_close(fmd_log_t *lp)
{
    if (lp == nullptr)
        return;
    std::fclose(lp->file);
    delete lp;
}

int fmd_log_xiter(fmd_log_t *lp, uint32_t flags, uint32_t nfilters, const fmd_log_filter_t *filters,
                  fmd_log_rec_f *rfunc, fmd_log_err_f *efunc, void *arg, uint64_t *rcount)
{
    if (lp == nullptr)
        return -1;
    uint64_t count = 0;
    if (rcount != nullptr)
        *rcount = 0;
    if ((flags & ~FMD_LOG_XITER_REFS) != 0 || rfunc == nullptr || (nfilters > 0 && filters == nullptr))
        return fail(lp, EFDL_BADFLAG);
    try {
        std::rewind(lp->file);
        LineReader reader{lp->file};
        std::vector<fmd_log_record_t> xrefs;
        int result = 0;
        for (;;) {
            size_t len = 0;
            Line l = reader.next(len);
            if (l == Line::END)
                break;
            if (l == Line::FAILED) {
                result = fail(lp, errno != 0 ? errno : EIO);
                break;
            }
            fmd_log_line::Record rec;
            if (!fmd_log_line::decode(reader.buf, len, rec)) {
                if (efunc == nullptr || efunc(lp, arg) != 0) {
                    result = fail(lp, EFDL_BADREC);
                    break;
                }
                continue;
            }
            count++;
            fmd_log_record_t f = fmd_log_line::face(rec, (flags & FMD_LOG_XITER_REFS) != 0, xrefs);
            if (!passes(lp, f, nfilters, filters))
                continue;
            if ((result = rfunc(lp, &f, arg)) != 0)
                break;
        }
        if (rcount != nullptr)
            *rcount = count;
        return result;
    } catch (const std::bad_alloc &) {
        if (rcount != nullptr)
            *rcount = count;
        return fail(lp, ENOMEM);
    }
}

int fmd_log_errno(fmd_log_t *lp)
{
    return lp != nullptr ? lp->error : EINVAL;
}

const char *fmd_log_errmsg(fmd_log_t *, int err)
{
    switch (err) {
    case EFDL_VERSION: return "log interface version not supported";
    case EFDL_NOTLOG: return "not a log file";
    case EFDL_BADREC: return "log file holds a damaged record";
    case EFDL_BADFLAG: return "invalid flag or argument";
    default: return std::strerror(err);
    }
}

} // extern "C"
