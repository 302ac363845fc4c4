/*
 * libgen regular expressions: regcmp compiles, regex matches.
 *
 * Expressions are POSIX extended regular expressions. regcmp concatenates
 * its arguments up to a terminating null pointer (as in
 * regcmp(expr, (char *)0)) and compiles the result into a handle of its
 * own; regex tells whether a subject matches a compiled handle. A handle is
 * read-only once compiled, so several threads may match with it at once.
 * Release a handle with regcmp_free (plain free would leak the compiled
 * form).
 */
#ifndef LIBGEN_REGEX_H
#define LIBGEN_REGEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Longest expression regcmp accepts, in characters; longer ones fail with EINVAL. */
#define REGCMP_MAX_EXPRESSION 1024

/*
 * The compiled form of the concatenated arguments (a malloc'd handle), or
 * NULL with errno EINVAL when the expression does not compile or is too
 * long, ENOMEM when memory runs out.
 */
char *regcmp(const char *string1, ...);

/*
 * A non-NULL pointer into subject (its start) when subject matches the
 * compiled expression re, NULL when it does not or either is NULL. No
 * subexpressions are reported; further arguments are ignored.
 */
char *regex(const char *re, const char *subject, ...);

/* Releases a handle from regcmp; NULL is ignored. */
void regcmp_free(char *re);

#ifdef __cplusplus
}
#endif

#endif /* LIBGEN_REGEX_H */
