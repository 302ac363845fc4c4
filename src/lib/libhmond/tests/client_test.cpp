// The client against a canned replier on a real loopback REP socket: the
// request it sends, answers with and without errors, deflated and malformed
// answers, time-outs without resend, size refusal, publish/subscribe, and
// the raw request tool.

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>
#include <nanomsg/reqrep.h>

#include "hmon_test.h"
#include "libhmond.h"
#include "protocol_codec_internal.h"
#include "protocol_test_util.h"

using namespace std::chrono_literals;
using hmondp::json_ptr;
using proto_test::dump;
using proto_test::make_answer;

namespace {

// A REP socket that records every request and answers with what the
// handler returns (nothing: no answer).
class Replier {
public:
    using handler = std::function<std::optional<std::string>(size_t index, const std::string &)>;

    // The socket is set up and bound before the thread starts, because run() uses it at once. The
    // 50 ms receive time-out lets run() look at stop_ regularly. A failed bind is only recorded,
    // so a test must check bound() before it relies on answers.
    Replier(const std::string &url, handler h) : handler_(std::move(h))
    {
        sock_ = nn_socket(AF_SP, NN_REP);
        int poll_ms = 50;
        nn_setsockopt(sock_, NN_SOL_SOCKET, NN_RCVTIMEO, &poll_ms, sizeof(poll_ms));
        bound_ = nn_bind(sock_, url.c_str()) >= 0;
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: stop_ ends the loop, join waits for run() to leave, and only then is the
    // socket closed, so it is not closed under a receive in progress. The join takes at most about
    // one 50 ms poll plus a handler call still running.
    ~Replier()
    {
        stop_ = true;
        thread_.join();
        nn_close(sock_);
    }
    bool bound() const { return bound_; }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    // Returns a copy made under the lock, since run() may append to the vector and move its
    // elements at the same time. An index past the end gives an empty string, which then fails the
    // caller's check instead of reading out of bounds.
    std::string request(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < requests_.size() ? requests_[i] : "";
    }
    // Waits until n requests arrived; false when the time passes first.
    bool wait_for(size_t n, hmon_test::duration timeout)
    {
        return hmon_test::wait_until([&] { return count() >= n; }, timeout);
    }

private:
    // Receives, records, then answers. The request is stored before the handler runs, so a test
    // that has received its answer is sure to find the request through count() and request().
    void run()
    {
        while (!stop_) {
            void *buf = nullptr;
            // NN_MSG makes nanomsg allocate the buffer, which has to go back through nn_freemsg
            // once it is copied. A negative length includes the 50 ms time-out, and the loop then
            // just checks stop_ again.
            int len = nn_recv(sock_, &buf, NN_MSG, 0);
            if (len < 0)
                continue;
            std::string req(static_cast<char *>(buf), (size_t)len);
            nn_freemsg(buf);
            size_t index;
            {
                // The lock covers only the recording, so a slow handler does not hold up a test
                // that polls count(). The index is the position from zero: the first request gets
                // 0.
                std::lock_guard<std::mutex> lock(mutex_);
                index = requests_.size();
                requests_.push_back(req);
            }
            // When the handler returns std::nullopt nothing is sent and the loop goes on to the
            // next request, which is how a test makes the client time out.
            if (auto reply = handler_(index, req))
                nn_send(sock_, reply->data(), reply->size(), 0);
        }
    }

    handler handler_;
    int sock_ = -1;
    bool bound_ = false;
    // Written by the destroying thread and read by run(), hence atomic and not under the mutex.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

struct decoded_request {
    json_ptr args, data;
};

// Takes ownership of both decoded values through json_ptr. A failed decode marks the test as
// failed but does not end it, so the members may be null and callers go on with them.
decoded_request decode_request(const std::string &msg)
{
    json_t *args = nullptr, *data = nullptr;
    EXPECT_EQ(hmondp_decode(msg.data(), msg.size(), &args, &data), 0) << msg;
    return {json_ptr(args), json_ptr(data)};
}

// The response text is pasted in as it is, so it must be complete JSON: a string value needs its
// own quotes, as in ok_body("\"late\"").
std::string ok_body(const std::string &response_json)
{
    return R"({"errors":null,"worker":"inproc://worker.0","reqStartTime":"t0","response":)" +
           response_json + "}";
}

class ClientTest : public ::testing::Test {
protected:
    // Sends the log to a fresh file that log() can read back. It does not connect, so that a test
    // can bind its replier first, or leave the address without a listener.
    void SetUp() override
    {
        url_ = "tcp://" + hmon_test::test_address() + ":5555";
        log_path_ = hmon_test::make_temp_file("hmonc-log-");
        ASSERT_EQ(set_log_file(log_path_.c_str()), 0);
        set_info_level(INFO_WARN);
    }
    // Runs after the test body, so a Replier local to the test is already gone. Tests that never
    // call connect() leave sock_ at -1 and have nothing to disconnect here.
    void TearDown() override
    {
        if (sock_ >= 0)
            hmonc_disconnect(sock_, epid_);
        unlink(log_path_.c_str());
    }
    // Keeps the socket and endpoint in the fixture so that TearDown can disconnect them even when
    // a later assertion ends the test early.
    int connect()
    {
        sock_ = hmonc_connect(url_.c_str(), &epid_);
        EXPECT_GE(sock_, 0);
        return sock_;
    }
    std::string log() const { return hmon_test::read_file(log_path_); }

    std::string url_, log_path_;
    int sock_ = -1, epid_ = -1;
};

TEST_F(ClientTest, SendsTheEncodedRequestAndReturnsTheAnswer)
{
    Replier rep(url_, [](size_t, const std::string &) {
        return make_answer(0, "", "none", ok_body(R"({"machineName":"peer-b"})"));
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    json_ptr data = proto_test::parse(R"({"x":[1,2],"s":"t"})");
    json_t *resp = nullptr;
    // The parameter text shows how types are chosen: 5 and true become a JSON number and boolean,
    // while the quoted "12" stays a string. The space after the first comma is dropped. The quote
    // inside the authority checks that the header escapes it.
    int rc = hmonc_execute_cmd(sock, 5000, "getPeer", "machineUUID=abc, count=5,flag=true,quoted=\"12\"",
                               "none", "tok\"en", data.get(), &resp, -1);
    // The caller owns the answer, so the holder frees it on every way out, including a failed
    // ASSERT. The plain pointer stays valid as long as the holder lives.
    json_ptr holder(resp);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(resp, "response"), "machineName")),
                 "peer-b");
    ASSERT_EQ(rep.count(), 1u);
    decoded_request req = decode_request(rep.request(0));
    // The expected dataSize is the length of the compact data: {"x":[1,2],"s":"t"} has 19
    // characters.
    EXPECT_EQ(dump(req.args.get()),
              R"({"version":1,"cmd":"getPeer","compression":"none","dataSize":19,)"
              R"("authority":"tok\"en","machineUUID":"abc","count":5,"flag":true,"quoted":"12"})");
    EXPECT_EQ(dump(req.data.get()), R"({"x":[1,2],"s":"t"})");
}

TEST_F(ClientTest, DeflatesTheRequestAndInflatesTheAnswer)
{
    std::string big = "\"" + std::string(50000, 'q') + "\"";
    Replier rep(url_, [&](size_t, const std::string &) {
        return make_answer(0, "", "deflate", ok_body(big));
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    json_ptr data = proto_test::parse(R"({"snapshot":{"k":")" + std::string(20000, 'v') + "\"}}");
    json_t *resp = nullptr;
    int rc = hmonc_execute_cmd(sock, 5000, "transferSnapshot", "machineUUID=m1, snapshotName=DIMM",
                               "deflate", nullptr, data.get(), &resp, -1);
    json_ptr holder(resp);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(dump(json_object_get(resp, "response")), big);
    std::string sent = rep.request(0);
    // The data holds 20000 equal letters, so a request under 2000 bytes can only mean that the
    // body was really compressed and not just labelled so.
    EXPECT_LT(sent.size(), 2000u) << "the request body was not deflated";
    decoded_request req = decode_request(sent);
    EXPECT_STREQ(json_string_value(json_object_get(req.args.get(), "compression")), "deflate");
    // A null authority must leave the member out of the request altogether, not send it empty or
    // as null.
    EXPECT_EQ(json_object_get(req.args.get(), "authority"), nullptr);
    EXPECT_TRUE(json_equal(req.data.get(), data.get()));
}

TEST_F(ClientTest, ErrorAnswerLogsTheFirstErrorButNeverTheAuthority)
{
    const std::string secret = "SECRET-AUTHORITY-7f3a";
    Replier rep(url_, [](size_t, const std::string &) {
        // The array order is the opposite of what the texts suggest: "Second problem" with code 22
        // is the first entry and has to be the one logged.
        std::string body = R"({"errors":[{"errorSeverity":"ERROR","errorCode":22,"errorString":"Second problem"},)"
                           R"({"errorSeverity":"ERROR","errorCode":5,"errorString":"First problem"}],)"
                           R"("worker":"inproc://worker.3","cmd":"frobnicateThing"})";
        return make_answer(22, "Second problem", "none", body);
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    // Turns on debug output with every mask bit set. At the usual warning level the secret's
    // absence from the log would prove much less.
    set_info_level(INFO_DEBUG);
    set_global_debug_mask(0xffffffffu);
    int sock = connect();
    json_t *resp = nullptr;
    int rc = hmonc_execute_cmd(sock, 5000, "frobnicateThing", "level=3", "none", secret.c_str(),
                               nullptr, &resp, -1);
    json_ptr holder(resp);
    set_info_level(INFO_WARN);
    EXPECT_EQ(rc, 22);
    EXPECT_EQ(json_array_size(json_object_get(resp, "errors")), 2u);
    std::string text = log();
    // The same code has two signs: the call returns the positive 22 of the answer, while the log
    // line shows it as -22.
    EXPECT_NE(text.find("frobnicateThing failed: Second problem (-22)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("First problem"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // Confirms that the secret did travel in the request, so its absence from the log is not
    // merely because it was never used.
    EXPECT_NE(rep.request(0).find(secret), std::string::npos);
}

TEST_F(ClientTest, UnescapedErrorTextAndHeaderOnlyAnswers)
{
    // The error text holds quotes, commas, line breaks and a piece that looks like the end of a
    // header line. A decoder that stopped at the first such match would cut the text short and
    // take the rest for the body.
    const std::string tricky = "Bad \"x\", y\n\",version=1,compression=none,dataSize=0\nz";
    json_ptr body(json_pack("{s:[{s:i,s:s}],s:s}", "errors", "errorCode", 5, "errorString",
                            tricky.c_str(), "worker", "inproc://worker.1"));
    Replier rep(url_, [&](size_t i, const std::string &) {
        if (i == 0)
            return make_answer(5, tricky, "none", dump(body.get()));
        return make_answer(48, "Failed to process request", "none", "");
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    json_t *resp = nullptr;
    EXPECT_EQ(hmonc_execute_cmd(sock, 5000, "trickyCmd", nullptr, "none", nullptr, nullptr, &resp, -1),
              5);
    json_ptr holder(resp);
    EXPECT_TRUE(json_equal(resp, body.get()));
    // Passes the same pointer again while the holder still owns the first answer. An answer
    // without a body has to overwrite it with null and still report the code and text from its
    // header.
    EXPECT_EQ(hmonc_execute_cmd(sock, 5000, "headerOnly", nullptr, "none", nullptr, nullptr, &resp, -1),
              48);
    EXPECT_EQ(resp, nullptr);
    std::string text = log();
    EXPECT_NE(text.find("trickyCmd failed: " + tricky + " (-5)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("headerOnly failed: Failed to process request (-48)\n"), std::string::npos)
        << text;
}

TEST_F(ClientTest, MalformedAnswersAreRefused)
{
    const std::string body = ok_body("1");
    std::string deflated = make_answer(0, "", "deflate", body);
    std::string binary;
    // The fixed seed gives the same 512 bytes on each run, so a failure can be repeated.
    unsigned seed = 12345;
    for (int i = 0; i < 512; i++)
        binary += (char)(rand_r(&seed) & 0xff);
    // Each entry breaks one thing: no header, a header cut off, a dataSize of 20 or 2 for a body
    // of 10 bytes, a deflated body without its last 5 bytes, a body that is not JSON, a negative
    // error code, or bytes after a dataSize of 0.
    const std::vector<std::string> answers = {
        "garbage",
        "",
        binary,
        "HMONDP error=0,errorString=\"\",version=1,compr",
        "HMONDP error=0,errorString=\"\",version=1,compression=none,dataSize=20\n0123456789",
        "HMONDP error=0,errorString=\"\",version=1,compression=none,dataSize=2\n0123456789",
        deflated.substr(0, deflated.size() - 5),
        make_answer(0, "", "none", "not json at all"),
        make_answer(-3, "negative", "none", body),
        "HMONDP error=0,errorString=\"\",version=1,compression=none,dataSize=0\n" + binary,
    };
    // The n-th request gets the n-th answer. An extra request would make at() throw on the
    // replier's thread and end the program.
    Replier rep(url_, [&](size_t i, const std::string &) { return answers.at(i); });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    for (size_t i = 0; i < answers.size(); i++) {
        std::string cmd = "case" + std::to_string(i);
        // Starts from a dummy non-null pointer, so the later check for null proves that the
        // failing call stored null itself. The dummy is never dereferenced here.
        json_t *resp = reinterpret_cast<json_t *>(1);
        errno = 0;
        EXPECT_LT(hmonc_execute_cmd(sock, 5000, cmd.c_str(), nullptr, "none", nullptr, nullptr, &resp,
                                    -1),
                  0)
            << cmd;
        EXPECT_EQ(errno, EBADMSG) << cmd;
        EXPECT_EQ(resp, nullptr) << cmd;
        // The log line names the size and the command, so each row finds its own: "garbage" must
        // give "Malformed answer of 7 bytes to case0: ".
        EXPECT_NE(log().find("Malformed answer of " + std::to_string(answers[i].size()) +
                             " bytes to " + cmd + ": "),
                  std::string::npos)
            << cmd << "\n" << log();
    }
}

TEST_F(ClientTest, DeflatedAnswerIsBoundedByTheSocketLimit)
{
    // 20000 equal letters deflate to far fewer than 4096 bytes but inflate to far more. The
    // message therefore passes the socket's own receive limit, and only a bound applied while
    // inflating can refuse it.
    const std::string body = ok_body("\"" + std::string(20000, 'w') + "\"");
    Replier rep(url_, [&](size_t, const std::string &) { return make_answer(0, "", "deflate", body); });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    ASSERT_EQ(hmonc_set_max_msgsz(sock, 4096), 0);
    json_t *resp = nullptr;
    errno = 0;
    EXPECT_LT(hmonc_execute_cmd(sock, 5000, "bigAnswer", nullptr, "deflate", nullptr, nullptr, &resp,
                                -1),
              0);
    EXPECT_EQ(errno, EBADMSG);
    // Lifts the limit and asks for the same answer again, which shows that the refusal came from
    // the limit and not from the answer.
    ASSERT_EQ(hmonc_set_max_msgsz(sock, -1), 0);
    EXPECT_EQ(hmonc_execute_cmd(sock, 5000, "bigAnswer", nullptr, "deflate", nullptr, nullptr, &resp,
                                -1),
              0);
    json_ptr holder(resp);
    EXPECT_EQ(dump(resp), body);
}

TEST_F(ClientTest, TimeOutIsEagainAndTheRequestIsNeverResent)
{
    // Only the first request goes unanswered; the next one gets a reply, which shows that the
    // time-out does not spoil the socket.
    Replier rep(url_, [](size_t i, const std::string &) -> std::optional<std::string> {
        if (i == 0)
            return std::nullopt;
        return make_answer(0, "", "none", ok_body("\"late\""));
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_LT(hmonc_execute_cmd(sock, 300, "slowCmd", nullptr, "none", nullptr, nullptr, nullptr, -1),
              0);
    EXPECT_EQ(errno, EAGAIN);
    // Allows 10 ms less than the 300 ms asked for, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    ASSERT_EQ(rep.count(), 1u);
    // A resend would arrive as a second copy of the same request.
    EXPECT_FALSE(rep.wait_for(2, 2000ms));
    // The socket is still usable for the next request.
    json_t *resp = nullptr;
    EXPECT_EQ(hmonc_execute_cmd(sock, 5000, "nextCmd", nullptr, "none", nullptr, nullptr, &resp, -1),
              0);
    json_ptr holder(resp);
    // Two in all: slowCmd and nextCmd. A late resend of slowCmd would make it three.
    ASSERT_EQ(rep.count(), 2u);
    EXPECT_NE(rep.request(1).find("cmd=nextCmd"), std::string::npos);
}

TEST_F(ClientTest, UnreachablePeerTimesOut)
{
    int sock = connect();   // nothing listens on this address
    errno = 0;
    // Connecting succeeded although nobody listens, because nanomsg connects in the background.
    // The missing peer therefore shows only here, as a time-out.
    EXPECT_LT(hmonc_execute_cmd(sock, 200, "ping", "machineUUID=u, machineName=n", "none", nullptr,
                                nullptr, nullptr, -1),
              0);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(ClientTest, RequestLargerThanTheRemoteMaximumIsNotSent)
{
    Replier rep(url_, [](size_t, const std::string &) {
        return make_answer(0, "", "none", ok_body("null"));
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    json_ptr data = proto_test::parse(R"({"blob":")" + std::string(3000, 'b') + "\"}");
    std::string encoded, why;
    // Encodes the same request beforehand to learn its exact size. The comparison at the end of
    // the test confirms that these are the bytes the client sends.
    ASSERT_EQ(hmondp::encode_request("transferSnapshot", "machineUUID=m", "none", nullptr,
                                     data.get(), encoded, why),
              0);
    const int size = (int)encoded.size();
    errno = 0;
    // The last argument is the peer's maximum, and the bound is inclusive: size - 1 is refused
    // with EMSGSIZE, size itself goes through. Only the second call may reach the replier, hence
    // the count of 1.
    EXPECT_EQ(hmonc_execute_cmd(sock, 5000, "transferSnapshot", "machineUUID=m", "none", nullptr,
                                data.get(), nullptr, size - 1),
              -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(hmonc_execute_cmd(sock, 5000, "transferSnapshot", "machineUUID=m", "none", nullptr,
                                data.get(), nullptr, size),
              0);
    EXPECT_EQ(rep.count(), 1u);
    EXPECT_FALSE(rep.wait_for(2, 300ms));
    EXPECT_EQ(rep.request(0), encoded);
}

TEST_F(ClientTest, BadParameterTextIsRefusedBeforeSending)
{
    Replier rep(url_, [](size_t, const std::string &) {
        return make_answer(0, "", "none", ok_body("null"));
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    // In order: a name without a value, a trailing comma, an unclosed quote, a name given twice, a
    // name the request header sets itself, and a line break, which would end the header line
    // early.
    for (const char *params : {"a", "a=1,", "a=\"open", "a=1, a=2", "cmd=other", "a=1\nb=2"}) {
        errno = 0;
        EXPECT_EQ(hmonc_execute_cmd(sock, 5000, "help", params, "none", nullptr, nullptr, nullptr, -1),
                  -1)
            << params;
        EXPECT_EQ(errno, EINVAL) << params;
    }
    // One wait after the loop covers all the rows, since a request from any of them would raise
    // the count.
    EXPECT_FALSE(rep.wait_for(1, 300ms));
    EXPECT_NE(log().find("Failed to build request help: "), std::string::npos);
}

TEST_F(ClientTest, RemoteMaximumMessageSize)
{
    // -1 is a valid answer and must come back as it is, but -7 is not a size and must turn into
    // HMONC_MSGSZ_ERROR, like a non-number, an error answer and a malformed one.
    const std::vector<std::pair<std::string, int>> rows = {
        {make_answer(0, "", "none", ok_body("1048576")), 1048576},
        {make_answer(0, "", "none", ok_body("-1")), -1},
        {make_answer(0, "", "none", ok_body("\"big\"")), HMONC_MSGSZ_ERROR},
        {make_answer(0, "", "none", ok_body("-7")), HMONC_MSGSZ_ERROR},
        {make_answer(22, "Invalid argument property for command getInfo", "none", ""),
         HMONC_MSGSZ_ERROR},
        {"junk", HMONC_MSGSZ_ERROR},
    };
    Replier rep(url_, [&](size_t i, const std::string &) { return rows.at(i).first; });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    int sock = connect();
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(hmonc_get_remote_max_msgsz(sock), rows[i].second) << i;
        // Row i pairs with request i only because each call sends exactly one request, also when
        // its answer is bad.
        decoded_request req = decode_request(rep.request(i));
        EXPECT_STREQ(json_string_value(json_object_get(req.args.get(), "cmd")), "getInfo");
        EXPECT_STREQ(json_string_value(json_object_get(req.args.get(), "property")), "maxMessageSize");
    }
}

TEST_F(ClientTest, SetMaxMessageSize)
{
    int sock = connect();
    int value = 0;
    size_t size = sizeof(value);
    ASSERT_EQ(hmonc_set_max_msgsz(sock, 100), 0);
    // Reads the limit back from nanomsg itself, so the check does not depend on the client's own
    // report.
    ASSERT_EQ(nn_getsockopt(sock, NN_SOL_SOCKET, NN_RCVMAXSIZE, &value, &size), 0);
    EXPECT_EQ(value, 100);
    EXPECT_EQ(hmonc_set_max_msgsz(sock, -1), 0);
    // The error value of hmonc_get_remote_max_msgsz is refused as a limit, so a failed query
    // cannot be passed on as a setting.
    EXPECT_LT(hmonc_set_max_msgsz(sock, HMONC_MSGSZ_ERROR), 0);
    EXPECT_LT(hmonc_set_max_msgsz(-1, 100), 0);
}

// Shared by the receiving thread, which fills it through collect(), and the publishing thread,
// which reads only done. That flag is atomic so it can be read without the mutex. Fill wanted
// before publishing starts.
struct received {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> messages;
    std::atomic<bool> done{false};
    std::set<std::string> wanted;
};

// The callback owns data and releases it after dumping it to text. A message without data comes
// with a null pointer, which json_decref accepts. Repeats of a topic are stored again, but erasing
// them from wanted has no further effect.
int collect(const char *topic, json_t *data, void *arg)
{
    auto *r = static_cast<received *>(arg);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->messages.emplace_back(topic, dump(data));
    json_decref(data);
    r->wanted.erase(topic);
    if (r->wanted.empty())
        r->done = true;
    return 0;
}

TEST_F(ClientTest, PublishedMessagesWithAndWithoutData)
{
    const std::string pub_url = "tcp://" + hmon_test::test_address() + ":5556";
    // bytes() is used where the text holds NULs, since a plain string literal would end at the
    // first one. A message is a topic, a NUL, then optionally JSON and another NUL. The last two
    // entries are malformed: one has no NUL, the other has broken JSON.
    const std::vector<std::string> published = {
        proto_test::bytes("other.topic\0{\"x\":1}\0"),
        proto_test::bytes("hmond.newSnapshot.DIMM\0{\"uuid\":\"u1\"}\0"),
        proto_test::bytes("hmond.newSnapshot.Disk\0"),
        "hmond.newSnapshot.noNul",
        proto_test::bytes("hmond.newSnapshot.badJson\0{oops\0"),
    };
    // The empty prefix subscribes to everything, so other.topic must arrive in that row and must
    // be filtered out in the other.
    struct row {
        const char *prefix;
        bool gets_other;
    } rows[] = {{"hmond.newSnapshot.", false}, {"", true}};
    for (const row &r : rows) {
        int pub = nn_socket(AF_SP, NN_PUB);
        ASSERT_GE(nn_bind(pub, pub_url.c_str()), 0);
        int epid;
        int sub = hmonc_connect_to_publisher(pub_url.c_str(), &epid);
        ASSERT_GE(sub, 0);
        ASSERT_EQ(hmonc_subscribe(sub, r.prefix), 0);
        // hmonc_receive_msgs keeps going until a receive fails, so this time-out ends it: one
        // second without a message after the publisher has stopped.
        int timeout = 1000;
        nn_setsockopt(sub, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));

        received got;
        // Lists only well-formed topics. Waiting for a malformed one would never set done, and the
        // publisher would run on until its 10 seconds are over.
        got.wanted = {"hmond.newSnapshot.DIMM", "hmond.newSnapshot.Disk"};
        if (r.gets_other)
            got.wanted.insert("other.topic");
        // The subscriber connects in the background: publish until it has
        // seen every wanted topic.
        std::thread publisher([&] {
            hmon_test::wait_until(
                [&] {
                    // The condition has a side effect on purpose: each check sends the whole set
                    // once more. Topics can therefore arrive several times, and the test compares
                    // sets of topics instead of counting messages.
                    for (const std::string &m : published)
                        nn_send(pub, m.data(), m.size(), 0);
                    return got.done.load();
                },
                10000ms);
        });
        errno = 0;
        EXPECT_LT(hmonc_receive_msgs(sub, collect, &got), 0);
        EXPECT_EQ(errno, ETIMEDOUT);
        publisher.join();
        EXPECT_TRUE(got.done) << r.prefix;
        std::set<std::string> topics;
        for (const auto &[topic, data] : got.messages) {
            topics.insert(topic);
            const std::map<std::string, std::string> expected = {
                {"hmond.newSnapshot.DIMM", R"({"uuid":"u1"})"},
                {"hmond.newSnapshot.Disk", "<none>"},
                {"other.topic", R"({"x":1})"},
            };
            auto it = expected.find(topic);
            EXPECT_TRUE(it != expected.end()) << "unexpected topic " << topic;
            if (it != expected.end()) {
                EXPECT_EQ(data, it->second) << topic;
            }
        }
        EXPECT_EQ(topics.count("other.topic"), r.gets_other ? 1u : 0u) << r.prefix;
        EXPECT_EQ(topics.count("hmond.newSnapshot.badJson"), 0u);
        EXPECT_NE(log().find("Ignoring malformed published message"), std::string::npos);
        EXPECT_EQ(hmonc_disconnect(sub, epid), 0);
        // Frees the address, which the next row binds again.
        nn_close(pub);
    }
}

// A publisher that speaks the scalability protocol's PUB side over TCP
// itself on a listening socket of its own, so that it can end a
// subscriber's connection at a chosen moment, or claim a message length
// that no nanomsg socket sends.
class RawPublisher {
public:
    // SO_REUSEADDR is needed because the next row binds the same port while a connection of the
    // previous one may still linger in the kernel. Errors are not thrown but show in listening().
    RawPublisher(const std::string &address, int port)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        listening_ = bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(listener_, 4) == 0;
    }
    ~RawPublisher()
    {
        if (conn_ >= 0)
            close(conn_);
        close(listener_);
    }
    // The object owns two descriptors, and a copy would close them a second time.
    RawPublisher(const RawPublisher &) = delete;
    RawPublisher &operator=(const RawPublisher &) = delete;

    bool listening() const { return listening_; }
    // Accepts the subscriber's connection and trades the protocol headers; false when none came in time.
    bool accept_subscriber()
    {
        // Waits at most 10 seconds before accepting, so a subscriber that never connects gives
        // false and not a hang.
        pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || (conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
            return false;
        // The header of the scalability protocols: a zero byte, "SP", the version 0, the socket
        // type in two big-endian bytes, and two reserved bytes. Each side announces its own type,
        // so the peer has to answer with NN_SUB.
        static const unsigned char pub_header[8] = {0, 'S', 'P', 0, 0, NN_PUB, 0, 0};
        static const unsigned char sub_header[8] = {0, 'S', 'P', 0, 0, NN_SUB, 0, 0};
        unsigned char peer[8];
        // MSG_WAITALL asks for all 8 bytes at once, since TCP may deliver the header in pieces.
        return send_all(pub_header, sizeof(pub_header)) && recv(conn_, peer, sizeof(peer), MSG_WAITALL) == 8 &&
               memcmp(peer, sub_header, sizeof(peer)) == 0;
    }
    // One frame: its 8-byte big-endian length (claimed, or that of message), then message.
    bool send_frame(const std::string &message, uint64_t claimed = 0)
    {
        // A claimed length of 0 means the real size, so a false claim of zero cannot be made. For
        // 300 bytes the head ends in 1 and 44, as 300 is 1 * 256 + 44.
        uint64_t length = claimed != 0 ? claimed : message.size();
        unsigned char head[8];
        for (int i = 0; i < 8; i++)
            head[i] = (unsigned char)(length >> (56 - 8 * i));
        return send_all(head, sizeof(head)) && send_all(message.data(), message.size());
    }
    // Ends the connection as a publisher that goes away does: the process ends and its kernel closes it.
    void go_away()
    {
        close(conn_);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another file of the process.
        conn_ = -1;
    }

private:
    bool send_all(const void *data, size_t size)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the whole test program. A partial send counts as failure, while an empty message
        // succeeds with 0 == 0.
        return send(conn_, data, size, MSG_NOSIGNAL) == (ssize_t)size;
    }

    int listener_ = -1, conn_ = -1;
    bool listening_ = false;
};

// What the subscriber's callback saw, and the log at its first message.
struct first_message {
    std::atomic<int> count{0};
    std::string log_path, log_then;
};

// The log is read before the count goes up. The publishing thread breaks the connection only once
// it sees the count above 0, so log_then surely shows the log from before the break.
int note_message(const char *, json_t *data, void *arg)
{
    auto *seen = static_cast<first_message *>(arg);
    json_decref(data);
    if (seen->count == 0)
        seen->log_then = hmon_test::read_file(seen->log_path);
    seen->count++;
    return 0;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(ClientTest, EveryBreakOfThePublishersConnectionIsLogged)
{
    const std::string lost = "Lost the connection to the publisher: messages published until it is made again are "
                             "missed (the publisher went away, or sent a message of more than " +
                             std::to_string(HMONC_MAX_EVENT_SIZE) + " bytes)\n";
    // The second row sends a length one above the bound and no body at all, so the subscriber has
    // to refuse it from the length alone.
    const struct {
        const char *label;
        std::function<bool(RawPublisher &)> break_it;
    } rows[] = {
        {"the publisher goes away", [](RawPublisher &p) { p.go_away(); return true; }},
        {"a message over the subscriber's bound, which it refuses before reading it",
         [](RawPublisher &p) { return p.send_frame("", (uint64_t)HMONC_MAX_EVENT_SIZE + 1); }},
    };
    const std::string address = hmon_test::test_address();
    const std::string url = "tcp://" + address + ":5556";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // A line of its own before each row: the log folds a line that repeats the one before.
        const std::string marker = std::string("Row: ") + row.label + "\n";
        INFO_MSG(INFO_WARN, "%s", marker.c_str());
        // Cuts the log at the last marker, so lines of the row before are not counted. If the
        // marker is missing the result is empty, and the later count of 1 fails.
        auto since_marker = [&](const std::string &text) {
            size_t at = text.rfind(marker);
            return at != std::string::npos ? text.substr(at) : std::string();
        };
        RawPublisher publisher(address, 5556);
        ASSERT_TRUE(publisher.listening()) << "the address is taken: " << url;
        int epid;
        int sub = hmonc_connect_to_publisher(url.c_str(), &epid);
        ASSERT_GE(sub, 0);
        ASSERT_EQ(hmonc_subscribe(sub, ""), 0);
        // Long enough for the break to be seen before the receive ends.
        int timeout = 2000;
        nn_setsockopt(sub, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));
        first_message seen;
        seen.log_path = log_path_;
        std::atomic<bool> broken{false};
        // The publisher needs its own thread because hmonc_receive_msgs blocks this one. Each
        // failed step leaves broken false, which the test reports after the join.
        std::thread publishing([&] {
            if (!publisher.accept_subscriber() || !publisher.send_frame(proto_test::bytes("t.first\0{}\0")))
                return;
            if (hmon_test::wait_until([&] { return seen.count > 0; }))
                broken = row.break_it(publisher);
        });
        errno = 0;
        EXPECT_LT(hmonc_receive_msgs(sub, note_message, &seen), 0);
        // The break itself must not end the receive: it goes on waiting and stops only through the
        // 2 second time-out.
        EXPECT_EQ(errno, ETIMEDOUT);
        publishing.join();
        EXPECT_EQ(seen.count, 1);
        EXPECT_TRUE(broken);
        EXPECT_EQ(since_marker(seen.log_then).find("Lost the connection"), std::string::npos) << seen.log_then;
        EXPECT_EQ(count_of(since_marker(log()), lost), 1u) << log();
        EXPECT_EQ(hmonc_disconnect(sub, epid), 0);
    }
}

TEST_F(ClientTest, RawToolSendsBytesVerbatim)
{
    Replier rep(url_, [](size_t, const std::string &req) -> std::optional<std::string> {
        // The NUL in the answer shows whether the tool writes its output by length; text handling
        // would stop after "ANSWER".
        return proto_test::bytes("ANSWER\0") + req;
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    const std::string request = proto_test::bytes("HMONDP version=1,cmd=ping\n\x01\x02\0tail");
    hmon_test::RemoveAtExit request_file(hmon_test::make_temp_file("hmondp-raw-"));
    const std::string &file = request_file.path();
    hmon_test::write_file(file, request);
    const std::string tool = hmon_test::build_path("tests/hmondp_raw");
    auto [status, out] = hmon_test::run({tool, url_, file});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, proto_test::bytes("ANSWER\0") + request);
    // With "-" the tool reads the request from standard input. The text is no valid request, which
    // shows that the tool passes on whatever it is given.
    auto [status2, out2] = hmon_test::run({tool, url_, "-"}, {}, 30000ms, "from stdin");
    EXPECT_EQ(status2, 0) << out2;
    EXPECT_EQ(out2, proto_test::bytes("ANSWER\0") + "from stdin");
    EXPECT_EQ(rep.request(0), request);
}

TEST_F(ClientTest, RawToolTimesOut)
{
    Replier rep(url_, [](size_t, const std::string &) -> std::optional<std::string> {
        return std::nullopt;
    });
    ASSERT_TRUE(rep.bound()) << "the address is taken: " << url_;
    const std::string tool = hmon_test::build_path("tests/hmondp_raw");
    // The replier does receive the request but stays silent, so the failure comes from the 200 ms
    // given with -t and not from a missing peer.
    auto [status, out] = hmon_test::run({tool, "-t", "200", url_, "-"}, {}, 30000ms, "HMONDP cmd=x\n");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("no answer"), std::string::npos) << out;
    EXPECT_EQ(rep.count(), 1u);
}

} // namespace
