// Pattern match of the named queries: "*" matches any run of characters
// (none included), "?" exactly one, anything else itself, and the whole
// text must be consumed. On a mismatch the match goes back only to the most
// recent star and lets it take one more character, so it runs in time
// proportional to pattern times text and never recurses.

#include "ovks_impl.h"

namespace ovks {

bool ovks_wildcard_match(const char *pattern, const char *text)
{
    const char *star = nullptr;  // the most recent star of the pattern
    const char *resume = nullptr; // where the text goes on after that star
    while (*text != '\0') {
        if (*pattern == '*') {
            while (*pattern == '*')
                pattern++;
            if (*pattern == '\0')
                return true; // a trailing star takes any rest
            star = pattern;
            resume = text;
        } else if (*pattern == '?' || *pattern == *text) {
            pattern++;
            text++;
        } else if (star != nullptr) {
            pattern = star;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        pattern++;
    return *pattern == '\0';
}

} // namespace ovks
