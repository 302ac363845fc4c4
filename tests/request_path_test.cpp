// The request path end to end: hmond as a child process on its own loopback
// address, spoken to with hand-written requests through the raw request tool
// and with the client library.

#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <jansson.h>
#include <libhmond.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <zlib.h>

#include "daemon.h"
#include "hmon_test.h"
#include "sp_wire_client.h"

using namespace hmon_test;

namespace {

// Sends requests to a running hmond and checks both halves of what comes back: a text header line
// and a JSON body, which may be deflated. The fixture gives every test a daemon of its own, so a
// test may restart it, rebind its addresses or shut it down without touching the next. Raw
// requests go through raw and are cut up by split_answer, while exec and the hmonc calls return
// the error number directly. The test body has to call start before it sends anything.
struct Answer {
    std::string header;  // without its line feed
    std::string body;
};

Answer split_answer(const std::string &raw)
{
    // The first line feed ends the header; later ones belong to the body, which may be binary when
    // deflated. "HMONDP error=22,dataSize=3\n{}\n" gives a header ending in dataSize=3 and the
    // three-byte body "{}\n". A reply with no line feed becomes a header with an empty body, so
    // the header checks can still print it.
    size_t nl = raw.find('\n');
    if (nl == std::string::npos)
        return {raw, ""};
    return {raw.substr(0, nl), raw.substr(nl + 1)};
}

class RequestPath : public ::testing::Test {
protected:
    Daemon d;
    std::string addr = d.address();

    void start(int workers = 4) { ASSERT_TRUE(d.start({"-v", "-w", std::to_string(workers)})) << d.output(); }
    std::string url() const { return d.url(); }
    std::string raw(const std::string &request, const std::string &a = "") const { return d.raw(request, a); }
};

TEST_F(RequestPath, UnknownCommandAnswer)
{
    start();
    Answer a = split_answer(raw("HMONDP version=1,cmd=noSuchCommand,compression=none,dataSize=0\n"));
    std::string prefix =
        "HMONDP error=22,errorString=\"Bad request: invalid command 'noSuchCommand'\",version=1,"
        "compression=none,dataSize=";
    // rfind with position 0 can match only at the start, so this is a "begins with" test, used
    // throughout these tests. It is fatal because the next line cuts the header at prefix.size().
    ASSERT_EQ(a.header.rfind(prefix, 0), 0u) << a.header;
    // dataSize is the last header field, so what follows the prefix is just its number. With
    // compression=none it must equal the bytes received.
    EXPECT_EQ(std::stoul(a.header.substr(prefix.size())), a.body.size());
    json_t *body = json_loadb(a.body.data(), a.body.size(), 0, nullptr);
    ASSERT_NE(body, nullptr) << a.body;
    json_t *errors = json_object_get(body, "errors");
    // jansson gives size 0 for a missing array, so an answer without "errors" fails here too.
    ASSERT_EQ(json_array_size(errors), 1u);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(errors, 0), "errorCode")), 22);
    EXPECT_EQ(std::string(json_string_value(json_object_get(body, "worker"))).rfind("inproc://worker.", 0), 0u);
    EXPECT_TRUE(json_is_string(json_object_get(body, "reqStartTime")));
    EXPECT_STREQ(json_string_value(json_object_get(body, "cmd")), "noSuchCommand");
    // The processor never ran.
    EXPECT_EQ(json_object_get(body, "reqFinishTime"), nullptr);
    EXPECT_EQ(json_object_get(body, "response"), nullptr);
    json_decref(body);
    EXPECT_NE(d.child().output().find("Request failed on inproc://worker."), std::string::npos);
}

TEST_F(RequestPath, MalformedRequestsGetNotSupported)
{
    start(2);
    // Every entry breaks a different rule of the request format. The third, for example, promises
    // 5 bytes and carries the 2 of "{}".
    const std::string bad[] = {
        "hello",
        "HMONDP version=1,cmd=restart",                                   // no line feed
        "HMONDP version=1,cmd=restart,dataSize=5\n{}",                   // body shorter than dataSize
        "HMONDP version=1,cmd=restart,cmd=restart,dataSize=0\n",         // repeated name
        "HMONDP version=1,compression=none,dataSize=0\n",                 // no command
        "HMONDP version=1,cmd=x,compression=deflate,dataSize=3\nabc",     // not a zlib stream
    };
    for (const auto &req : bad) {
        Answer a = split_answer(raw(req));
        // The answer is the same whatever the defect, and says compression=none even to the
        // request that asked for deflate.
        EXPECT_EQ(a.header.rfind("HMONDP error=48,errorString=\"Failed to process request\",version=1,"
                                 "compression=none,dataSize=", 0), 0u)
            << req << " -> " << a.header;
        json_t *body = json_loadb(a.body.data(), a.body.size(), 0, nullptr);
        ASSERT_NE(body, nullptr);
        // No command is reported back, even where the request held a readable one such as cmd=x.
        EXPECT_EQ(json_object_get(body, "cmd"), nullptr);
        json_decref(body);
    }
    EXPECT_TRUE(d.child().running());
    // Six bad requests went to two workers; had a bad request cost a worker, nobody would be left
    // to answer this one. Error 22 instead of 48 shows that it was parsed.
    Answer ok = split_answer(raw("HMONDP version=1,cmd=nothing,compression=none,dataSize=0\n"));
    EXPECT_EQ(ok.header.rfind("HMONDP error=22,", 0), 0u) << ok.header;
}

TEST_F(RequestPath, DeflatedAnswerInflatesToDataSize)
{
    start(2);
    Answer a = split_answer(raw("HMONDP version=1,cmd=nothing,compression=deflate,dataSize=0\n"));
    std::string marker = ",compression=deflate,dataSize=";
    size_t at = a.header.find(marker);
    ASSERT_NE(at, std::string::npos) << a.header;
    uLongf size = std::stoul(a.header.substr(at + marker.size()));
    // dataSize counts the inflated bytes, not those sent. The 16 spare bytes let a slightly longer
    // body still inflate: with dataSize=300 the buffer holds 316, and a body of 301 shows up as
    // 301 against 300 below instead of as a bare zlib error.
    std::string plain(size + 16, '\0');
    uLongf got = plain.size();
    ASSERT_EQ(uncompress((Bytef *)plain.data(), &got, (const Bytef *)a.body.data(), a.body.size()), Z_OK);
    EXPECT_EQ(got, size);
    // The length is got, not plain.size(), because jansson rejects the unused zero bytes as
    // trailing garbage.
    json_t *body = json_loadb(plain.data(), got, 0, nullptr);
    EXPECT_NE(body, nullptr);
    json_decref(body);
}

TEST_F(RequestPath, OtherCompressionTextIsEchoedAndBodyIsPlain)
{
    start(1);
    Answer a = split_answer(raw("HMONDP version=1,cmd=nothing,compression=gzip,dataSize=0\n"));
    // The header repeats the request's own word, so gzip here says nothing about the body, which
    // is plain JSON.
    EXPECT_NE(a.header.find(",compression=gzip,dataSize="), std::string::npos) << a.header;
    EXPECT_EQ(a.body.front(), '{');
}

TEST_F(RequestPath, ArgumentChecksAndAuthority)
{
    start(2);
    struct Case {
        std::string request;
        std::string header_prefix;
    };
    std::string auth = d.authority();
    // Argument errors win over the authority check: the first four requests carry no authority
    // either, yet get 22. Only a restart with valid arguments gets as far as error 1, with the
    // same text for a missing authority as for a wrong one.
    const Case cases[] = {
        {"HMONDP cmd=restart,compression=none,dataSize=0\n",
         "HMONDP error=22,errorString=\"Required parameter version for command restart is missing\""},
        {"HMONDP version=1,cmd=bindAddress,compression=none,dataSize=0\n",
         "HMONDP error=22,errorString=\"Required argument 'address' for command 'bindAddress' is missing\""},
        {"HMONDP version=1,cmd=bindAddress,address=\"1.2.3.4\",persistent=\"yes\",dataSize=0\n",
         "HMONDP error=22,errorString=\"Argument persistent for command bindAddress is of the wrong type "
         "(expected boolean, got string)\""},
        {"HMONDP version=1,cmd=restart,colour=blue,dataSize=0\n",
         "HMONDP error=22,errorString=\"Invalid argument colour for command restart\""},
        {"HMONDP version=1,cmd=restart,dataSize=0\n",
         "HMONDP error=1,errorString=\"No authorisation for command 'restart'\""},
        {"HMONDP version=1,cmd=restart,authority=\"not-the-one\",dataSize=0\n",
         "HMONDP error=1,errorString=\"No authorisation for command 'restart'\""},
    };
    for (const auto &c : cases) {
        Answer a = split_answer(raw(c.request));
        EXPECT_EQ(a.header.rfind(c.header_prefix, 0), 0u) << c.request << " -> " << a.header;
    }
    // Four of the requests name restart, so a running daemon shows that none of them was carried
    // out.
    EXPECT_TRUE(d.child().running());
    // The authority never reaches the log.
    EXPECT_EQ(d.child().output().find(auth), std::string::npos);
}

TEST_F(RequestPath, RestartWithAuthorityEndsTheDaemon)
{
    start(2);
    json_t *resp = nullptr;
    std::string auth = d.authority();
    EXPECT_EQ(d.exec("restart", "", true, &resp), 0);
    ASSERT_NE(resp, nullptr);
    // reqFinishTime is present once the processor has run; UnknownCommandAnswer checks the
    // opposite case. The full answer reaches the client although the command ends the daemon.
    EXPECT_TRUE(json_is_string(json_object_get(resp, "reqFinishTime")));
    EXPECT_TRUE(json_is_string(json_object_get(resp, "hmondInstanceUUID")));
    json_decref(resp);
    EXPECT_EQ(d.child().wait_exit(), 0);
    EXPECT_NE(d.child().output().find("Got restart request on worker inproc://worker."), std::string::npos);
    EXPECT_EQ(d.child().output().find(auth), std::string::npos);
}

// The steps build on each other: bind, bind again, unbind, unbind again, then bind once more for
// an unbind sent through the address itself. Reordering them changes the expected error numbers.
TEST_F(RequestPath, BindAndUnbindAddress)
{
    start(2);
    std::string other = test_address(1);
    json_t *resp = nullptr;
    std::string params = "address=" + other + ",persistent=true";
    ASSERT_EQ(d.exec("bindAddress", params, true, &resp), 0);
    json_decref(resp);
    // The new listener answers, and the configuration holds the address.
    Answer a = split_answer(raw("HMONDP version=1,cmd=nothing,dataSize=0\n", other));
    EXPECT_EQ(a.header.rfind("HMONDP error=22,", 0), 0u);
    EXPECT_NE(d.root().read("etc/hmond_config.json").find("\"" + other + "\""), std::string::npos);

    // Binding it again fails on both halves.
    resp = nullptr;
    EXPECT_EQ(d.exec("bindAddress", "address=" + other, true, &resp), 5);
    ASSERT_NE(resp, nullptr);
    json_t *errors = json_object_get(resp, "errors");
    // Publisher and router are bound separately and both failures are reported, publisher first.
    ASSERT_EQ(json_array_size(errors), 2u);
    EXPECT_EQ(std::string(json_string_value(json_object_get(json_array_get(errors, 0), "errorString"))),
              "Failed to bind publisher to " + other);
    EXPECT_EQ(std::string(json_string_value(json_object_get(json_array_get(errors, 1), "errorString"))),
              "Failed to bind router to " + other);
    json_decref(resp);

    // A client connected through the address, answered there before the unbind.
    const std::string nothing = "HMONDP version=1,cmd=nothing,dataSize=0\n";
    SpWireClient through(other, 5555);
    ASSERT_TRUE(through.send(nothing));
    // An answer before the unbind proves that this connection was being served, so the later
    // silence can be put down to the unbind.
    EXPECT_EQ(through.answer().rfind("HMONDP error=22,", 0), 0u);

    resp = nullptr;
    ASSERT_EQ(d.exec("unbindAddress", params, true, &resp), 0);
    json_decref(resp);
    EXPECT_EQ(d.root().read("etc/hmond_config.json").find("\"" + other + "\""), std::string::npos);
    // Nobody is served through it once the unbind has answered: the
    // connection made before is closed, and no new one is taken.
    through.send(nothing);
    EXPECT_EQ(through.answer(2000ms), "");
    EXPECT_TRUE(through.closed_by_server(2000ms));
    EXPECT_FALSE(SpWireClient(other, 5555).greeted(2000ms));

    // Unbinding an address the configuration lacks changes nothing.
    resp = nullptr;
    EXPECT_EQ(d.exec("unbindAddress", "address=" + other + ",persistent=true", true, &resp), 22);
    json_decref(resp);

    // An unbind sent through the address itself ends its own connection too.
    ASSERT_EQ(d.exec("bindAddress", "address=" + other, true), 0);
    SpWireClient own(other, 5555);
    // Written by hand because it has to travel over the very connection that the unbind closes.
    // The test waits for the close and does not ask for an answer.
    ASSERT_TRUE(own.send("HMONDP version=1,cmd=unbindAddress,address=\"" + other + "\",authority=\"" +
                         d.authority() + "\",dataSize=0\n"));
    EXPECT_TRUE(own.closed_by_server(5000ms));
    EXPECT_FALSE(SpWireClient(other, 5555).greeted(2000ms));
    // The daemon's first address must still serve after the second is gone.
    EXPECT_EQ(split_answer(raw(nothing)).header.rfind("HMONDP error=22,", 0), 0u);
}

TEST_F(RequestPath, SixteenClientsAtOnceAndShutdownUnderLoad)
{
    start(4);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; i++) {
        clients.emplace_back([&] {
            for (int n = 0; n < 20; n++) {
                json_t *resp = nullptr;
                // 22 is the expected result for an unknown command, so it counts as a success. A
                // timeout or any other error leaves the total below 16 * 20 = 320.
                if (d.exec("nothing", "", false, &resp) == 22)
                    answered++;
                json_decref(resp);
            }
        });
    }
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(answered.load(), 16 * 20);

    // Shut down while clients keep sending.
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 8; i++) {
        load.emplace_back([&] {
            while (!stop) {
                int epid;
                int sock = hmonc_connect(url().c_str(), &epid);
                json_t *resp = nullptr;
                // The result is not checked, since the daemon may go away at any point of the
                // round. resp then stays null, which json_decref accepts. Connecting anew in each
                // round makes the shutdown meet connects and disconnects as well as requests.
                hmonc_execute_cmd(sock, 500, "nothing", nullptr, "none", nullptr, nullptr, &resp, -1);
                json_decref(resp);
                hmonc_disconnect(sock, epid);
            }
        });
    }
    d.child().signal(SIGTERM);
    EXPECT_EQ(d.child().wait_exit(20000ms), 0) << d.child().output();
    // Set only after the daemon has exited, so that the load lasts through the whole shutdown.
    stop = true;
    for (auto &t : load)
        t.join();
}

TEST_F(RequestPath, SilentAndVanishingClientsDoNotStopService)
{
    // With a single worker, a client that held it up would leave the last request unanswered.
    start(1);
    // A client that connects and sends nothing, and one that leaves before its answer.
    int silent = nn_socket(AF_SP, NN_REQ);
    ASSERT_GE(nn_connect(silent, url().c_str()), 0);
    int leaver = nn_socket(AF_SP, NN_REQ);
    ASSERT_GE(nn_connect(leaver, url().c_str()), 0);
    std::string req = "HMONDP version=1,cmd=nothing,dataSize=0\n";
    ASSERT_EQ(nn_send(leaver, req.data(), req.size(), 0), (int)req.size());
    // Closed without receiving, so an answer to its request has nobody to go to.
    nn_close(leaver);
    Answer a = split_answer(raw(req));
    EXPECT_EQ(a.header.rfind("HMONDP error=22,", 0), 0u);
    // Kept open until here so that the silent connection exists while the other request is
    // answered.
    nn_close(silent);
}

} // namespace
