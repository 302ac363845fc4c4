// Folders of the machine root planted as links, met by every kind of access
// of the machine-file layer. A decoy folder of the host (a file, the name a
// lock would take free, a socket bound here) is what each link points at;
// its fingerprint (names, kinds, modes, sizes, contents, times) is the same
// after the access, its socket receives nothing, and the access fails with
// its own value. A link that stays inside the root works for every access.

#include "plat_fileio.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "host_decoy.h"

namespace {

namespace fs = std::filesystem;

const std::string &root = hmon_test::process_machine_root();

// A folder holding the file "f" and the socket "s".
void fill(const std::string &folder)
{
    fs::create_directories(folder);
    hmon_test::write_file(folder + "/f", "host data that must stay\n", 0644);
}

// One access of the layer to the folder at path: 0, or the errno value it fails with.
struct Access {
    const char *what;
    std::function<int(const std::string &)> run;
};

int in_folder(const std::string &path, const std::function<int(int)> &with)
{
    int dir = plat::open_folder(path, O_PATH);
    if (dir < 0)
        return errno;
    int err = with(dir);
    close(dir);
    return err;
}

const Access kAccesses[] = {
    {"read", [](const std::string &p) {
         std::string out;
         return plat::read_file(p + "/f", out);
     }},
    {"replace", [](const std::string &p) { return plat::replace_file(p + "/f", "replaced\n", 0600); }},
    {"append", [](const std::string &p) { return plat::append_file(p + "/f", "appended\n"); }},
    {"lock", [](const std::string &p) { return plat::file_lock(p + "/f.lock", 0).error(); }},
    {"list", [](const std::string &p) {
         std::vector<std::string> names;
         return plat::folder_names(p, names);
     }},
    {"bind", [](const std::string &p) {
         return in_folder(p, [](int dir) {
             plat::socket_address addr;
             if (int err = addr.for_bind(dir, "bound"); err != 0)
                 return err;
             int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             int err = bind(sock, addr.addr(), addr.size()) == 0 ? 0 : errno;
             close(sock);
             return err;
         });
     }},
    {"send", [](const std::string &p) {
         return in_folder(p, [](int dir) {
             plat::socket_address addr;
             if (int err = addr.of_socket(dir, "s"); err != 0)
                 return err;
             int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             int err = sendto(sock, "x", 1, 0, addr.addr(), addr.size()) == 1 ? 0 : errno;
             close(sock);
             return err;
         });
     }},
};

// A planted folder: links made under the case's folder c of the machine
// (decoy: the host's folder), the path the accesses take, and their result.
struct Planted {
    const char *what;
    std::function<void(const std::string &c, const std::string &decoy)> plant;
    const char *path; // below c
    int err;          // 0: the accesses work, in the machine's folder "inside"
};

const Planted kPlanted[] = {
    {"a link that stays inside the root",
     [](const std::string &c, const std::string &) { fs::create_directory_symlink("inside", c + "/m"); }, "m", 0},
    {"an absolute link out",
     [](const std::string &c, const std::string &decoy) { fs::create_directory_symlink(decoy, c + "/m"); }, "m",
     ENOENT},
    {"a relative link climbing out",
     [](const std::string &c, const std::string &decoy) {
         std::string up;
         for (int i = 0; i < 32; i++)
             up += "../";
         fs::create_directory_symlink(up + decoy.substr(1), c + "/m");
     },
     "m", ENOENT},
    {"a link out under a linked parent",
     [](const std::string &c, const std::string &decoy) {
         fs::create_directory_symlink("inside", c + "/p");
         fs::create_directory_symlink(decoy, c + "/inside/m");
     },
     "p/m", ENOENT},
    {"a loop",
     [](const std::string &c, const std::string &) {
         fs::create_directory_symlink("n", c + "/m");
         fs::create_directory_symlink("m", c + "/n");
     },
     "m", ELOOP},
    {"a link to a FIFO",
     [](const std::string &c, const std::string &) {
         ASSERT_EQ(mkfifo((c + "/fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", c + "/m");
     },
     "m", ENOTDIR},
};

TEST(PlantedFolders, NoAccessReachesOutsideTheRoot)
{
    int n = 0;
    for (const Planted &planted : kPlanted)
        for (const Access &access : kAccesses) {
            SCOPED_TRACE(std::string(planted.what) + ", " + access.what);
            hmon_test::RemoveAtExit decoy(hmon_test::make_temp_dir("decoy-"));
            fill(decoy.path());
            hmon_test::HostSocket outside(decoy.path() + "/s");
            const std::string c = root + "/case" + std::to_string(n++);
            fill(c + "/inside");
            hmon_test::HostSocket inside(c + "/inside/s");
            planted.plant(c, decoy.path());
            const std::string before = hmon_test::folder_fingerprint(decoy.path());

            EXPECT_EQ(access.run(c + "/" + planted.path), planted.err) << strerror(planted.err);

            EXPECT_EQ(hmon_test::folder_fingerprint(decoy.path()), before);
            EXPECT_FALSE(outside.received());
            if (planted.err == 0 && std::string(access.what) == "send") {
                EXPECT_TRUE(inside.received()) << "the machine's socket gets the datagram";
            }
            if (planted.err == 0 && std::string(access.what) == "replace") {
                EXPECT_EQ(hmon_test::read_file(c + "/inside/f"), "replaced\n");
            }
        }
}

} // namespace
