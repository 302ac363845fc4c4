// xecd under load: many parallel executions, synchronous and asynchronous,
// with list and get traffic beside them, all on the one command database.
// Every execution must complete with its record and its one execution-log
// record, and the database must never answer "locked".

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

const int kSync = 96;
const int kAsync = 16;
const int kTrafficThreads = 4;

// The UUIDs and states of the execution-log records, in file order.
std::vector<std::pair<std::string, std::string>> log_records(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < text.size()) {
        json_error_t error;
        json_t *record = json_loadb(text.data() + at, text.size() - at, JSON_DISABLE_EOF_CHECK, &error);
        if (record == nullptr)
            break;
        out.emplace_back(str(json_object_get(record, "UUID")), str(json_object_get(record, "state")));
        json_decref(record);
        at += error.position;
    }
    return out;
}

class XecdLoad : public XecdScripts {};

TEST_F(XecdLoad, ParallelExecutionsWithListAndGetTrafficAllComplete)
{
    script("quick.json", "quick", "/opt/load/quick.sh", "#!/bin/sh\necho \"ok $1\"\n", "[]",
           "\"timeout\": 60, \"killSignals\": []");
    ASSERT_TRUE(start({"-w", "16"})) << output();

    std::vector<std::string> async_uuids;
    for (int i = 0; i < kAsync; i++) {
        std::string uuid = "async-" + std::to_string(i);
        JsonRef started = execute(uuid, "quick", "[\"/opt/load/quick.sh\",\"a" + std::to_string(i) + "\"]", true);
        EXPECT_EQ(dump(started["errors"]), "[]") << uuid;
        async_uuids.push_back(uuid);
    }

    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::string> traffic_errors;
    std::atomic<int> traffic_requests{0};
    std::vector<std::thread> traffic;
    for (int t = 0; t < kTrafficThreads; t++) {
        traffic.emplace_back([&, t] {
            for (int n = 0; !done; n++) {
                JsonRef answer = n % 2 == 0 ? op("list-" + std::to_string(t), "quick", "list", "{}")
                                            : op(async_uuids[(size_t)(n + t) % async_uuids.size()], "quick", "get",
                                                 R"({"properties":["state"],"peek":true})");
                traffic_requests++;
                if (answer.get() == nullptr || json_array_size(answer["errors"]) != 0) {
                    std::lock_guard<std::mutex> lock(mu);
                    traffic_errors.push_back(dump(answer.get()));
                }
            }
        });
    }

    std::vector<std::string> answers(kSync);
    std::vector<std::thread> clients;
    for (int i = 0; i < kSync; i++) {
        clients.emplace_back([&, i] {
            std::string argv = "[\"/opt/load/quick.sh\",\"s" + std::to_string(i) + "\"]";
            JsonRef answer = execute("sync-" + std::to_string(i), "quick", argv);
            answers[(size_t)i] = dump(answer.get());
        });
    }
    for (auto &c : clients)
        c.join();
    done = true;
    for (auto &t : traffic)
        t.join();

    for (int i = 0; i < kSync; i++) {
        JsonRef answer(json_loads(answers[(size_t)i].c_str(), 0, nullptr));
        json_t *result = answer["result"];
        EXPECT_EQ(str(json_object_get(result, "state")), "COMPLETE") << answers[(size_t)i];
        EXPECT_EQ(dump(json_object_get(result, "output")),
                  "{\"exitStatus\":0,\"stdout\":\"ok s" + std::to_string(i) + "\\n\",\"stderr\":\"\"}");
        EXPECT_EQ(dump(json_object_get(result, "errors")), "[]") << answers[(size_t)i];
        EXPECT_EQ(dump(answer["errors"]), "[]") << answers[(size_t)i];
    }
    EXPECT_GT(traffic_requests.load(), 0);
    EXPECT_EQ(traffic_errors, std::vector<std::string>{});

    // Every execution, the asynchronous ones too, leaves exactly one log record.
    std::string log_path = root.at("var/log/morvek/xecd_exec.log");
    EXPECT_TRUE(wait_until([&] { return log_records(read_file(log_path)).size() >= kSync + kAsync; }, 60000ms))
        << log_records(read_file(log_path)).size() << "\n" << output();
    std::map<std::string, int> seen;
    for (const auto &[uuid, state] : log_records(read_file(log_path))) {
        seen[uuid]++;
        EXPECT_EQ(state, "COMPLETE") << uuid;
    }
    EXPECT_EQ(seen.size(), (size_t)(kSync + kAsync));
    for (const auto &[uuid, n] : seen)
        EXPECT_EQ(n, 1) << uuid;

    // Synchronous records are gone; every asynchronous one is finished and kept.
    EXPECT_EQ(sql("SELECT STATE, COUNT(*) FROM CMDS GROUP BY STATE;"), "COMPLETE|" + std::to_string(kAsync) + "\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM CMDS WHERE REQUEST_UUID LIKE 'async-%' AND RESULT IS NOT NULL;"),
              std::to_string(kAsync) + "\n");
    EXPECT_EQ(output().find("locked"), std::string::npos) << output();
    EXPECT_EQ(read_file(log_path).find("locked"), std::string::npos);
}

} // namespace
