// The virtual clock and the bus trace.
//
// Time in the simulated kernel is virtual: gethrtime() reads a process-wide
// counter that busy-waits, sleeps and bus transfers advance at once, so a
// two-second register list or a fifteen-minute arm runs in no real time and
// every run gives the same times. The trace records bus activity as JSON
// objects in memory while it is switched on; programs take it out with
// plat_kernel_trace_take(). A machine whose spd.json names a "traceFile"
// also has every event appended to that file while the kernel is up, so
// another process (a test) can watch the bus of a running program; the file
// must be a regular one (or missing), and not a link.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "kernel_impl.h"
#include "plat_fileio.h"
#include "plat_kernel.h"

namespace kern {

namespace {

std::atomic<hrtime_t> virtual_ns{0};
std::atomic<bool> trace_on{false};
std::mutex trace_lock;
std::string *trace_buf = new std::string; // never freed: threads may trace while the process exits
std::atomic<int> trace_fd{-1};             // the trace file, or -1
thread_local int thread_instance = -1;

} // namespace

hrtime_t now()
{
    return virtual_ns.load();
}

void advance(hrtime_t ns)
{
    if (ns > 0)
        virtual_ns.fetch_add(ns);
}

bool tracing()
{
    return trace_on.load() || trace_fd.load() >= 0;
}

void trace_to_file(const std::string &path)
{
    int fd = -1;
    if (!path.empty()) {
        // A regular file only, never through a link and never waiting (a
        // FIFO there would stop the boot until a reader came): anything
        // else is reported and the kernel runs without its trace file.
        fd = plat::open_regular(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        if (fd < 0)
            fprintf(stderr, "kernel: cannot open trace file %s: %s\n", path.c_str(),
                    plat::read_error_text(errno).c_str());
    }
    std::lock_guard<std::mutex> g(trace_lock);
    int old = trace_fd.exchange(fd);
    if (old >= 0)
        close(old);
}

void trace_event(const char *ev, const std::string &fields)
{
    if (!tracing())
        return;
    char head[96];
    snprintf(head, sizeof head, "{\"ev\":\"%s\",\"t\":%lld", ev, (long long)(now() / 1000));
    std::string line = head + fields + "}\n";
    std::lock_guard<std::mutex> g(trace_lock);
    if (trace_on.load())
        *trace_buf += line;
    if (int fd = trace_fd.load(); fd >= 0 && write(fd, line.data(), line.size()) < 0)
        fprintf(stderr, "kernel: trace file: %s\n", strerror(errno));
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

int current_instance()
{
    return thread_instance;
}

void set_current_instance(int instance)
{
    thread_instance = instance;
}

} // namespace kern

namespace {

std::string wait_fields(long long us)
{
    std::string f;
    if (kern::current_instance() >= 0)
        f += ",\"instance\":" + std::to_string(kern::current_instance());
    return f + ",\"us\":" + std::to_string(us);
}

} // namespace

extern "C" hrtime_t gethrtime(void)
{
    return kern::now();
}

extern "C" void drv_usecwait(clock_t usec)
{
    if (usec < 0)
        usec = 0;
    kern::trace_event("busywait", wait_fields(usec));
    kern::advance((hrtime_t)usec * 1000);
}

extern "C" void delay(clock_t ticks)
{
    if (ticks < 0)
        ticks = 0;
    long long us = (long long)ticks * (MICROSEC / KERNEL_HZ);
    kern::trace_event("sleep", wait_fields(us));
    kern::advance((hrtime_t)us * 1000);
    sched_yield(); // a sleeping thread lets the others run
}

extern "C" clock_t drv_usectohz(clock_t usec)
{
    long long per_tick = MICROSEC / KERNEL_HZ;
    return (clock_t)((usec + per_tick - 1) / per_tick);
}

extern "C" hrtime_t plat_kernel_now(void)
{
    return kern::now();
}

extern "C" void plat_kernel_trace(int on)
{
    kern::trace_on.store(on != 0);
}

extern "C" char *plat_kernel_trace_take(void)
{
    std::lock_guard<std::mutex> g(kern::trace_lock);
    if (kern::trace_buf->empty())
        return nullptr;
    char *out = strdup(kern::trace_buf->c_str());
    kern::trace_buf->clear();
    return out;
}
