// Test support for the plug-in's in-process tests (see plugin_fixture.h).

#include "plugin_fixture.h"

#include <stdarg.h>
#include <stdio.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "compound.h"
#include "nas_harness.h"

namespace vaai_test {

namespace {

// Collects the plug-in's log lines and retry pauses in process-wide vectors, converts requests and
// replies to and from XDR bytes, and runs nfs4_server children for tests. Callbacks installed by
// the fixture objects fill the vectors, and the objects' methods hand out copies. One mutex guards
// both vectors and the pause hook, since plug-in calls may come from several threads. The state
// belongs to the process and not to an object, so constructing a second log_capture or
// short_durations empties what the first had collected.
std::mutex mu;
std::vector<std::string> captured;

void add(const char *prefix, const char *fmt, va_list ap)
{
    // The text is formatted before the lock is taken, so the mutex covers only the append.
    std::string line = nas_harness::callback_text(prefix, fmt, ap);
    std::lock_guard<std::mutex> g(mu);
    captured.push_back(line);
}

void cap_log(const char *fmt, va_list ap) { add("Log: ", fmt, ap); }
void cap_warning(const char *fmt, va_list ap) { add("Warning: ", fmt, ap); }
void cap_panic(const char *fmt, va_list ap) { add("Panic: ", fmt, ap); }

std::vector<uint64_t> recorded;
void (*pause_hook)(uint64_t);

void record_pause(uint64_t usec)
{
    void (*hook)(uint64_t);
    {
        std::lock_guard<std::mutex> g(mu);
        recorded.push_back(usec);
        hook = pause_hook;
    }
    // The hook runs after mu is released, so it may itself call pauses() or on_pause() without
    // deadlocking on mu.
    if (hook)
        hook(usec);
}

} // namespace

log_capture::log_capture()
{
    clear();
    mvk_set_callbacks(cap_log, cap_warning, cap_panic);
}

log_capture::~log_capture()
{
    mvk_set_callbacks(nullptr, nullptr, nullptr);
}

std::vector<std::string> log_capture::lines() const
{
    std::lock_guard<std::mutex> g(mu);
    return captured;
}

std::string log_capture::text() const
{
    std::string all;
    for (const std::string &l : lines())
        all += l + "\n";
    return all;
}

// Counts lines, not occurrences: a line that holds the fragment twice adds one.
size_t log_capture::count(const std::string &fragment) const
{
    size_t n = 0;
    for (const std::string &l : lines())
        n += l.find(fragment) != std::string::npos;
    return n;
}

void log_capture::clear()
{
    std::lock_guard<std::mutex> g(mu);
    captured.clear();
}

bytes &bytes::u32(uint32_t v)
{
    // Highest byte first, so 0x01020304 is appended as 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((char)(v >> s));
    return *this;
}

bytes &bytes::u64(uint64_t v)
{
    u32((uint32_t)(v >> 32));
    return u32((uint32_t)v);
}

bytes &bytes::fixed(const std::string &s)
{
    b += s;
    // Pads to a multiple of four: 5 bytes get 3 zeros, and 8 bytes get none because the outer
    // modulo turns 4 into 0.
    b.append((4 - s.size() % 4) % 4, '\0');
    return *this;
}

bytes &bytes::opaque(const std::string &s)
{
    // The count covers the contents alone, without the padding that fixed() adds.
    u32((uint32_t)s.size());
    return fixed(s);
}

std::string encode_args(COMPOUND4args *args)
{
    // A memory stream cannot grow, so a request that encodes to more than 65536 bytes fails and
    // gives the empty string.
    std::string buf(1 << 16, '\0');
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    if (!xdr_COMPOUND4args(&x, args))
        return std::string();
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

bool decode_res(const std::string &in, COMPOUND4res *res)
{
    // xdrmem_create takes a non-const buffer, hence the copy.
    std::string copy = in;
    XDR x;
    xdrmem_create(&x, copy.data(), (u_int)copy.size(), XDR_DECODE);
    bool ok = xdr_COMPOUND4res(&x, res);
    xdr_destroy(&x);
    return ok;
}

test_server::test_server(const std::string &addr, const std::string &root) : addr_(addr), root_(root)
{
    if (root_.empty()) {
        own_ = std::make_unique<hmon_test::MachineRoot>();
        root_ = own_->path();
    }
    std::filesystem::create_directories(root_ + "/srv/nfs/export");
    child_ = std::make_unique<hmon_test::Child>(
        std::vector<std::string>{hmon_test::build_path("tests/nfs4_server"), "-a", addr_},
        std::map<std::string, std::string>{{"PLATFORM_ROOT", root_}});
    child_->expect_exit(0);
    // ADD_FAILURE marks the test failed but lets it go on, as a constructor cannot use the ASSERT
    // macros.
    if (!child_->wait_for_output("listening on " + addr_ + ":2049"))
        ADD_FAILURE() << "nfs4_server did not start: " << child_->output();
}

test_server::~test_server()
{
    stop();
}

void test_server::stop()
{
    // Resetting an empty pointer does nothing, so a test may call stop() and still let the
    // destructor call it again.
    child_.reset();
}

void test_server::settings(const std::string &json) const
{
    hmon_test::write_file(root_ + "/platform/nfs_server.json", json);
}

std::vector<std::string> test_server::trace() const
{
    std::vector<std::string> out;
    std::istringstream in(hmon_test::read_file(root_ + "/var/log/nfs_server.jsonl"));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

short_durations::short_durations()
{
    std::lock_guard<std::mutex> g(mu);
    recorded.clear();
    pause_hook = nullptr;
    mvk_tunables.throttle_delay_us = 10000;
    // The gap between this 1 s and the 5 s below lets a test delay a reply by 2 s and see which
    // time-out was used.
    mvk_tunables.sync_copy_timeout_us = 1000000;
    mvk_tunables.err_sync_copy_timeout_us = 5000000;
    mvk_tunables.default_timeout_us = 5000000;
    mvk_tunables.retry_pause_unit_us = 10000;
    mvk_tunables.grace_wait_us = 20000;
    mvk_tunables.pause = record_pause;
}

short_durations::~short_durations()
{
    mvk_durations_reset();
    std::lock_guard<std::mutex> g(mu);
    pause_hook = nullptr;
}

std::vector<uint64_t> short_durations::pauses()
{
    std::lock_guard<std::mutex> g(mu);
    return recorded;
}

void short_durations::on_pause(void (*f)(uint64_t))
{
    std::lock_guard<std::mutex> g(mu);
    pause_hook = f;
}

} // namespace vaai_test
