// Table-driven command-line options: long names with one or two hyphens,
// unambiguous prefixes, values after "=" or in the next argument.
#include "tessel/internal.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>

using tessel_internal::is_digit;
using tessel_internal::parse_decimal;

namespace {

// A decimal number as people write it; strtof alone would also take hex,
// "inf", "nan" and leading white space.
bool is_decimal_number(const char *text)
{
    // One sign at most is passed over here, so "+-5" fails further on, where a digit or the point
    // must follow.
    if (*text == '+' || *text == '-') {
        text++;
    }
    bool digits = false;
    while (is_digit(*text)) {
        text++;
        digits = true;
    }
    if (*text == '.') {
        text++;
        while (is_digit(*text)) {
            text++;
            digits = true;
        }
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, while ".", "+" and the empty
    // text stop here.
    if (!digits) {
        return false;
    }
    if (*text == 'e' || *text == 'E') {
        text++;
        if (*text == '+' || *text == '-') {
            text++;
        }
        // An exponent needs a digit of its own. strtof would read "1e" as 1 and leave the "e"
        // behind, and the caller doesn't ask it where it stopped.
        if (!is_digit(*text)) {
            return false;
        }
        while (is_digit(*text)) {
            text++;
        }
    }
    return *text == '\0';
}

// name is the option as messages show it, hyphens included.
void store_value(const opt_entry *entry, const char *name, const char *text)
{
    switch (entry->kind) {
    case OPT_KIND_INT: {
        bool negative = *text == '-';
        // Only one sign is dropped, so "--5" reaches parse_decimal as "-5" and is refused, as is a
        // sign with nothing after it.
        const char *digits = (*text == '-' || *text == '+') ? text + 1 : text;
        uint64_t magnitude = 0;
        // The negative side reaches one further: 2147483648 is accepted after a minus and is out
        // of range without one.
        uint64_t limit = negative ? uint64_t{1} << 31 : INT32_MAX;
        if (!parse_decimal(digits, limit, &magnitude)) {
            img_error("The value '%s' for option %s is not a whole number", text, name);
        }
        if (magnitude > limit) {
            img_error("The value '%s' for option %s is out of range (-2147483648 to 2147483647)",
                      text, name);
        }
        // Negated in 64 bits, because 2147483648 has no positive int32_t to negate; the result,
        // -2147483648, then fits.
        int64_t signed_value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        int32_t value = static_cast<int32_t>(signed_value);
        std::memcpy(entry->value_ptr, &value, sizeof value);
        break;
    }
    case OPT_KIND_UINT: {
        uint64_t magnitude = 0;
        if (!parse_decimal(text, UINT32_MAX, &magnitude)) {
            img_error("The value '%s' for option %s is not a whole number of 0 or more", text, name);
        }
        // parse_decimal gives limit + 1 for anything larger, so 4294967296 and a number of thirty
        // digits both end here instead of wrapping round.
        if (magnitude > UINT32_MAX) {
            img_error("The value '%s' for option %s is out of range (0 to 4294967295)", text, name);
        }
        uint32_t value = static_cast<uint32_t>(magnitude);
        std::memcpy(entry->value_ptr, &value, sizeof value);
        break;
    }
    case OPT_KIND_FLOAT: {
        if (!is_decimal_number(text)) {
            img_error("The value '%s' for option %s is not a number", text, name);
        }
        // The process never changes its locale, so strtof reads "." as the point.
        float value = std::strtof(text, nullptr);
        // A number too large, such as 1e39, comes back from strtof as infinity. One too small,
        // such as 1e-60, becomes 0 and is accepted.
        if (!std::isfinite(value)) {
            img_error("The value '%s' for option %s is out of range for a 32-bit float", text, name);
        }
        std::memcpy(entry->value_ptr, &value, sizeof value);
        break;
    }
    // Neither gets here from opt_parse: it finishes a flag before asking for a value, and
    // find_entry stops at the end entry without returning it.
    case OPT_KIND_FLAG:
    case OPT_KIND_END:
        break;
    }
}

// The entry that name selects: an exact long name, else the only long name
// it begins, else a short name of exactly one character.
const opt_entry *find_entry(const opt_entry *table, const char *name, size_t length,
                            const char *typed)
{
    if (length == 0) {
        img_error("Option '%s' has no name", typed);
    }
    const opt_entry *found = nullptr;
    unsigned matches = 0;
    for (const opt_entry *e = table; e->kind != OPT_KIND_END; e++) {
        if (e->long_name == nullptr || std::strncmp(e->long_name, name, length) != 0) {
            continue;
        }
        // The first length characters agree, so this index is within the name or at its end. An
        // exact name wins at once, even after longer ones were counted: "in" selects "in" though
        // "input" comes before it in the table.
        if (e->long_name[length] == '\0') {
            return e;
        }
        found = e;
        matches++;
    }
    if (matches == 1) {
        return found;
    }
    if (matches > 1) {
        char candidates[512] = "";
        size_t used = 0;
        for (const opt_entry *e = table; e->kind != OPT_KIND_END; e++) {
            if (e->long_name != nullptr && std::strncmp(e->long_name, name, length) == 0) {
                int n = std::snprintf(candidates + used, sizeof candidates - used, "%s-%s",
                                      used == 0 ? "" : ", ", e->long_name);
                // The list no longer fits: what was written stays, cut short but terminated, and
                // used never passes the buffer's end.
                if (n < 0 || static_cast<size_t>(n) >= sizeof candidates - used) {
                    break;
                }
                used += static_cast<size_t>(n);
            }
        }
        img_error("Option '%s' is ambiguous: it could be %s", typed, candidates);
    }
    // Reached only when no long name begins with the letter.
    if (length == 1) {
        for (const opt_entry *e = table; e->kind != OPT_KIND_END; e++) {
            if (e->short_name != 0 && e->short_name == name[0]) {
                return e;
            }
        }
    }
    img_error("Unknown option '%s'", typed);
}

}  // namespace

// Takes the options out of argv in place: each is looked up, counted through given_ptr and, unless
// it is a flag, stored through value_ptr; other arguments move down in their order. The code
// relies on img_error not returning. A repeated option overwrites its earlier value.
void opt_parse(int *argc, char **argv, const opt_parse_spec *spec, size_t spec_size, unsigned flags)
{
    // The size is compared first, so the reserved fields are read only from a record of the
    // expected layout.
    if (spec_size != sizeof(opt_parse_spec) || spec->reserved_a != 0 || spec->reserved_b != 0 ||
        flags != 0) {
        img_error("opt_parse was called with a parse record or flags that this library does not know");
    }
    const opt_entry *table = spec->table;
    // Counts start at 0 even when there are no arguments, so callers can read them after any
    // return.
    for (const opt_entry *e = table; e->kind != OPT_KIND_END; e++) {
        *e->given_ptr = 0;
    }
    if (*argc < 1) {
        return;
    }

    // argv[0] stays. kept never passes i, so moving an argument down overwrites only slots already
    // dealt with: "prog a --n 3 b" becomes "prog a b".
    int kept = 1;
    int i = 1;
    for (; i < *argc; i++) {
        char *arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        // A lone "-" and an empty argument are kept as ordinary arguments.
        if (arg[0] != '-' || arg[1] == '\0') {
            argv[kept++] = arg;
            continue;
        }
        const char *name = arg[1] == '-' ? arg + 2 : arg + 1;
        // The first "=" splits, so a value may hold more of them; "--=3" leaves a name of length
        // 0, which find_entry refuses.
        const char *equals = std::strchr(name, '=');
        size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
        // Messages quote the option as typed, up to its value.
        char typed[128];
        std::snprintf(typed, sizeof typed, "%.*s", static_cast<int>(name - arg + std::min<size_t>(length, 100)),
                      arg);
        const opt_entry *entry = find_entry(table, name, length, typed);
        char canonical[128];
        if (entry->long_name != nullptr) {
            // The precision cuts "--" to as many hyphens as were typed, so "-wid" is shown as
            // "-width" when that is its entry.
            std::snprintf(canonical, sizeof canonical, "%.*s%s", static_cast<int>(name - arg), "--",
                          entry->long_name);
        } else {
            std::snprintf(canonical, sizeof canonical, "-%c", entry->short_name);
        }
        // Stops at the largest count, since wrapping to 0 would read as not given.
        if (*entry->given_ptr < UINT_MAX) {
            (*entry->given_ptr)++;
        }
        if (entry->kind == OPT_KIND_FLAG) {
            if (equals != nullptr) {
                img_error("Option %s takes no value", canonical);
            }
            continue;
        }
        const char *value;
        if (equals != nullptr) {
            value = equals + 1;
        } else if (i + 1 < *argc) {
            // The next argument is taken whatever it looks like, so "--offset -5" works, and a
            // "--" here is a value, not the end of the options.
            value = argv[++i];
        } else {
            img_error("Option %s needs a value", canonical);
        }
        store_value(entry, canonical, value);
    }
    for (; i < *argc; i++) {
        argv[kept++] = argv[i];
    }
    // Needs a slot past the last argument, as main's argv has: with nothing removed, kept equals
    // *argc.
    argv[kept] = nullptr;
    *argc = kept;
}
