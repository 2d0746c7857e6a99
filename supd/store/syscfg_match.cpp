// Wildcard matching of variable names.
#include "syscfg_store.h"

#include <cstring>

// '*' matches any run of characters, but only at positions where the text
// holds the pattern character that follows the star, compared literally
// ("*?" matches only a literal '?'); '?' matches any one character. A
// pattern may end in one '*' that also matches nothing.
//
// Linear: only the most recent star is backtracked, which finds a match
// whenever some choice of star positions does.
int match_pattern(const char *pattern, const char *text)
{
    const char *p = pattern;
    const char *t = text;
    const char *star = nullptr;  // the most recent star of the pattern
    const char *star_text = nullptr;  // where the text after it was tried

    auto next_candidate = [](const char *from, char c) { return std::strchr(from, c); };
    for (;;) {
        if (*t && *p == '*') {
            if (p[1] == '\0')
                return 1;
            const char *q = next_candidate(t, p[1]);
            if (!q || p[1] == '\0')
                return 0;
            star = p;
            star_text = q;
            p = star + 1;
            t = q;
            continue;
        }
        if (*t && *p && (*p == '?' || *p == *t)) {
            ++p;
            ++t;
            continue;
        }
        if (!*t && (!*p || std::strcmp(p, "*") == 0))
            return 1;
        // Mismatch, or one of the two ran out too early: move the text
        // after the last star on to its next candidate position.
        if (!star || !*star_text)
            return 0;
        const char *q = next_candidate(star_text + 1, star[1]);
        if (!q)
            return 0;
        star_text = q;
        p = star + 1;
        t = q;
    }
}
