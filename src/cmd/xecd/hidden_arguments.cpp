// The hidden arguments of the executions running now, and the masking of
// process texts with them.
//
// The kernel's argument text of a process is not the argument vector that
// xecd started: a script started through its interpreter reads "/bin/sh
// <path> <arg1> ...", an argument with blanks spans several words, and a
// process that the script started carries a value wherever it put it. So
// the names and argument texts of processes are masked by value, never by
// position: every hidden argument of every execution running now becomes
// "********" wherever it appears, and so does the beginning of one that
// ends a text cut short (the argument text holds only its first 79
// characters). An execution registers its hidden arguments before its
// child starts and withdraws them when its contract has emptied; one whose
// members survived every kill step leaves them registered, since those
// processes may live as long as the daemon.

#include "xecd_execution.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace {

const char mask[] = XECD_HIDDEN_TEXT;

// Never destroyed: asynchronous executions may still run while the process ends.
std::mutex &registry_mutex = *new std::mutex;
std::map<uint64_t, std::vector<std::string>> &registry = *new std::map<uint64_t, std::vector<std::string>>;
uint64_t next_id = 1;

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
    if (texts.empty())
        return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    id_ = next_id++;
    registry[id_] = std::move(texts);
}

hidden_arguments::~hidden_arguments()
{
    if (id_ == 0)
        return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.erase(id_);
}

void hidden_arguments::keep()
{
    id_ = 0;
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

std::string masked_process_text(const char *field, size_t field_size)
{
    size_t len = strnlen(field, field_size);
    std::string text(field, len);
    std::lock_guard<std::mutex> lock(registry_mutex);
    std::vector<std::string> hidden;
    for (const auto &entry : registry)
        hidden.insert(hidden.end(), entry.second.begin(), entry.second.end());
    return hidden.empty() ? text : mask_hidden_texts(text, hidden, len + 1 >= field_size);
}
