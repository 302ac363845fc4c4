// The hidden arguments of each execution, and the masking of its
// processes' texts with them.
//
// The kernel's argument text of a process is not the argument vector that
// xecd started: a script started through its interpreter reads "/bin/sh
// <path> <arg1> ...", an argument with blanks spans several words, and a
// process that the script started carries a value wherever it put it. So
// the names and argument texts of an execution's processes are masked by
// value, never by position: each of its hidden arguments becomes
// "********" wherever it appears, and so does the beginning of one that
// ends a text cut short (the argument text holds only its first 79 bytes).
//
// Only the execution's own processes are masked, and only with its own
// values: an execution registers its values under a cookie before its
// child starts, its contract carries the cookie, and the text of a
// process is masked with the values of the contract it belongs to. A
// process of no contract is shown as the process table has it, so nothing
// in a report depends on another execution's arguments. A process of a
// contract that this daemon did not start (one that an earlier run left
// running, after a restart, a kill or a WONTDIE execution, or another
// daemon's) has values that are nowhere known here: its texts show as the
// mask alone. The values are
// forgotten once the execution has ended and the contract layer no longer
// knows its contract (at once when it emptied; when members outlive the
// execution, after the last of them). A text whose contract ended between
// the reading and the masking is shown as the mask alone.

#include "xecd_execution.h"
#include "xecd_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace {

const char mask[] = XECD_HIDDEN_TEXT;

struct registered {
    std::vector<std::string> texts;
    ctid_t ended_in = -1;  // once the execution has ended: its contract
};

// Never destroyed: asynchronous executions may still run while the process ends.
std::mutex &registry_mutex = *new std::mutex;
std::map<uint64_t, registered> &registry = *new std::map<uint64_t, registered>;
uint64_t last_cookie = 0;

// Forgets the values of ended executions whose contract has gone; the lock is held.
void forget_gone_locked()
{
    for (auto it = registry.begin(); it != registry.end();) {
        uint64_t cookie;
        bool gone = it->second.ended_in >= 0 &&
                    (ct_cookie(it->second.ended_in, &cookie) != 0 || cookie != it->first);
        it = gone ? registry.erase(it) : std::next(it);
    }
}

// The hidden values of the execution that contract belongs to (none for a
// process of no contract or an execution that hides nothing); nullopt when
// they are not known any more.
std::optional<std::vector<std::string>> values_of(ctid_t contract)
{
    if (contract < 0)
        return std::vector<std::string>{};
    uint64_t cookie;
    if (ct_cookie(contract, &cookie) != 0)
        return std::nullopt;
    if (cookie == 0)
        return std::vector<std::string>{};
    std::lock_guard<std::mutex> lock(registry_mutex);
    forget_gone_locked();
    auto it = registry.find(cookie);
    if (it == registry.end())
        return std::nullopt;
    return it->second.texts;
}

} // namespace

std::vector<std::string> hidden_argument_texts(const char *const *argv, uint32_t mask_bits)
{
    std::vector<std::string> out;
    for (size_t i = 0; argv != nullptr && argv[i] != nullptr; i++)
        if (xecd_argument_hidden(mask_bits, i) && argv[i][0] != '\0')
            out.emplace_back(argv[i]);
    return out;
}

hidden_arguments::hidden_arguments(std::vector<std::string> texts)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    forget_gone_locked();
    if (texts.empty())
        return;
    cookie_ = ++last_cookie;
    registry[cookie_].texts = std::move(texts);
}

hidden_arguments::~hidden_arguments()
{
    if (cookie_ == 0)
        return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (contract_ < 0) {
        registry.erase(cookie_);
        return;
    }
    registry[cookie_].ended_in = contract_;
    forget_gone_locked();
}

void hidden_arguments::bind(ctid_t contract)
{
    contract_ = contract;
}

std::string mask_hidden_texts(const std::string &text, const std::vector<std::string> &hidden, bool cut)
{
    // Mark what any hidden text covers (occurrences may overlap), then
    // write each covered run as one mask.
    std::vector<bool> covered(text.size(), false);
    bool any = false;
    for (const std::string &h : hidden) {
        if (h.empty())
            continue;
        for (size_t at = text.find(h); at != std::string::npos; at = text.find(h, at + 1)) {
            std::fill(covered.begin() + (long)at, covered.begin() + (long)(at + h.size()), true);
            any = true;
        }
        for (size_t len = std::min(h.size() - 1, text.size()); cut && len > 0; len--) {
            if (text.compare(text.size() - len, len, h, 0, len) == 0) {
                std::fill(covered.end() - (long)len, covered.end(), true);
                any = true;
                break;
            }
        }
    }
    if (!any)
        return text;
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (!covered[i])
            out += text[i];
        else if (i == 0 || !covered[i - 1])
            out += mask;
    }
    return out;
}

std::string process_text(ctid_t contract, const char *field, size_t field_size)
{
    if (contract == CT_FOREIGN)
        return mask;
    size_t len = strnlen(field, field_size);
    bool cut = len + 1 >= field_size;
    if (cut)
        len = utf8_whole_length(field, len);
    std::optional<std::vector<std::string>> hidden = values_of(contract);
    if (!hidden)
        return mask;
    std::string text = mask_hidden_texts(std::string(field, len), *hidden, cut);
    bool repaired;
    return valid_utf8_text(text.data(), text.size(), &repaired);
}
