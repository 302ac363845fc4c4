// Secrets from standard input: one per line, never from the command line
// or the environment, never echoed.

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "sedvaultctl.h"

namespace {

// Reads standard input one byte at a time up to a line feed or end of input, so successive calls
// return successive lines. passcode_of reads a line only when -p was given.
constexpr size_t max_secret = 1024;

} // namespace

std::optional<std::string> read_secret_line()
{
    std::string line;
    int c;
    bool any = false;
    while ((c = getchar()) != EOF) {
        // Set before the line feed test, so a blank line returns an empty string and only end of
        // input returns nothing.
        any = true;
        if (c == '\n')
            break;
        // Tested before appending: 1024 bytes pass, a 1025th exits.
        if (line.size() == max_secret) {
            OPENSSL_cleanse(line.data(), line.size());
            fprintf(stderr, "sedvaultctl: a secret line is longer than %zu bytes\n", max_secret);
            exit(2);
        }
        line.push_back((char)c);
    }
    if (!any)
        return std::nullopt;
    return line;
}

std::string passcode_of(const invocation &inv)
{
    if (!inv.p)
        return std::string();
    std::optional<std::string> line = read_secret_line();
    if (!line) {
        fprintf(stderr, "sedvaultctl: -p: no passcode line on standard input\n");
        exit(2);
    }
    return *line;
}
