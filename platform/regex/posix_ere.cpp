// A recursive-descent parser of POSIX extended expressions that writes RE2
// syntax as it goes.
//
// The tokens and the grammar are those of the C library's regcomp with
// REG_EXTENDED in the C locale, error cases included, so an expression that
// the C library refuses is refused here too. Each parsed part becomes a
// "piece": its RE2 text, which can take a repetition operator once wrapped
// in "(?:...)", and what is known of the strings it matches (whether it may
// match the empty string, whether every match begins or ends with a word
// character, whether one may begin or end with a newline, whether an anchor
// may be reached at its edges). The word facts let "\<" and "\>" become
// RE2's "\b": before a part that always begins with a word character,
// "start of a word" and "word boundary" hold at the same places. The
// newline facts find the "^" and "$" that the C library would let hold
// beside a newline of the match (see piece), which are refused.

#include "posix_ere.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <vector>

namespace plat {
namespace {

using byte_set = std::bitset<256>;

// Largest repetition count the C library accepts (its RE_DUP_MAX).
constexpr int dup_max = 0x7fff;

// Longest name between "[:" and ":]" (or "[." "=") the C library reads.
constexpr size_t bracket_name_max = 31;

byte_set byte_range(int lo, int hi)
{
    byte_set s;
    for (int c = lo; c <= hi; c++)
        s.set(c);
    return s;
}

const byte_set &word_bytes()
{
    static const byte_set s = byte_range('0', '9') | byte_range('A', 'Z') | byte_range('a', 'z') | byte_range('_', '_');
    return s;
}

const byte_set &space_bytes()
{
    static const byte_set s = byte_range('\t', '\r') | byte_range(' ', ' ');
    return s;
}

// The bytes of a named class in the C locale; false for an unknown name.
bool class_bytes(const std::string &name, byte_set *out)
{
    const byte_set digit = byte_range('0', '9'), upper = byte_range('A', 'Z'), lower = byte_range('a', 'z');
    const byte_set alpha = upper | lower, alnum = alpha | digit, graph = byte_range(0x21, 0x7e);
    struct named {
        const char *name;
        byte_set bytes;
    };
    const named classes[] = {
        {"alnum", alnum},
        {"alpha", alpha},
        {"blank", byte_range(' ', ' ') | byte_range('\t', '\t')},
        {"cntrl", byte_range(0, 0x1f) | byte_range(0x7f, 0x7f)},
        {"digit", digit},
        {"graph", graph},
        {"lower", lower},
        {"print", byte_range(0x20, 0x7e)},
        {"punct", graph & ~alnum},
        {"space", space_bytes()},
        {"upper", upper},
        {"xdigit", digit | byte_range('A', 'F') | byte_range('a', 'f')},
    };
    for (const named &c : classes) {
        if (name == c.name) {
            *out = c.bytes;
            return true;
        }
    }
    return false;
}

// One byte in RE2 syntax: letters and digits as they are, others in hex.
void append_byte(std::string *out, int c)
{
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain) {
        out->push_back(static_cast<char>(c));
        return;
    }
    char hex[8];
    std::snprintf(hex, sizeof(hex), "\\x%02x", c);
    out->append(hex);
}

// A byte set in RE2 syntax: one byte as a literal, several as a class of
// ranges, none as a class nothing matches.
//
// RE2 of this release loses the Latin-1 flag when it factors a common
// literal prefix out of alternatives ("\xe9a|\xe9b" then looks for the
// UTF-8 form of U+00E9), so a byte above 0x7f is never written as a
// literal: it is the class of that byte and NUL, which matches the same
// subjects, as a subject (a C string) never holds a NUL.
std::string set_text(const byte_set &s)
{
    std::string out;
    if (s.none())
        return "[^\\x00-\\xff]";
    size_t n = s.count();
    if (n == 1 && !(s & byte_range(0x80, 0xff)).any()) {
        for (int c = 0; c < 0x80; c++)
            if (s.test(c))
                append_byte(&out, c);
        return out;
    }
    byte_set classed = n == 1 ? s | byte_range(0, 0) : s;
    out.push_back('[');
    for (int c = 0; c < 256; c++) {
        if (!classed.test(c))
            continue;
        int hi = c;
        while (hi + 1 < 256 && classed.test(hi + 1))
            hi++;
        append_byte(&out, c);
        if (hi > c) {
            out.push_back('-');
            append_byte(&out, hi);
        }
        c = hi;
    }
    out.push_back(']');
    return out;
}

// The tokens outside brackets.
enum class tok {
    end,
    chr,            // an ordinary character, escaped or not
    any,            // .
    open_bracket,   // [
    open_group,     // (
    close_group,    // )
    close_interval, // }
    alt,            // |
    star,
    plus,
    question,
    open_interval,  // {
    back_ref,       // \1 to \9
    lone_backslash, // a backslash that ends the expression
    set,            // \w \W \s \S
    anchor,         // ^ $ \` \' \b \B \< \>
};

enum class anchor { line_first, line_last, buf_first, buf_last, word_first, word_last, word_delim, not_word_delim };

struct token {
    tok type;
    unsigned char c; // the character, or the one after the backslash
    size_t len;      // bytes the token takes
    anchor where;    // for tok::anchor
};

// The tokens inside brackets.
enum class btok { end, chr, range, close, non_match, open_coll, open_equiv, open_class };

struct btoken {
    btok type;
    unsigned char c;
    size_t len;
};

// A bracket element: a character, a collating symbol, an equivalence class
// or a character class.
struct element {
    enum { chr, coll, equiv, cls } kind;
    unsigned char c;
    std::string name;
};

// What the translation needs to know of a parsed part. The C library's
// matcher lets a "^" hold right after a newline that the match has
// consumed, and a "$" right before a newline that the match consumes next;
// elsewhere they hold only at the ends of the subject. RE2 has no such
// anchor, so a part where either can happen is refused; the newline and
// anchor facts below find those parts.
struct piece {
    std::string re;           // RE2 text, to be wrapped in (?:) before a repetition
    bool nullable = true;     // may match the empty string
    bool word_first = false;  // every match is non-empty and begins with a word byte
    bool word_last = false;   // every match is non-empty and ends with a word byte
    bool nl_first = false;    // a match may begin with a newline
    bool nl_last = false;     // a match may end with a newline
    bool head_caret = false;  // a "^" may be reached before the part consumes anything
    bool tail_dollar = false; // a "$" may be passed after the part's last byte
    bool word_anchor = false; // "\<" or "\>", resolved by the branch
    anchor where = anchor::line_first; // for word_anchor: which of the two
};

// Appends e to the sequence seq; false when a "^" of e could follow a
// newline seq consumed, or a "$" of seq precede a newline of e.
bool concat(piece *seq, const piece &e)
{
    if ((e.head_caret && seq->nl_last) || (seq->tail_dollar && e.nl_first))
        return false;
    seq->re += e.re;
    seq->nl_first = seq->nl_first || (seq->nullable && e.nl_first);
    seq->nl_last = e.nl_last || (e.nullable && seq->nl_last);
    seq->head_caret = seq->head_caret || (seq->nullable && e.head_caret);
    seq->tail_dollar = e.tail_dollar || (e.nullable && seq->tail_dollar);
    seq->nullable = seq->nullable && e.nullable;
    return true;
}

// Adds the branch b to the alternation alt (first: alt is empty so far).
void alternate(piece *alt, const piece &b, bool first)
{
    if (first) {
        *alt = b;
        return;
    }
    alt->re += '|';
    alt->re += b.re;
    alt->nullable = alt->nullable || b.nullable;
    alt->word_first = alt->word_first && b.word_first;
    alt->word_last = alt->word_last && b.word_last;
    alt->nl_first = alt->nl_first || b.nl_first;
    alt->nl_last = alt->nl_last || b.nl_last;
    alt->head_caret = alt->head_caret || b.head_caret;
    alt->tail_dollar = alt->tail_dollar || b.tail_dollar;
}

// p repeated min to max times (max -1: without bound); false when one
// repetition's anchor could meet the newline of the next.
bool repeat(piece *p, int min, int max)
{
    if (max == 0) { // matches the empty string only, whatever p is
        *p = piece();
        return true;
    }
    if (max != 1 && ((p->head_caret && p->nl_last) || (p->tail_dollar && p->nl_first)))
        return false;
    p->re.insert(0, "(?:");
    p->re += ')';
    if (min == 0 && max == -1) {
        p->re += '*';
    } else if (min == 1 && max == -1) {
        p->re += '+';
    } else if (min == 0 && max == 1) {
        p->re += '?';
    } else {
        p->re += '{';
        p->re += std::to_string(min);
        if (max != min)
            p->re += ',';
        if (max != min && max != -1)
            p->re += std::to_string(max);
        p->re += '}';
    }
    p->nullable = p->nullable || min == 0;
    p->word_first = p->word_first && min > 0;
    p->word_last = p->word_last && min > 0;
    return true;
}

class ere_parser {
public:
    ere_parser(const char *s, size_t n, int max_nesting)
        : p_(reinterpret_cast<const unsigned char *>(s)), end_(p_ + n), max_nesting_(max_nesting)
    {
    }

    bool parse(std::string *out)
    {
        piece whole;
        if (!alternation(0, &whole) || peek().type != tok::end)
            return false;
        *out = std::move(whole.re);
        return true;
    }

private:
    const unsigned char *p_;
    const unsigned char *end_;
    int max_nesting_; // the parser descends once per group

    token peek() const
    {
        if (p_ == end_)
            return {tok::end, 0, 0, anchor::line_first};
        unsigned char c = p_[0];
        if (c != '\\')
            return {plain_type(c), c, 1, c == '$' ? anchor::line_last : anchor::line_first};
        if (p_ + 1 == end_)
            return {tok::lone_backslash, c, 1, anchor::line_first};
        unsigned char c2 = p_[1];
        token t{tok::chr, c2, 2, anchor::line_first};
        switch (c2) {
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            t.type = tok::back_ref;
            break;
        case 'w': case 'W': case 's': case 'S':
            t.type = tok::set;
            break;
        case '<': t = {tok::anchor, c2, 2, anchor::word_first}; break;
        case '>': t = {tok::anchor, c2, 2, anchor::word_last}; break;
        case 'b': t = {tok::anchor, c2, 2, anchor::word_delim}; break;
        case 'B': t = {tok::anchor, c2, 2, anchor::not_word_delim}; break;
        case '`': t = {tok::anchor, c2, 2, anchor::buf_first}; break;
        case '\'': t = {tok::anchor, c2, 2, anchor::buf_last}; break;
        default: break;
        }
        return t;
    }

    static tok plain_type(unsigned char c)
    {
        switch (c) {
        case '.': return tok::any;
        case '[': return tok::open_bracket;
        case '(': return tok::open_group;
        case ')': return tok::close_group;
        case '}': return tok::close_interval;
        case '|': return tok::alt;
        case '*': return tok::star;
        case '+': return tok::plus;
        case '?': return tok::question;
        case '{': return tok::open_interval;
        case '^': case '$': return tok::anchor;
        default: return tok::chr;
        }
    }

    token next()
    {
        token t = peek();
        p_ += t.len;
        return t;
    }

    static bool ends_branch(const token &t, int nest)
    {
        return t.type == tok::end || t.type == tok::alt || (nest > 0 && t.type == tok::close_group);
    }

    // branch ("|" branch)*; each branch may be empty.
    bool alternation(int nest, piece *out)
    {
        std::vector<piece> branches(1);
        if (!branch(nest, &branches.back()))
            return false;
        while (peek().type == tok::alt) {
            next();
            branches.emplace_back();
            if (!branch(nest, &branches.back()))
                return false;
        }
        for (size_t i = 0; i < branches.size(); i++)
            alternate(out, branches[i], i == 0);
        return true;
    }

    // expression*, with "\<" and "\>" resolved against their neighbours.
    bool branch(int nest, piece *out)
    {
        std::vector<piece> parts;
        while (!ends_branch(peek(), nest)) {
            parts.emplace_back();
            if (!expression(nest, &parts.back()))
                return false;
        }
        piece seq;
        for (size_t i = 0; i < parts.size(); i++) {
            const piece &part = parts[i];
            if (part.word_anchor) {
                bool next_word = i + 1 < parts.size() && parts[i + 1].word_first;
                bool prev_word = i > 0 && parts[i - 1].word_last;
                if (part.where == anchor::word_first ? !next_word : !prev_word)
                    return false;
            }
            if (!concat(&seq, part))
                return false;
        }
        if (!parts.empty()) {
            seq.word_first = parts.front().word_first;
            seq.word_last = parts.back().word_last;
        }
        *out = std::move(seq);
        return true;
    }

    // One atom and the repetition operators after it.
    bool expression(int nest, piece *out)
    {
        token t = next();
        switch (t.type) {
        case tok::chr:
        case tok::close_group: // a ")" without "(" is ordinary
        case tok::close_interval:
            *out = set_piece(byte_set().set(t.c));
            break;
        case tok::any:
            *out = set_piece(byte_set().set());
            break;
        case tok::set:
            *out = set_piece(gnu_set(t.c));
            break;
        case tok::open_bracket: {
            byte_set s;
            if (!bracket(&s))
                return false;
            *out = set_piece(s);
            break;
        }
        case tok::open_group:
            if (!group(nest, out))
                return false;
            break;
        case tok::anchor:
            // An anchor takes no repetition: an operator after it starts
            // the next expression, which is an error.
            *out = anchor_piece(t.where);
            return true;
        default: // back-references, a lone backslash, an operator with nothing to repeat
            return false;
        }
        for (;;) {
            token op = peek();
            int min = 0, max = 0;
            switch (op.type) {
            case tok::star: min = 0, max = -1; break;
            case tok::plus: min = 1, max = -1; break;
            case tok::question: min = 0, max = 1; break;
            case tok::open_interval: break;
            default: return true;
            }
            next();
            if (op.type == tok::open_interval && !interval(&min, &max))
                return false;
            if (!repeat(out, min, max))
                return false;
        }
    }

    // After "(": an empty group, or an alternation and ")".
    bool group(int nest, piece *out)
    {
        if (nest + 1 > max_nesting_)
            return false;
        piece inner;
        if (peek().type != tok::close_group && !alternation(nest + 1, &inner))
            return false;
        if (next().type != tok::close_group)
            return false;
        *out = std::move(inner);
        out->re.insert(0, "(?:");
        out->re += ')';
        return true;
    }

    static byte_set gnu_set(unsigned char c)
    {
        switch (c) {
        case 'w': return word_bytes();
        case 'W': return ~word_bytes();
        case 's': return space_bytes();
        default: return ~space_bytes();
        }
    }

    static piece set_piece(const byte_set &s)
    {
        piece p;
        p.re = set_text(s);
        p.nullable = false;
        p.word_first = p.word_last = (s & ~word_bytes()).none();
        p.nl_first = p.nl_last = s.test('\n');
        return p;
    }

    static piece anchor_piece(anchor where)
    {
        piece p;
        switch (where) {
        case anchor::line_first: p.re = "^", p.head_caret = true; break;
        case anchor::line_last: p.re = "$", p.tail_dollar = true; break;
        case anchor::buf_first: p.re = "^"; break;
        case anchor::buf_last: p.re = "$"; break;
        case anchor::word_delim: p.re = "\\b"; break;
        case anchor::not_word_delim: p.re = "\\B"; break;
        case anchor::word_first:
        case anchor::word_last:
            // A word boundary where the neighbouring part, checked by the
            // branch, fixes which side holds the word character.
            p.re = "\\b";
            p.word_anchor = true;
            p.where = where;
            break;
        }
        return p;
    }

    // A count inside braces as the C library reads it: tokens up to "}" or
    // ","; -1 when there is none, -2 when one is not a digit or the
    // expression ends. Larger counts stop at dup_max + 1.
    int number(token *last)
    {
        int n = -1;
        for (;;) {
            *last = next();
            if (last->type == tok::end)
                return -2;
            if (last->type == tok::close_interval || (last->type == tok::chr && last->c == ','))
                return n;
            bool digit = last->type == tok::chr && last->c >= '0' && last->c <= '9';
            if (!digit || n == -2)
                n = -2;
            else
                n = n == -1 ? last->c - '0' : std::min(dup_max + 1, n * 10 + (last->c - '0'));
        }
    }

    // After "{": "n}", "n,}", "n,m}" or ",m}" (which is "0,m").
    bool interval(int *min, int *max)
    {
        token last;
        int start = number(&last);
        if (start == -1) {
            if (last.type != tok::chr)
                return false; // "{}"
            start = 0;
        }
        int end = -2;
        if (start != -2)
            end = last.type == tok::close_interval ? start : number(&last);
        if (start == -2 || end == -2 || last.type != tok::close_interval)
            return false;
        if ((end != -1 && start > end) || (end == -1 ? start : end) > dup_max)
            return false;
        *min = start;
        *max = end;
        return true;
    }

    btoken peek_bracket() const
    {
        if (p_ == end_)
            return {btok::end, 0, 0};
        unsigned char c = p_[0];
        switch (c) {
        case '[': {
            unsigned char c2 = p_ + 1 < end_ ? p_[1] : 0;
            if (c2 == '.')
                return {btok::open_coll, c2, 2};
            if (c2 == '=')
                return {btok::open_equiv, c2, 2};
            if (c2 == ':')
                return {btok::open_class, c2, 2};
            return {btok::chr, c, 1};
        }
        case '-': return {btok::range, c, 1};
        case ']': return {btok::close, c, 1};
        case '^': return {btok::non_match, c, 1};
        default: return {btok::chr, c, 1};
        }
    }

    // After "[": the set of bytes the bracket expression matches.
    bool bracket(byte_set *out)
    {
        byte_set s;
        bool non_match = false;
        btoken t = peek_bracket();
        if (t.type == btok::non_match) {
            non_match = true;
            p_ += t.len;
            t = peek_bracket();
        }
        if (t.type == btok::end)
            return false;
        if (t.type == btok::close)
            t.type = btok::chr; // a "]" first is ordinary
        for (bool first = true;; first = false) {
            element start;
            if (!bracket_element(t, first, &start))
                return false;
            t = peek_bracket();
            bool is_range = false;
            btoken t2{};
            if (start.kind != element::cls && start.kind != element::equiv && t.type == btok::range) {
                p_ += t.len;
                t2 = peek_bracket();
                if (t2.type == btok::close) {
                    p_ -= t.len; // a "-" last is ordinary
                    t.type = btok::chr;
                } else {
                    is_range = true;
                }
            }
            if (is_range) {
                element last;
                if (t2.type == btok::end || !bracket_element(t2, true, &last))
                    return false;
                t = peek_bracket();
                if (!add_range(start, last, &s))
                    return false;
            } else if (!add_element(start, &s)) {
                return false;
            }
            if (t.type == btok::end)
                return false;
            if (t.type == btok::close)
                break;
        }
        p_ += t.len;
        *out = non_match ? ~s : s;
        return true;
    }

    // Reads the element that starts with t. A "-" that is neither first
    // nor last nor a range's end is an error.
    bool bracket_element(const btoken &t, bool accept_hyphen, element *e)
    {
        p_ += t.len;
        if (t.type == btok::open_coll || t.type == btok::open_equiv || t.type == btok::open_class)
            return bracket_name(t, e);
        if (t.type == btok::range && !accept_hyphen && peek_bracket().type != btok::close)
            return false;
        e->kind = element::chr;
        e->c = t.c;
        return true;
    }

    // After "[.", "[=" or "[:": the name up to the same character and "]".
    bool bracket_name(const btoken &t, element *e)
    {
        std::string name;
        for (;;) {
            if (p_ == end_ || name.size() > bracket_name_max)
                return false;
            unsigned char ch = *p_++;
            if (p_ == end_)
                return false;
            if (ch == t.c && *p_ == ']')
                break;
            name.push_back(static_cast<char>(ch));
        }
        p_++;
        e->kind = t.type == btok::open_coll ? element::coll : t.type == btok::open_equiv ? element::equiv : element::cls;
        e->name = std::move(name);
        return true;
    }

    // The one byte a character or a collating symbol stands for; in the C
    // locale a collating symbol is a single character.
    static bool element_byte(const element &e, int *c)
    {
        if (e.kind == element::chr) {
            *c = e.c;
            return true;
        }
        if (e.kind != element::coll || e.name.size() != 1)
            return false;
        *c = static_cast<unsigned char>(e.name[0]);
        return true;
    }

    static bool add_element(const element &e, byte_set *s)
    {
        if (e.kind == element::cls) {
            byte_set bytes;
            if (!class_bytes(e.name, &bytes))
                return false;
            *s |= bytes;
            return true;
        }
        int c;
        if (e.kind == element::equiv) {
            // An equivalence class of the C locale holds its one character.
            if (e.name.size() != 1)
                return false;
            c = static_cast<unsigned char>(e.name[0]);
        } else if (!element_byte(e, &c)) {
            return false;
        }
        s->set(c);
        return true;
    }

    // A range between two characters or collating symbols, in byte order
    // (the C locale's collation); a reversed range is an error.
    static bool add_range(const element &from, const element &to, byte_set *s)
    {
        int lo, hi;
        if (!element_byte(from, &lo) || !element_byte(to, &hi) || lo > hi)
            return false;
        *s |= byte_range(lo, hi);
        return true;
    }
};

} // namespace

bool ere_to_re2(const char *expr, size_t len, int max_nesting, std::string *re2)
{
    return ere_parser(expr, len, max_nesting).parse(re2);
}

} // namespace plat
