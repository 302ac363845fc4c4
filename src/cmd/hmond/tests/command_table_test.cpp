// Command lookup and the argument checks a request passes before it runs.

#include <errno.h>

#include <gtest/gtest.h>

#include "hmond.h"

namespace {

void nop(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *) {}

const char *none[] = {nullptr};
const char *types_req[] = {"<String>types", nullptr};
// A tagged entry is checked for its JSON type; "anything" has no tag, so a value of any type
// passes. The null ends the list.
const char *int_opt[] = {"<Int>count", "anything", "<Bool>flag", nullptr};
const char *shadow_req[] = {"<Int>types", nullptr};

// The tests address rows by index, so their order matters: row 2 is the one that demands the
// authority, and row 3 repeats the name of row 0 with another argument type. The null row ends the
// table.
const hmond_cmd_t table[] = {
    {"enableDebug", "d", types_req, none, B_TRUE, B_FALSE, nop, nullptr},
    {"counted", "c", none, int_opt, B_TRUE, B_FALSE, nop, nullptr},
    {"guarded", "g", none, none, B_TRUE, B_TRUE, nop, nullptr},
    {"enableDebug", "second row never wins", shadow_req, none, B_TRUE, B_FALSE, nop, nullptr},
    {nullptr, nullptr, nullptr, nullptr, B_FALSE, B_FALSE, nullptr, nullptr},
};

// Has just the parts of a worker that these tests set up, an error stack and a url. The url is a
// literal, so the destructor releases the error stack alone.
struct Worker {
    hmond_worker_t w = {};
    Worker()
    {
        init_error_stack(&w.error_stack);
        w.url = const_cast<char *>("inproc://worker.test");
    }
    ~Worker() { destroy_error_stack(&w.error_stack); }
    std::string top() const { return w.error_stack.errors ? w.error_stack.errors->error_string : ""; }
};

// Wraps the arguments in a whole request. The "o" format hands over the reference to args, so
// releasing the request releases them too.
json_t *request(const char *args_json)
{
    json_t *args = json_loads(args_json, 0, nullptr);
    return json_pack("{s:s,s:s,s:o}", "cmd", "x", "compression", "none", "args", args);
}

TEST(CommandTable, LookupTakesTheFirstRow)
{
    // Comparing addresses, not names, tells row 0 from row 3, which has the same name.
    EXPECT_EQ(processor_for_cmd_in_table(table, "enableDebug"), &table[0]);
    EXPECT_EQ(processor_for_cmd_in_table(table, "enabledebug"), nullptr);
    EXPECT_EQ(processor_for_cmd_in_table(table, nullptr), nullptr);
    // A built-in name is answered by the built-in table.
    EXPECT_EQ(processor_for_cmd(&hmond, "restart")->fn, cmd_restart);
}

TEST(CommandTable, TypeTags)
{
    const char *decl = "<Bool>persistent";
    EXPECT_STREQ(type_for_arg(&decl), "boolean");
    EXPECT_STREQ(decl, "persistent");
    decl = "plain";
    EXPECT_EQ(type_for_arg(&decl), nullptr);
    // The starting value shows that the call itself sets the type: to null for an argument without
    // a tag and, further down, for one that is not in the list.
    const char *type = "junk";
    EXPECT_TRUE(arg_in_args("count", int_opt, &type));
    EXPECT_STREQ(type, "integer");
    EXPECT_TRUE(arg_in_args("anything", int_opt, &type));
    EXPECT_EQ(type, nullptr);
    type = "junk";
    EXPECT_FALSE(arg_in_args("missing", int_opt, &type));
    EXPECT_EQ(type, nullptr);
}

TEST(CommandTable, Validation)
{
    struct Case {
        int row;
        const char *args;
        bool ok;
        const char *error;
    };
    // The first number is the row in table. A version must be present although no row lists it,
    // while compression, dataSize and authority pass undeclared; the type of authority does not
    // matter here, as 5 passes. A null value is reported as "unknown".
    const Case cases[] = {
        {0, R"({"version":1,"cmd":"enableDebug","types":"Worker"})", true, ""},
        {0, R"({"cmd":"enableDebug","types":"Worker"})", false,
         "Required parameter version for command enableDebug is missing"},
        {0, R"({"version":1,"cmd":"enableDebug"})", false,
         "Required argument 'types' for command 'enableDebug' is missing"},
        {0, R"({"version":1,"cmd":"enableDebug","types":7})", false,
         "Argument types for command enableDebug is of the wrong type (expected string, got integer)"},
        {1, R"({"version":1,"cmd":"counted","count":1.5})", false,
         "Argument count for command counted is of the wrong type (expected integer, got real)"},
        {1, R"({"version":1,"cmd":"counted","count":null})", false,
         "Argument count for command counted is of the wrong type (expected integer, got unknown)"},
        {1, R"({"version":1,"cmd":"counted","flag":"yes"})", false,
         "Argument flag for command counted is of the wrong type (expected boolean, got string)"},
        {1, R"({"version":1,"cmd":"counted","anything":[1],"compression":"deflate","dataSize":3,"authority":5})",
         true, ""},
        {1, R"({"version":1,"cmd":"counted","colour":"blue"})", false, "Invalid argument colour for command counted"},
    };
    for (const auto &c : cases) {
        // A new worker for each case keeps the error of an earlier case out of top().
        Worker w;
        json_t *req = request(c.args);
        EXPECT_EQ(validate_cmd_args(&w.w, &table[c.row], req), c.ok ? B_TRUE : B_FALSE) << c.args;
        EXPECT_EQ(w.top(), c.error) << c.args;
        if (!c.ok) {
            EXPECT_EQ(w.w.error_stack.errors->error_code, EINVAL);
        }
        json_decref(req);
    }
}

// Row 2 demands the authority and row 1 does not, so the same request without one fails for the
// former and passes for the latter.
TEST(CommandTable, Authority)
{
    hmond_state_t h = {};
    h.authority_js = json_string("secret");
    json_t *right = request(R"({"authority":"secret"})");
    json_t *wrong = request(R"({"authority":"guess"})");
    json_t *absent = request(R"({})");
    json_t *number = request(R"({"authority":5})");
    EXPECT_TRUE(check_cmd_autorisation(&h, &table[2], right));
    EXPECT_FALSE(check_cmd_autorisation(&h, &table[2], wrong));
    EXPECT_FALSE(check_cmd_autorisation(&h, &table[2], absent));
    EXPECT_FALSE(check_cmd_autorisation(&h, &table[2], number));
    EXPECT_TRUE(check_cmd_autorisation(&h, &table[1], absent));
    for (json_t *j : {right, wrong, absent, number, h.authority_js})
        json_decref(j);
}

TEST(CommandTable, Getters)
{
    json_t *req = request(R"({"b":true,"s":"text","i":42,"r":1.0,"n":null})");
    // The starting values differ from those in the request, so a getter that reports success
    // without writing its output is caught.
    boolean_t b = B_FALSE;
    const char *s = "default";
    int64_t i = -1;
    EXPECT_EQ(get_bool_arg(req, "b", &b), 0);
    EXPECT_EQ(b, B_TRUE);
    EXPECT_EQ(get_string_arg(req, "s", &s), 0);
    EXPECT_STREQ(s, "text");
    EXPECT_EQ(get_int64_arg(req, "i", &i), 0);
    EXPECT_EQ(i, 42);
    // Wrong types and missing names leave the output untouched.
    EXPECT_EQ(get_int64_arg(req, "s", &i), -1);
    EXPECT_EQ(get_int64_arg(req, "r", &i), -1);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(get_string_arg(req, "missing", &s), -1);
    EXPECT_STREQ(s, "text");
    // Presence does not depend on the value: a null member counts as present.
    EXPECT_TRUE(arg_present(req, "n"));
    EXPECT_FALSE(arg_present(req, "missing"));
    // This object lacks the "args" member itself, which must read as a missing argument.
    json_t *no_args = json_object();
    EXPECT_FALSE(arg_present(no_args, "n"));
    EXPECT_EQ(get_bool_arg(no_args, "b", &b), -1);
    json_decref(no_args);
    json_decref(req);
}

} // namespace
