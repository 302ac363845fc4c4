// simctl ioctl: drives the driver spd through its device nodes.
//
//   simctl ioctl [-t] [-x] [-3] <node> [<step>...]
//
// boots the simulated kernel, opens <node> read-only (-x exclusive, -3 as
// a 32-bit caller whose records lie below 4 GiB; "-" opens nothing), runs
// the steps in order, closes every descriptor and unloads the kernel. A
// step is an spd.h ioctl name or a code, optionally followed by its
// argument as one JSON object with spd.h's field names; "open" or
// "open-excl" (another descriptor, which becomes the current one);
// "close" (the current one); or an exported NVDIMM function (nvdimm_...).
// One JSON line is printed per open and step (docs/spd.md). Exit status:
// 0 every step ran, whatever its result; 1 the kernel did not boot, or
// kernel memory was left allocated after unload; 2 a bad command line.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jansson.h>

#include <plat_dev.h>
#include <plat_kernel.h>

#include "ioctl_records.h"
#include "simctl.h"

namespace {

using namespace spd_records;

struct json_free {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_free>;

enum class step_kind { ioctl, open, open_excl, close, function };

struct step {
    step_kind kind;
    std::string word;
    int code = 0;
    json_ptr arg;
};

struct options {
    bool trace = false;
    bool excl = false;
    bool ilp32 = false;
    std::string node;
};

void usage()
{
    fprintf(stderr, "Usage: simctl ioctl [-t] [-x] [-3] <node> [<step> [<json argument>]]...\n");
}

bool parse_code(const std::string &word, int *code)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(word.c_str(), &end, 0);
    if (errno != 0 || end == word.c_str() || *end != '\0' || v > 0xffffffffUL || word[0] == '-')
        return false;
    *code = (int)(uint32_t)v;
    return true;
}

// The steps of the command line; throws bad_step for a bad one.
std::vector<step> parse_steps(int argc, char **argv, bool ilp32)
{
    std::vector<step> steps;
    for (int i = 0; i < argc; ++i) {
        step s;
        s.word = argv[i];
        if (s.word == "open")
            s.kind = step_kind::open;
        else if (s.word == "open-excl")
            s.kind = step_kind::open_excl;
        else if (s.word == "close")
            s.kind = step_kind::close;
        else if (s.word.rfind("nvdimm_", 0) == 0)
            s.kind = step_kind::function;
        else if (long c = ioctl_code(s.word); c >= 0)
            s.kind = step_kind::ioctl, s.code = (int)c;
        else if (parse_code(s.word, &s.code))
            s.kind = step_kind::ioctl;
        else
            throw bad_step("unknown step \"" + s.word + "\"");
        if (i + 1 < argc && argv[i + 1][0] == '{') {
            if (s.kind != step_kind::ioctl)
                throw bad_step("\"" + s.word + "\" takes no argument");
            json_error_t err;
            s.arg.reset(json_loads(argv[++i], JSON_REJECT_DUPLICATES, &err));
            if (!s.arg || !json_is_object(s.arg.get()))
                throw bad_step("bad argument of " + s.word + ": " + (s.arg ? "not an object" : err.text));
            caller_memory trial(ilp32);
            make_arg(s.code, s.arg.get(), ilp32, trial); // checks the argument before anything runs
        }
        steps.push_back(std::move(s));
    }
    return steps;
}

void print(json_t *line)
{
    char *text = json_dumps(line, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text != nullptr) {
        printf("%s\n", text);
        free(text);
    }
    fflush(stdout);
}

json_t *take_trace()
{
    json_t *events = json_array();
    char *text = plat_kernel_trace_take();
    if (text == nullptr)
        return events;
    for (char *line = strtok(text, "\n"); line != nullptr; line = strtok(nullptr, "\n"))
        if (json_t *ev = json_loads(line, 0, nullptr))
            json_array_append_new(events, ev);
    free(text);
    return events;
}

// A line with the step's word, its result and errno when the result is -1.
json_ptr result_line(const std::string &word, long result, int err)
{
    json_ptr line(json_object());
    json_object_set_new(line.get(), "step", json_string(word.c_str()));
    json_object_set_new(line.get(), "result", json_integer(result));
    if (result == -1) {
        const char *name = strerrorname_np(err);
        json_object_set_new(line.get(), "errno", json_string(name ? name : std::to_string(err).c_str()));
    }
    return line;
}

class session {
public:
    explicit session(const options &o) : o_(o) {}

    void open_node(const std::string &word, bool excl)
    {
        int fd = -1, err = ENODEV;
        if (o_.node != "-") {
            int flags = O_RDONLY | (excl ? O_EXCL : 0) | (o_.ilp32 ? PLAT_O_ILP32 : 0);
            fd = plat_open(o_.node.c_str(), flags);
            err = errno;
        }
        if (fd >= 0)
            fds_.push_back(fd);
        finish(result_line(word, fd, err));
    }

    void run(const step &s)
    {
        switch (s.kind) {
        case step_kind::open:
        case step_kind::open_excl:
            open_node(s.word, s.kind == step_kind::open_excl);
            break;
        case step_kind::close:
            close_current(s.word);
            break;
        case step_kind::function:
            call_function(s.word);
            break;
        case step_kind::ioctl:
            call_ioctl(s);
            break;
        }
    }

    void close_all()
    {
        for (int fd : fds_)
            plat_close(fd);
        fds_.clear();
    }

private:
    int current() const { return fds_.empty() ? -1 : fds_.back(); }

    void finish(json_ptr line)
    {
        if (o_.trace)
            json_object_set_new(line.get(), "trace", take_trace());
        print(line.get());
    }

    void close_current(const std::string &word)
    {
        int fd = current();
        int rc = plat_close(fd);
        int err = errno;
        if (fd >= 0)
            fds_.pop_back();
        finish(result_line(word, rc, err));
    }

    void call_function(const std::string &name)
    {
        auto fn = reinterpret_cast<int (*)(void)>(plat_kernel_symbol(name.c_str()));
        if (fn == nullptr) {
            finish(result_line(name, -1, ENOENT));
            return;
        }
        finish(result_line(name, fn(), 0));
    }

    void call_ioctl(const step &s)
    {
        caller_memory mem(o_.ilp32);
        std::unique_ptr<ioctl_arg> arg = make_arg(s.code, s.arg.get(), o_.ilp32, mem);
        int rc = plat_ioctl(current(), s.code, arg->address());
        int err = errno;
        json_ptr line = result_line(s.word, rc, err);
        arg->render(line.get());
        finish(std::move(line));
    }

    const options &o_;
    std::vector<int> fds_;
};

} // namespace

int simctl_ioctl(int argc, char **argv)
{
    options o;
    int opt;
    optind = 1;
    while ((opt = getopt(argc, argv, "+tx3")) != -1) {
        switch (opt) {
        case 't':
            o.trace = true;
            break;
        case 'x':
            o.excl = true;
            break;
        case '3':
            o.ilp32 = true;
            break;
        default:
            usage();
            return 2;
        }
    }
    if (optind >= argc) {
        usage();
        return 2;
    }
    o.node = argv[optind++];
    std::vector<step> steps;
    try {
        steps = parse_steps(argc - optind, argv + optind, o.ilp32);
    } catch (const std::exception &e) {
        fprintf(stderr, "simctl: %s\n", e.what());
        usage();
        return 2;
    }
    plat_kernel_trace(o.trace);
    if (int rc = plat_kernel_boot(); rc != 0) {
        fprintf(stderr, "simctl: the kernel did not boot: %s\n", strerror(rc));
        return 1;
    }
    session run(o);
    try {
        if (o.node != "-")
            run.open_node("open", o.excl);
        for (const step &s : steps)
            run.run(s);
    } catch (const std::exception &e) {
        fprintf(stderr, "simctl: %s\n", e.what());
        run.close_all();
        plat_kernel_unload();
        return 1;
    }
    run.close_all();
    plat_kernel_unload();
    size_t count = 0, bytes = plat_kernel_kmem_outstanding(&count);
    if (bytes != 0 || count != 0) {
        fprintf(stderr, "simctl: kernel memory outstanding after unload: %zu bytes in %zu allocations\n", bytes,
                count);
        return 1;
    }
    return 0;
}
