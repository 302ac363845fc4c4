// A hidden argument never shows in a time-out's report. The script is
// interpreted (#!/bin/sh), so the kernel's argument text of its process has
// the interpreter and the script's path in front of the arguments; a
// visible argument with a blank shifts the words again; the text holds
// only its first 79 bytes, so the value may be cut there; and processes
// that the script started carry the whole value, or its cut start, at
// positions of their own. Wherever the value or its beginning would
// stand, "********" stands: in the answers, the database, the execution
// log, the daemon's log at every debug category and its standard error;
// the visible arguments still show.

#include <algorithm>
#include <string>
#include <vector>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

const std::string kSecret = "Zq7Kx9Wm2Pv4Lt8N";
const std::string kSecretStart = kSecret.substr(0, 5);

// The value's beginning where it stands in text, with what surrounds it; "" when it is not there.
std::string leak(const std::string &text)
{
    size_t at = text.find(kSecretStart);
    return at == std::string::npos ? "" : text.substr(at < 200 ? 0 : at - 200, 400);
}

class XecdHiddenArgs : public XecdScripts {
protected:
    std::string log_file() const { return root.at("var/log/morvek/xecd.log"); }
    // The daemon with every debug category, logging to its log file.
    bool start_logging()
    {
        child = std::make_unique<Child>(args({"-f", "-d", "All", "-w", "2", "-l", log_file()}), env());
        return wait_until([&] { return read_file(log_file()).find("Start-up complete") != std::string::npos; },
                          20000ms);
    }
};

// The argument text of a process as a report shows it: its first 79 bytes,
// the secret masked where it stands, also when the cut leaves only its start.
std::string shown_text(const std::string &full)
{
    std::string window = full.substr(0, 79);
    size_t at = full.find(kSecret);
    if (at == std::string::npos || at >= window.size())
        return window;
    return window.substr(0, at) + "********" + window.substr(std::min(window.size(), at + kSecret.size()));
}

TEST_F(XecdHiddenArgs, ATimedOutInterpretedScriptShowsOnlyTheMask)
{
    // Argument 3 is hidden; the script hands it to two processes of its
    // own, one that carries it whole and one whose text the cut ends 6
    // characters into it, waits until they run, then past its time-out of
    // 2 s; SIGTERM ends them all.
    const std::string helper_pad(54, 'q');  // puts the value's start at column 73 of "sh -c sleep 30; : <pad> <value>"
    script("key.json", "setKey", "/opt/xt/key.sh",
           "#!/bin/sh\nrm -f \"$0.up\"\nsh -c 'sleep 30; :' " + helper_pad +
               " \"$3\" &\nsh -c ': > $1; sleep 30; :' \"$3\" \"$0.up\" &\n"
               "while [ ! -e \"$0.up\" ]; do sleep 0.05; done\nsleep 30\n",
           "[3]", "\"timeout\": 2, \"killSignals\": [{\"signal\": 15, \"timeout\": 10}]");
    // The script's own text has the machine root's path in front: where the
    // 79 bytes end depends on it, so the expected text is made from it.
    const std::string pad(30, 'p');
    const std::string own = shown_text("/bin/sh " + root.at("opt/xt/key.sh") + " two words " + pad + " " + kSecret);
    const std::string argv = "[\"/opt/xt/key.sh\",\"two words\",\"" + pad + "\",\"" + kSecret + "\"]";
    ASSERT_TRUE(start_logging()) << read_file(log_file()) << output();

    // Synchronous: the answer.
    JsonRef sync = execute("h-1", "setKey", argv);
    json_t *result = sync["result"];
    std::string answer = dump(sync.get());
    ASSERT_EQ(str(json_object_get(result, "state")), "TIMEDOUT") << answer.substr(0, 2000);
    std::vector<std::string> texts = error_texts(json_object_get(result, "errors"));
    ASSERT_EQ(texts.size(), 2u) << answer.substr(0, 2000);
    // The members: the script with its visible arguments, the processes with the value, the sleeps.
    EXPECT_NE(texts[0].find(" : key.sh [" + own + "]"), std::string::npos) << own << "\n" << texts[0];
    EXPECT_NE(texts[0].find(" : sh [sh -c : > $1; sleep 30; : ******** /"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(" : sh [sh -c sleep 30; : " + helper_pad + " ********]"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(" : sleep [sleep 30]"), std::string::npos) << texts[0];
    EXPECT_NE(answer.find("\"args\":\"" + own + "\""), std::string::npos) << texts[0];
    EXPECT_EQ(dump(json_object_get(result, "args")),
              "[\"/opt/xt/key.sh\",\"two words\",\"" + pad + "\",\"********\"]");
    EXPECT_EQ(leak(answer), "");

    // Asynchronous: the record in the database, then the answer of "get".
    EXPECT_EQ(str(json_object_get(execute("h-2", "setKey", argv, true)["result"], "state")), "RUNNING");
    ASSERT_TRUE(wait_until([&] { return sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='h-2';") == "TIMEDOUT\n"; },
                           30000ms));
    std::string db = sql(".dump");
    EXPECT_NE(db.find("sh -c : > $1; sleep 30; : ******** /"), std::string::npos) << db.substr(0, 2000);
    EXPECT_NE(db.find("two words"), std::string::npos) << db.substr(0, 2000);
    EXPECT_EQ(leak(db), "");
    JsonRef got = op("h-2", "setKey", "get", R"({"properties":["state","args","errors"]})");
    EXPECT_EQ(error_texts(got["errors"]), std::vector<std::string>{});
    std::string fetched = dump(got.get());
    EXPECT_NE(fetched.find("sh -c : > $1; sleep 30; : ******** /"), std::string::npos) << fetched.substr(0, 2000);
    EXPECT_EQ(leak(fetched), "");

    // The execution log, the daemon's log and its standard error.
    std::string exec_log = root.read("var/log/morvek/xecd_exec.log");
    EXPECT_NE(exec_log.find("sh -c : > $1; sleep 30; : ******** /"), std::string::npos) << exec_log.substr(0, 2000);
    EXPECT_EQ(leak(exec_log), "");
    std::string log = read_file(log_file());
    EXPECT_NE(log.find("Sending signal 15 to the following members of CTID "), std::string::npos);
    EXPECT_NE(log.find("Response is "), std::string::npos);
    EXPECT_EQ(leak(log), "");
    EXPECT_EQ(leak(output()), "");
}

} // namespace
