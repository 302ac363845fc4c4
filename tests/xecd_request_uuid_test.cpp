// xecd's request UUIDs: one UUID names one execution, however many
// executes carry it at once; a repeated UUID is answered with its record's
// progress (150 while it runs, 17 after) only for the authority of that
// record's script, and anyone else is refused without learning more.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

class XecdRequestUuid : public XecdScripts {
protected:
    // The code and text of an answer's errors, one "code text" each.
    std::vector<std::string> codes_and_texts(const JsonRef &answer)
    {
        std::vector<std::string> out;
        size_t i;
        json_t *e;
        json_array_foreach(answer["errors"], i, e)
            out.push_back(std::to_string(json_integer_value(json_object_get(e, "errorCode"))) + " " +
                          str(json_object_get(e, "errorString")));
        return out;
    }
    std::string state(const JsonRef &answer) { return str(json_object_get(answer["result"], "state")); }
};

TEST_F(XecdRequestUuid, OneUuidOneExecutionAndItsProgressOnlyForItsAuthority)
{
    script("held.json", "held", "/opt/ru/held.sh",
           "#!/bin/sh\necho started >> \"$1.starts\"\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\necho done\n", "[]",
           "\"timeout\": 30, \"killSignals\": []");
    script("other.json", "other", "/opt/ru/other.sh", "#!/bin/sh\necho ran >> \"$1\"\n");
    ASSERT_TRUE(start({"-v", "-w", "8"})) << output();
    std::string gate = root.at("opt/ru/release");
    std::string held_argv = "[\"/opt/ru/held.sh\",\"" + gate + "\"]";
    std::string other_marker = root.at("opt/ru/other.ran");
    std::string other_argv = "[\"/opt/ru/other.sh\",\"" + other_marker + "\"]";

    // Eight executes with one UUID at once: one runs, the rest hear it is in progress.
    std::vector<std::string> answers(8);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answers.size(); i++)
        clients.emplace_back([&, i] { answers[i] = dump(execute("same", "held", held_argv, true).get()); });
    for (auto &c : clients)
        c.join();
    int ran = 0, in_progress = 0;
    for (const std::string &text : answers) {
        JsonRef answer(json_loads(text.c_str(), 0, nullptr));
        EXPECT_EQ(state(answer), "RUNNING") << text;
        std::vector<std::string> errors = codes_and_texts(answer);
        if (errors.empty())
            ran++;
        else if (errors == std::vector<std::string>{"150 Request same already in progress"})
            in_progress++;
        else
            ADD_FAILURE() << text;
    }
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(in_progress, 7);
    ASSERT_TRUE(wait_until([&] { return read_file(gate + ".starts") == "started\n"; })) << output();

    // Another script's authority learns nothing of the record, and runs nothing under its UUID.
    JsonRef foreign = execute("same", "other", other_argv);
    EXPECT_EQ(state(foreign), "FAILED") << dump(foreign.get());
    EXPECT_EQ(codes_and_texts(foreign), std::vector<std::string>{"1 No authority to run script '/opt/ru/other.sh'"});

    write_file(gate, "");
    ASSERT_TRUE(wait_until([&] { return sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='same';") == "COMPLETE\n"; }))
        << output();
    JsonRef recorded = execute("same", "held", held_argv, true);
    EXPECT_EQ(state(recorded), "COMPLETE") << dump(recorded.get());
    EXPECT_EQ(codes_and_texts(recorded), std::vector<std::string>{"17 Request same already recorded"});
    JsonRef foreign_after = execute("same", "other", other_argv, true);
    EXPECT_EQ(state(foreign_after), "FAILED") << dump(foreign_after.get());
    EXPECT_EQ(codes_and_texts(foreign_after),
              std::vector<std::string>{"1 No authority to run script '/opt/ru/other.sh'"});

    EXPECT_EQ(read_file(gate + ".starts"), "started\n");
    EXPECT_FALSE(file_exists(other_marker));
    EXPECT_EQ(output().find("UNIQUE"), std::string::npos) << output();
    // The record is still the first execution's, untouched by the refused ones.
    JsonRef fetched = op("same", "held", "get", R"({"properties":["name","output"]})");
    EXPECT_EQ(dump(fetched["result"]),
              R"({"output":{"exitStatus":0,"stdout":"done\n","stderr":""},"state":"FAILED","name":"held"})");
}

} // namespace
