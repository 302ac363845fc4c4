// simctl ioctl end to end on copies of the appliance and on small machines,
// and the decode-dimms cross-check: every image of the appliance and of the
// tests decodes to what decode-dimms -x reads from the same file.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <sstream>

#include <jansson.h>

#include "spd_impl.h"
#include "spd_test_support.h"

namespace {

using namespace hmon_test;

using spd_test::json_ptr;

// The output holds everything the run printed, while the lines hold just those that parsed as
// JSON, one for each step simctl reports. Failure messages print the output, so text that is not
// JSON still reaches the reader.
struct result {
    std::string output;
    std::vector<json_ptr> lines;
};

/*
 * simctl ioctl with args on machine m. The test fails unless simctl ends
 * with status (0, 1 for a machine it cannot read, 2 for a bad command
 * line): a program the sanitizers stop ends with another.
 */
result simctl(const MachineRoot &m, int status, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {build_path("bin/simctl"), "ioctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [rc, output] = run(argv, {{"PLATFORM_ROOT", m.path()}});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // The caller still gets its result after a wrong status. The lambda joins the arguments for
    // the message and runs only when the check fails.
    EXPECT_EQ(rc, status) << "simctl ioctl" << [&] {
        std::string cmd;
        for (const std::string &a : args)
            cmd += " " + a;
        return cmd;
    }() << ":\n" << output;
    result r{output, {}};
    std::istringstream in(output);
    std::string line;
    // With flags 0 jansson accepts only an object or an array at the top level, so a plain
    // diagnostic gives null and is skipped here.
    while (std::getline(in, line))
        if (json_t *j = json_loads(line.c_str(), 0, nullptr))
            r.lines.emplace_back(j);
    return r;
}

// The jansson getters take null and return null or 0, so a missing key, a missing inner object or
// a value that is no integer reads as 0 instead of crashing.
json_int_t member(const json_ptr &line, const char *path1, const char *path2 = nullptr)
{
    json_t *v = json_object_get(line.get(), path1);
    if (path2 != nullptr)
        v = json_object_get(v, path2);
    return json_integer_value(v);
}

// A missing key or a value that is no string reads as "". The errno checks rely on this: a step
// that succeeded compares equal to "".
std::string text(const json_ptr &line, const char *key)
{
    const char *s = json_string_value(json_object_get(line.get(), key));
    return s ? s : "";
}

TEST(SimctlIoctl, ApplianceModule)
{
    MachineRoot m(source_path("machines/appliance"));
    result r = simctl(m, 0, {"/dev/spd/dimm0", "SPD_IOCTL_GET_SPD"});
    // ASSERT, since the indexing below needs both lines: the open of the device comes first, then
    // one line for each request.
    ASSERT_EQ(r.lines.size(), 2u) << r.output;
    EXPECT_EQ(text(r.lines[0], "step"), "open");
    EXPECT_GE(member(r.lines[0], "result"), 0);
    EXPECT_EQ(text(r.lines[1], "step"), "SPD_IOCTL_GET_SPD");
    EXPECT_EQ(member(r.lines[1], "result"), 0);
    EXPECT_EQ(member(r.lines[1], "record", "dram_type"), 12);
    EXPECT_EQ(member(r.lines[1], "record", "size"), 32768);
    EXPECT_EQ(member(r.lines[1], "record", "socket"), 0);
    EXPECT_EQ(member(r.lines[1], "record", "slot"), 0);
    // Two digits a byte make 136 digits 68 bytes, so a change in the size of the raw record shows
    // up here.
    EXPECT_EQ(text(r.lines[1], "hex").size(), 136u);
    for (int i = 0; i < 8; ++i) {
        struct stat st;
        ASSERT_EQ(stat(m.at("dev/spd/dimm" + std::to_string(i)).c_str(), &st), 0) << i;
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must
        // be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST(SimctlIoctl, OpenModesAndCodes)
{
    MachineRoot m(source_path("machines/appliance"));
    // Each row is a separate simctl run, so no open descriptor carries over to the next. The first
    // two rows show exclusive opening: a second open fails while the first is held, and open-excl
    // works once close has run. A failed step still leaves the exit status at 0, and a failed open
    // with no further steps gives one line.
    struct row {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> want; // step, errno ("" for success)
    } rows[] = {
        {{"-x", "/dev/spd/dimm0", "open"}, {{"open", ""}, {"open", "EBUSY"}}},
        {{"/dev/spd/dimm0", "open-excl", "close", "open-excl"},
         {{"open", ""}, {"open-excl", "EBUSY"}, {"close", ""}, {"open-excl", ""}}},
        {{"/dev/spd/dimm1", "SPD_IOCTL_HAS_BACKUP", "0x73000300", "SPD_IOCTL_DEBUG_LOG", "{}"},
         {{"open", ""}, {"SPD_IOCTL_HAS_BACKUP", "EINVAL"}, {"0x73000300", "ENOTTY"}, {"SPD_IOCTL_DEBUG_LOG", "EINVAL"}}},
        {{"/dev/spd/dimm9"}, {{"open", "ENOENT"}}},
    };
    for (const row &r : rows) {
        result out = simctl(m, 0, r.args);
        ASSERT_EQ(out.lines.size(), r.want.size()) << out.output;
        for (size_t i = 0; i < r.want.size(); ++i) {
            EXPECT_EQ(text(out.lines[i], "step"), r.want[i].first) << out.output;
            EXPECT_EQ(text(out.lines[i], "errno"), r.want[i].second) << out.output;
        }
    }
    // The same request with and without -3 must give the same raw bytes, not just the same decoded
    // fields.
    result a = simctl(m, 0, {"/dev/spd/dimm6", "SPD_IOCTL_GET_SPD"});
    result b = simctl(m, 0, {"-3", "/dev/spd/dimm6", "SPD_IOCTL_GET_SPD"});
    ASSERT_EQ(a.lines.size(), 2u);
    ASSERT_EQ(b.lines.size(), 2u);
    EXPECT_EQ(text(a.lines[1], "hex"), text(b.lines[1], "hex"));
}

TEST(SimctlIoctl, ReadSpdTrace)
{
    MachineRoot m(source_path("machines/appliance"));
    result r = simctl(m, 0, {"-t", "/dev/spd/dimm2", "SPD_IOCTL_READ_SPD"});
    ASSERT_EQ(r.lines.size(), 2u);
    json_t *trace = json_object_get(r.lines[1].get(), "trace");
    // The events in order: 0 is the prologue, 1 and 2 the two probes, 3 to 194 the reads, 195 the
    // write-protect test and 196 the epilogue, 197 in all.
    ASSERT_EQ(json_array_size(trace), 1u + 2u + 192u + 1u + 1u);
    auto ev = [&](size_t i, const char *key) {
        const char *s = json_string_value(json_object_get(json_array_get(trace, i), key));
        return std::string(s ? s : "");
    };
    EXPECT_EQ(ev(0, "ev"), "prologue");
    EXPECT_EQ(ev(1, "w"), "02") << "the DRAM type";
    EXPECT_EQ(ev(2, "w"), "00") << "the size probe";
    // Each read sends a two-byte offset, low byte first, and gets two bytes back, so 192 reads
    // cover 384 bytes. For i = 128 the offset is 256, sent as "0001"; the last, i = 191, is 382,
    // sent as "7e01".
    for (size_t i = 0; i < 192; ++i) {
        char w[8];
        snprintf(w, sizeof w, "%02zx%02zx", (i * 2) & 0xff, (i * 2) >> 8);
        ASSERT_EQ(ev(3 + i, "w"), w);
        ASSERT_EQ(ev(3 + i, "r").size(), 4u);
    }
    EXPECT_EQ(ev(195, "w"), "020c") << "the write-protect test writes byte 2 back";
    // The write has to be refused. It carries 0x0c, which is 12, the DRAM type that GET_SPD
    // reports for dimm0.
    EXPECT_FALSE(json_is_true(json_object_get(json_array_get(trace, 195), "ok")));
    EXPECT_EQ(ev(196, "ev"), "epilogue");
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(trace, 196), "bus")), 0);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(trace, 196), "instance")), 2);
}

TEST(SimctlIoctl, ApplianceNvdimms)
{
    MachineRoot m(source_path("machines/appliance"));
    // With "-" in place of a device there is no open line, so the three calls give three lines,
    // not four.
    result r = simctl(m, 0, {"-", "nvdimm_ready", "nvdimm_has_backup", "nvdimm_restore_succeeded"});
    ASSERT_EQ(r.lines.size(), 3u) << r.output;
    for (auto &line : r.lines)
        EXPECT_EQ(member(line, "result"), 1) << text(line, "step");
    // The first log request gives no log_size and is answered with the size needed, 8448; the
    // second passes that size and gets the text. The register list names one op by its symbol and
    // the other by number, so both spellings are covered.
    r = simctl(m, 0, {"/dev/spd/dimm3", "SPD_IOCTL_NVDIMM_READY", "SPD_IOCTL_DEBUG_LOG", "{\"log_type\": 1}",
                      "SPD_IOCTL_DEBUG_LOG", "{\"log_type\": 1, \"log_size\": 8448}", "SPD_IOCTL_RW_REGLIST",
                      "{\"regops\": [{\"op\": \"SPD_RW_READ_REG\", \"rg\": {\"off\": 62}},"
                      " {\"op\": 1, \"rb\": {\"off0\": 14, \"nregs\": 2}}]}"});
    ASSERT_EQ(r.lines.size(), 5u) << r.output;
    EXPECT_EQ(member(r.lines[1], "result"), 1);
    EXPECT_EQ(member(r.lines[2], "record", "log_size"), 8448);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text(r.lines[3], "log").rfind("Skipped ", 0), 0u) << r.output;
    EXPECT_NE(text(r.lines[3], "log").find("ready for backup"), std::string::npos);
    json_t *ops = json_object_get(json_object_get(r.lines[4].get(), "record"), "regops");
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(json_array_get(ops, 0), "rg"), "val")), 'S');
    json_t *regs = json_object_get(json_object_get(json_array_get(ops, 1), "rb"), "regs");
    EXPECT_EQ(json_integer_value(json_array_get(regs, 0)), 0x80) << "armed";
    // Two regops of 24 bytes, two digits a byte: 96 digits.
    EXPECT_EQ(text(r.lines[4], "regops_hex").size(), 2u * 2 * 24);
    r = simctl(m, 0, {"-3", "/dev/spd/dimm7", "SPD_IOCTL_RW_REGLIST",
                      "{\"page\": 2, \"regops\": [{\"op\": 6, \"rg\": {\"off\": 16}}]}"});
    ASSERT_EQ(r.lines.size(), 2u) << r.output;
    EXPECT_EQ(member(r.lines[1], "result"), 0);
    // The op 6 fills four bytes, low byte first, as "06000000"; then come off 16 as "10" and the
    // value read, "11".
    EXPECT_EQ(text(r.lines[1], "regops_hex").substr(0, 12), "060000001011") << "off and val at byte 4";
}

TEST(SimctlIoctl, BadCommandLinesAndMachines)
{
    MachineRoot m(source_path("machines/appliance"));
    // Several of these start with a valid device, yet no line may appear: the whole command line
    // is checked before the first step runs.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},
             {"-q", "/dev/spd/dimm0"},
             {"/dev/spd/dimm0", "SPD_IOCTL_NONE"},
             {"/dev/spd/dimm0", "SPD_IOCTL_GET_REGB", "{\"off\": 300}"},
             {"/dev/spd/dimm0", "SPD_IOCTL_GET_REGB", "{\"bad\": 1}"},
             {"/dev/spd/dimm0", "close", "{}"},
         }) {
        result r = simctl(m, 2, args);
        EXPECT_TRUE(r.lines.empty()) << "nothing ran: " << r.output;
    }
    // This spoils the machine, with a number where an image file name belongs, so it has to come
    // after the cases above. The message must name both the file and the path inside it.
    m.write("platform/spd.json", "{\"sockets\": [{\"dimms\": [{\"spd\": 4}]}]}");
    result r = simctl(m, 1, {"/dev/spd/dimm0", "SPD_IOCTL_GET_SPD"});
    EXPECT_NE(r.output.find("platform/spd.json: sockets[0].dimms[0].spd"), std::string::npos) << r.output;
}

// decode-dimms on the PATH, or "".
std::string decode_dimms_path()
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (access((dir + "/decode-dimms").c_str(), X_OK) == 0)
            return dir + "/decode-dimms";
    return "";
}

// decode-dimms -x on one image file: its labelled values.
std::map<std::string, std::string> decode_dimms(const std::string &file)
{
    auto [status, output] = run({decode_dimms_path(), "-x", file});
    EXPECT_EQ(status, 0) << output;
    std::map<std::string, std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // Labels contain single spaces, so the first double space ends the label: "Ranks", a run
        // of spaces and "2" gives Ranks = 2. Headings without such a gap are skipped, and emplace
        // keeps the first value when a label repeats.
        size_t gap = line.find("  ");
        if (gap == std::string::npos)
            continue;
        size_t value = line.find_first_not_of(' ', gap);
        if (value != std::string::npos)
            out.emplace(line.substr(0, gap), line.substr(value));
    }
    return out;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

TEST(DecodeDimms, AgreesOnEveryImage)
{
    if (decode_dimms_path().empty())
        GTEST_SKIP() << "decode-dimms (i2c-tools) is not installed";
    std::vector<std::string> files;
    for (const std::string dir : {"machines/appliance/platform/spd", "platform/kernel/tests/images"}) {
        DIR *d = opendir(source_path(dir).c_str());
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d))
            if (strstr(e->d_name, ".hex") != nullptr)
                files.push_back(source_path(dir) + "/" + e->d_name);
        closedir(d);
    }
    // Guards against a pass with few or no images, should a directory move or the suffix change.
    ASSERT_GE(files.size(), 15u);
    MachineRoot m;
    std::string dimms;
    // All images go into one socket of a made-up machine in the order of the list, so files[i] is
    // read back as /dev/spd/dimm i.
    for (size_t i = 0; i < files.size(); ++i) {
        m.write("platform/img" + std::to_string(i) + ".hex", read_file(files[i]));
        dimms += std::string(i ? "," : "") + "{\"spd\":\"img" + std::to_string(i) + ".hex\"}";
    }
    m.write("platform/spd.json", "{\"sockets\":[{\"dimms\":[" + dimms + "]}]}");
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        result r = simctl(m, 0, {"/dev/spd/dimm" + std::to_string(i), "SPD_IOCTL_GET_SPD"});
        ASSERT_EQ(r.lines.size(), 2u) << r.output;
        json_t *rec = json_object_get(r.lines[1].get(), "record");
        auto num = [&](const char *k) { return (long long)json_integer_value(json_object_get(rec, k)); };
        // Indexing the map with a label that decode-dimms did not print yields "", which fails the
        // comparisons below rather than passing unseen.
        std::map<std::string, std::string> dd = decode_dimms(files[i]);
        EXPECT_EQ(dd["Size"], std::to_string(num("size")) + " MB");
        EXPECT_EQ(dd["Banks x Rows x Columns x Bits"], std::to_string(num("banks")) + " x " +
                                                           std::to_string(num("rows")) + " x " +
                                                           std::to_string(num("columns")) + " x " +
                                                           std::to_string(num("bits")));
        EXPECT_EQ(dd["Ranks"], std::to_string(num("ranks")));
        EXPECT_EQ(dd["Primary Bus Width"], std::to_string(num("bits")) + " bits");
        char date[16], serial[16];
        // Year 2021 and week 5 give "2021-W05"; the serial number is padded to eight upper-case
        // hex digits.
        snprintf(date, sizeof date, "%lld-W%02lld", num("year"), num("week"));
        snprintf(serial, sizeof serial, "0x%08llX", num("serial_no"));
        EXPECT_EQ(dd["Manufacturing Date"], date);
        EXPECT_EQ(dd["Assembly Serial Number"], serial);
        std::string part = json_string_value(json_object_get(rec, "part_no"));
        EXPECT_EQ(trimmed(dd["Part Number"].substr(0, 18)), trimmed(part));
        // A 3DS stack: the size is the die count times that of one die's stack position.
        const std::string &pkg = dd["Package Type"];
        // The text after the five characters of "3DS (" starts with the die count, and atoi stops
        // at the first character that is no digit.
        if (pkg.rfind("3DS (", 0) == 0) {
            int dies = atoi(pkg.c_str() + 5);
            kern::eeprom_image img = kern::parse_image(read_file(files[i]), files[i]);
            // Clearing the package byte in this copy makes the decoder treat the module as
            // unstacked. With 4 dies and an unstacked size of 32768, simctl must report 131072.
            img[6] = 0x00;
            spd_dimm_t mono;
            memset(&mono, 0, sizeof mono);
            ASSERT_EQ(spd_ddr4_decode(img.data(), &mono), 0);
            EXPECT_EQ(num("size"), (long long)dies * mono.size);
        }
    }
}

} // namespace
