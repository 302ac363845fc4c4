// End-to-end test support: machine roots, child processes, deadlines.

#include "hmon_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace hmon_test {

// Gives end-to-end tests their surroundings: paths into the build and source trees, loopback
// addresses, temporary files, machine roots and child processes. Waits poll a condition against a
// deadline, so a stuck program fails a test instead of stalling it. Child sends a program's output
// to a temporary file that can be searched while the program runs, and its destructor compares the
// exit status with the expected one. Temporary folders, captures and processes are released by the
// destructors of the objects that own them.
std::string build_path(const std::string &rel)
{
    return std::string(HMON_BUILD_DIR) + "/" + rel;
}

std::string plugin_dir()
{
    return build_path(HMON_PLUGIN_SUBDIR);
}

std::string source_path(const std::string &rel)
{
    return std::string(HMON_SOURCE_DIR) + "/" + rel;
}

std::string test_address()
{
    return test_address(0);
}

std::string test_address(int index)
{
    std::string name = "hmon";
    if (const auto *info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    // FNV-1a over the name; 127.0.0.1 and the .0/.255 octets stay clear.
    name += "#" + std::to_string(index);
    uint32_t h = 2166136261u;
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    // The ranges are 1 to 254, 1 to 254 and 2 to 253. A hash of 0x01020304 gives 258 % 254 + 1 =
    // 5, 66051 % 254 + 1 = 12 and 16909060 % 252 + 2 = 114, so 127.5.12.114. The same test and
    // index give the same address on each run.
    unsigned a = 1 + (h >> 16) % 254, b = 1 + (h >> 8) % 254, c = 2 + h % 252;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

bool own_network_namespace()
{
    // This moves the calling thread for good: a failure further down returns false with the thread
    // already in the new namespace.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The loopback of a new namespace starts out down. Its flags are read first so that setting
    // IFF_UP keeps the others.
    bool up = ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    close(sock);
    return up;
}

std::optional<int> without_hanging(const std::function<int()> &fn, const std::string &fifo)
{
    auto result = std::async(std::launch::async, fn);
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return result.get();
    // Having both ends open releases an open in fn that waits for a peer, whichever side it is on.
    // The read end comes first because a non-blocking open for writing fails while there is no
    // reader.
    int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    result.wait();
    close(r);
    close(w);
    return std::nullopt;
}

LockHeldByAnotherUser::LockHeldByAnotherUser(const std::string &path)
{
    // Opened before the fork with the caller's rights, so the other user needs no permission on
    // the file itself.
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    int ready[2];
    if (fd < 0 || pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << path << ": " << strerror(errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Groups go before the user id, since giving up root first would take away the right to
        // change them. The byte reports the outcome: h for lock held, e for flock failed, u for
        // user not changed.
        char c = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0
                     ? (flock(fd, LOCK_EX) == 0 ? 'h' : 'e')
                     : 'u';
        if (write(ready[1], &c, 1) == 1 && c == 'h')
            for (;;)
                pause();
        _exit(0);
    }
    // An flock lock belongs to the open file description shared across the fork, so closing this
    // copy leaves the child holding it.
    close(fd);
    // Without this close the read below would never see end of file if the child died before
    // writing its byte.
    close(ready[1]);
    char c = 0;
    bool holding = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'h';
    close(ready[0]);
    if (pid > 0 && !holding)
        waitpid(pid, nullptr, 0);
    // Failing to change user is not reported as a failure; pid_ just stays -1.
    if (pid > 0 && c == 'e')
        ADD_FAILURE() << path << ": the other user's process could not take the lock";
    pid_ = holding ? pid : -1;
}

LockHeldByAnotherUser::~LockHeldByAnotherUser()
{
    release();
}

void LockHeldByAnotherUser::release()
{
    // The guard matters: kill() with -1 would signal every process this one may signal. Waiting
    // for the child ensures that its descriptor, and so the lock, is gone on return.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::optional<int> LockHeldByAnotherUser::while_held(const std::function<int()> &fn)
{
    auto result = std::async(std::launch::async, fn);
    if (result.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        return result.get();
    // If fn is stuck on the lock, this lets it go on, so that the wait below can end.
    release();
    result.wait();
    return std::nullopt;
}

std::vector<pid_t> processes_where(const std::function<bool(pid_t)> &pred)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
        // Names that aren't numbers, such as "self", become 0 and are skipped.
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid > 0 && pred(pid))
            out.push_back(pid);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

size_t open_descriptors(pid_t pid)
{
    size_t n = 0;
    std::error_code error;
    // The error_code forms don't throw if the process ends midway; the count so far is returned.
    // For the caller's own pid it includes the descriptor that reads the folder.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        n++;
    return n;
}

bool wait_until(const std::function<bool()> &pred, duration timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        // One last check catches a condition that became true since the previous one.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(10ms);
    }
}

std::string temp_folder()
{
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string make_temp_dir(const std::string &prefix)
{
    std::string path = temp_folder() + "/" + prefix + "XXXXXX";
    // mkdtemp() replaces the X characters inside path itself, so path then holds the real name.
    if (mkdtemp(path.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + path + ": " + strerror(errno));
    return path;
}

std::string make_temp_file(const std::string &prefix)
{
    std::string path = temp_folder() + "/" + prefix + "XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp " + path + ": " + strerror(errno));
    close(fd);
    return path;
}

RemoveAtExit::~RemoveAtExit()
{
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
    // A file that can't be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    fs::create_directories(fs::path(path).parent_path());
    // Written beside the target and renamed over it, so a reader sees either the old content or
    // the whole new one.
    std::string tmp = path + ".tmp";
    {
        // The inner block closes, and so flushes, the stream before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Sets the mode exactly, whatever the umask.
    chmod(tmp.c_str(), mode);
    fs::rename(tmp, path);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // stat() follows links, so a dangling link counts as missing.
    return stat(path.c_str(), &st) == 0;
}

MachineRoot::MachineRoot(const std::string &copy_from)
{
    root_ = make_temp_dir("hmon-root-");
    if (!copy_from.empty()) {
        // Links are copied as links; following them would copy whatever they name.
        fs::copy(copy_from, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } else {
        for (const char *d : {"etc", "var/run", "var/log/morvek", "var/hmond", "platform"})
            fs::create_directories(root_ + "/" + d);
    }
}

MachineRoot::~MachineRoot()
{
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string MachineRoot::at(const std::string &rel) const
{
    return root_ + "/" + rel;
}

void MachineRoot::write(const std::string &rel, const std::string &content, mode_t mode) const
{
    write_file(at(rel), content, mode);
}

std::string MachineRoot::read(const std::string &rel) const
{
    return read_file(at(rel));
}

namespace {

class ProcessRootEnvironment : public ::testing::Environment {
public:
    // root_ is constructed before this body runs, so its path is ready. Children started later
    // inherit the variable unless their own env overrides it.
    ProcessRootEnvironment() { setenv("PLATFORM_ROOT", root_.path().c_str(), 1); }
    const std::string &path() const { return root_.path(); }

private:
    MachineRoot root_;
};

} // namespace

const std::string &process_machine_root()
{
    // The environment is owned by GoogleTest, which deletes it (and so the
    // root) after the last test.
    static ProcessRootEnvironment *env = [] {
        auto *e = new ProcessRootEnvironment;
        ::testing::AddGlobalTestEnvironment(e);
        return e;
    }();
    return env->path();
}

StderrCapture::StderrCapture()
{
    path_ = make_temp_file("hmon-stderr-");
    int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + path_ + ": " + strerror(errno));
    // Text still buffered belongs to the old stderr and must leave before descriptor 2 changes.
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture()
{
    restore();
    unlink(path_.c_str());
}

std::string StderrCapture::text()
{
    // Ends the capture: later output goes to the real stderr, and a second call returns the same
    // text.
    restore();
    return read_file(path_);
}

void StderrCapture::restore()
{
    // saved_ is -1 once restored, so the destructor can call this again after text() without
    // effect.
    if (saved_ >= 0) {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
}

Child::Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
             const std::string &stdin_data)
    : program_(argv.empty() ? "" : argv[0])
{
    // A file, unlike a pipe, never fills up and blocks the child, and it can be read again from
    // the start at any time.
    capture_ = make_temp_file("hmon-out-");
    int out = open(capture_.c_str(), O_WRONLY);
    if (out < 0)
        throw std::runtime_error("open " + capture_ + ": " + strerror(errno));
    int in_pipe[2];
    if (pipe(in_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        close(in_pipe[0]);
        // If the child kept its copy of the write end, it would never see end of file on its own
        // input.
        close(in_pipe[1]);
        close(out);
        // Adds to or replaces entries in the inherited environment; the rest is passed on.
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
#ifdef HMON_EMULATOR
        // The tree's own programs are of the emulated architecture: they
        // run under the emulator, as CTest runs the tests themselves.
        if (argv[0].rfind(HMON_BUILD_DIR "/", 0) == 0)
            args.push_back(const_cast<char *>(HMON_EMULATOR));
#endif
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // There is no PATH search, so argv[0] must be a path.
        execv(args[0], args.data());
        // 127 is the shell's status for a command not found. _exit() skips the exit handlers and
        // stream buffers copied from the test process.
        _exit(127);
    }
    close(in_pipe[0]);
    close(out);
    if (!stdin_data.empty()) {
        ssize_t n = write(in_pipe[1], stdin_data.data(), stdin_data.size());
        (void)n;
    }
    // Gives the child end of file after stdin_data, or at once when there is none.
    close(in_pipe[1]);
}

Child::~Child()
{
    // Must come first: the check may still end the child with SIGTERM, and its failure message
    // reads the capture file.
    if (judged_)
        check_expected_exit();
    // A child already reaped is left alone, as its pid may belong to another process by now.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    unlink(capture_.c_str());
}

std::string Child::output() const
{
    return read_file(capture_);
}

bool Child::wait_for_output(const std::string &text, duration timeout) const
{
    // Searches the output from the beginning, so text logged before this call matches too.
    return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
}

size_t Child::count_output(const std::string &text) const
{
    std::string out = output();
    size_t n = 0;
    // Advances by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1))
        n++;
    return n;
}

void Child::signal(int sig) const
{
    if (pid_ > 0)
        kill(pid_, sig);
}

std::optional<int> Child::wait_exit(duration timeout)
{
    if (status_)
        return status_;
    wait_until([&] { return !running(); }, timeout);
    return status_;
}

bool Child::running()
{
    // A process can be reaped only once, so the stored status answers from then on.
    if (status_)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // Death by a signal is reported the way a shell does it: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

void Child::check_expected_exit()
{
    if (running()) {
        signal(SIGTERM);
        wait_exit(30000ms);
    }
    // An empty status_ differs from any number, so a child that outlives SIGTERM fails here as
    // well.
    if (status_ != expected_exit_)
        ADD_FAILURE() << program_ << " ended with "
                      << (status_ ? "status " + std::to_string(*status_) : std::string("no exit 30 s after SIGTERM"))
                      << ", not with status " << expected_exit_ << ":\n"
                      << output();
}

std::pair<int, std::string> run(const std::vector<std::string> &argv,
                                const std::map<std::string, std::string> &env, duration timeout,
                                const std::string &stdin_data)
{
    Child c(argv, env, stdin_data);
    std::optional<int> st = c.wait_exit(timeout);
    // On a timeout the child is killed and its actual end is set as the expected one, so the
    // destructor adds no failure and the caller sees -1 with the output so far.
    if (!st) {
        c.signal(SIGKILL);
        c.expect_exit(c.wait_exit(30000ms).value_or(128 + SIGKILL));
        return {-1, c.output()};
    }
    // The caller judges every other end.
    if (*st != kSanitizerStatus)
        c.expect_exit(*st);
    return {*st, c.output()};
}

} // namespace hmon_test
