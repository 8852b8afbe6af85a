// Which window manager runs, as the preload library and the launcher both tell
// it: the managers that need more than _NET_WM_DESKTOP, the _NET_WM_NAME their
// check window carries, and the text in ORVEL_WM by which the launcher hands a
// manager it identified down to the processes it starts (and they to theirs).
// Shared by both programs: plain C++, no library but the C library's headers.
//
// ORVEL_WM is "KIND:ROOT:CHECK:CHECKATOM:NAMEATOM:NAMEHASH:DISPLAY": the kind
// (a word of manager_words), the root window the manager runs on, its check
// window, the atom of the root's property that names the check window
// (_NET_SUPPORTING_WM_CHECK, or _WIN_SUPPORTING_WM_CHECK under flwm), the atom
// of _NET_WM_NAME (0 under flwm, whose check window has no name), the hash of
// the check window's name as read (manager_name_hash) and the DISPLAY it holds
// for. Numbers are plain decimal. A process trusts it only on the same DISPLAY
// and only once one read on its own connection, asked for with its first
// placement's own requests, finds the same check window with the same name;
// anything else (another server, the manager replaced, a text set by hand)
// falls back to reading the manager itself.

#ifndef MANAGER_IDENTITY_H
#define MANAGER_IDENTITY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum {
    manager_unknown = 0,
    manager_other,
    manager_bspwm,
    manager_herbstluftwm,
    manager_kwin,
    manager_sawfish,
    manager_fvwm,
    manager_cwm,
    manager_flwm,
    manager_notion,
    manager_kinds,
};

/// The word of each kind in ORVEL_WM, indexed by manager_*.
static const char *const manager_words[manager_kinds] = {
    "", "other", "bspwm", "herbstluftwm", "kwin", "sawfish", "fvwm", "cwm", "flwm", "notion",
};

/// The managers known by the _NET_WM_NAME of their check window.
static const struct {
    const char *name;
    int manager;
} manager_names[] = {
    {"bspwm", manager_bspwm}, {"herbstluftwm", manager_herbstluftwm},
    {"KWin", manager_kwin},   {"Sawfish", manager_sawfish},
    {"FVWM", manager_fvwm},   {"fvwm3", manager_fvwm},
    {"CWM", manager_cwm},     {"notion", manager_notion},
};

/// How many bytes of the check window's name either program reads.
static const uint32_t manager_name_longs = 16;

/// FNV-1a over the bytes of a check window's name (none when it has no name).
static inline uint32_t manager_name_hash(const unsigned char *bytes, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

/// The kind a check window named `bytes` (size bytes, 8-bit items of any
/// type) stands for, or manager_other.
static inline int manager_of_name(const unsigned char *bytes, size_t size) {
    for (const auto &known : manager_names)
        if (strlen(known.name) == size && memcmp(bytes, known.name, size) == 0)
            return known.manager;
    return manager_other;
}

/// A manager as ORVEL_WM names it.
struct handed_manager {
    int manager;
    uint32_t root;
    uint32_t check;
    uint32_t check_atom;
    uint32_t name_atom;
    uint32_t name_hash;
};

/// Reads a plain decimal number up to limit (no sign, no leading zero) at *p;
/// moves *p past it.
static inline bool manager_read_number(const char **p, uint32_t limit, uint32_t *value) {
    const char *s = *p;
    if (*s < '0' || *s > '9' || (s[0] == '0' && s[1] >= '0' && s[1] <= '9'))
        return false;
    uint64_t number = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        number = number * 10 + static_cast<unsigned>(*s - '0');
        if (number > limit)
            return false;
    }
    *p = s;
    *value = static_cast<uint32_t>(number);
    return true;
}

/// Parses ORVEL_WM's text; false unless it is exactly of the form above, with
/// a known kind, window and atom numbers an X server can hand out (non-zero,
/// below 2^29; the name atom is 0 for flwm alone), a name hash that fits the
/// kind and display, the DISPLAY of the process, at its end.
static inline bool parse_handed_manager(const char *text, const char *display,
                                        handed_manager *handed) {
    if (!text || !display || !display[0])
        return false;
    const char *colon = strchr(text, ':');
    if (!colon)
        return false;
    int manager = manager_unknown;
    for (int kind = manager_other; kind < manager_kinds; ++kind)
        if (strlen(manager_words[kind]) == static_cast<size_t>(colon - text) &&
            memcmp(text, manager_words[kind], static_cast<size_t>(colon - text)) == 0)
            manager = kind;
    if (manager == manager_unknown)
        return false;
    const uint32_t id_limit = 0x1fffffff;
    handed_manager h = {manager, 0, 0, 0, 0, 0};
    const char *p = colon + 1;
    if (!manager_read_number(&p, id_limit, &h.root) || *p++ != ':' ||
        !manager_read_number(&p, id_limit, &h.check) || *p++ != ':' ||
        !manager_read_number(&p, id_limit, &h.check_atom) || *p++ != ':' ||
        !manager_read_number(&p, id_limit, &h.name_atom) || *p++ != ':' ||
        !manager_read_number(&p, 0xffffffffu, &h.name_hash) || *p++ != ':')
        return false;
    if (!h.root || !h.check || !h.check_atom || (h.name_atom == 0) != (manager == manager_flwm))
        return false;
    // The name goes with the kind: a kind known by its name has one of its
    // names, any other kind none of them (herbstluftwm may have been renamed).
    if (manager != manager_herbstluftwm && manager != manager_flwm) {
        int named = manager_other;
        for (const auto &known : manager_names)
            if (manager_name_hash(reinterpret_cast<const unsigned char *>(known.name),
                                  strlen(known.name)) == h.name_hash)
                named = known.manager;
        if (named != manager)
            return false;
    }
    if (strcmp(p, display) != 0)
        return false;
    *handed = h;
    return true;
}

#endif
