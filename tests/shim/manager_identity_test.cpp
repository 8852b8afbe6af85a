// The window manager handed down in ORVEL_WM (manager_identity.h): only a
// text of exactly the launcher's form, for the process's own display, is
// taken; anything else leaves the process to read the manager itself.

#include "library_test_support.h"

namespace {

TEST(ManagerIdentity, TakesOnlyTheLaunchersFormForTheSameDisplay) {
    struct Case {
        const char *text;
        const char *display;
        int manager; // manager_unknown: refused
    } cases[] = {
        {"other:1293:2097675:262:271:3003278662::4", ":4", manager_other},
        {"bspwm:1293:2097675:262:271:634040186:unix:0.1", "unix:0.1", manager_bspwm},
        // The name hash fits the kind: bspwm's name under bspwm, none of the
        // known names under another kind; herbstluftwm may have any name.
        {"bspwm:1293:2097675:262:271:3003278662::4", ":4", manager_unknown},
        {"fvwm:1293:2097675:262:271:3003278662::4", ":4", manager_unknown},
        {"fvwm:1293:2097675:262:271:1212584681::4", ":4", manager_fvwm},
        {"other:1293:2097675:262:271:634040186::4", ":4", manager_unknown},
        {"herbstluftwm:1293:2097675:262:271:3003278662::4", ":4", manager_herbstluftwm},
        {"flwm:1293:4194305:300:0:2166136261::0", ":0", manager_flwm},
        {"herbstluftwm:1:1:1:1:0::0", ":0", manager_herbstluftwm},
        // Another display, or none.
        {"other:1293:2097675:262:271:3003278662::4", ":5", manager_unknown},
        {"other:1293:2097675:262:271:3003278662::4", ":4.0", manager_unknown},
        {"other:1293:2097675:262:271:3003278662::4", "", manager_unknown},
        {"other:1293:2097675:262:271:3003278662:", ":4", manager_unknown},
        // Kinds: known words only, never the empty one.
        {":1293:2097675:262:271:1::4", ":4", manager_unknown},
        {"openbox:1293:2097675:262:271:1::4", ":4", manager_unknown},
        {"Bspwm:1293:2097675:262:271:1::4", ":4", manager_unknown},
        // Numbers: plain decimal, no zero window or atom, ids below 2^29.
        {"other:0:2097675:262:271:1::4", ":4", manager_unknown},
        {"other:1293:0:262:271:1::4", ":4", manager_unknown},
        {"other:1293:2097675:0:271:1::4", ":4", manager_unknown},
        {"other:1293:2097675:262:0:1::4", ":4", manager_unknown},
        {"flwm:1293:4194305:300:271:1::4", ":4", manager_unknown},
        {"other:1293:536870912:262:271:1::4", ":4", manager_unknown},
        {"other:1293:536870911:262:271:4294967295::4", ":4", manager_other},
        {"other:1293:2097675:262:271:4294967296::4", ":4", manager_unknown},
        {"other:01293:2097675:262:271:1::4", ":4", manager_unknown},
        {"other:+1293:2097675:262:271:1::4", ":4", manager_unknown},
        {"other:1293:0x200001:262:271:1::4", ":4", manager_unknown},
        {"other:1293:2097675:262:271::4", ":4", manager_unknown},
        {"other:1293:2097675:262:271:1:2::4", ":4", manager_unknown},
        {"", ":4", manager_unknown},
    };
    for (const Case &c : cases) {
        handed_manager handed{};
        bool taken = parse_handed_manager(c.text, c.display, &handed);
        EXPECT_EQ(taken ? handed.manager : manager_unknown, c.manager)
            << c.text << " on DISPLAY=" << c.display;
    }
    handed_manager handed{};
    ASSERT_TRUE(parse_handed_manager("kwin:1293:2097675:262:271:2583988460::4", ":4", &handed));
    EXPECT_EQ(handed.root, 1293u);
    EXPECT_EQ(handed.check, 2097675u);
    EXPECT_EQ(handed.check_atom, 262u);
    EXPECT_EQ(handed.name_atom, 271u);
    EXPECT_EQ(handed.name_hash, 2583988460u);
    EXPECT_FALSE(parse_handed_manager(nullptr, ":4", &handed));
    EXPECT_FALSE(parse_handed_manager("kwin:1293:2097675:262:271:2583988460::4", nullptr, &handed));
}

TEST(ManagerIdentity, NamesAreTheLibrarysKinds) {
    struct Case {
        const char *name;
        int manager;
    } cases[] = {
        {"bspwm", manager_bspwm},  {"herbstluftwm", manager_herbstluftwm},
        {"KWin", manager_kwin},    {"Sawfish", manager_sawfish},
        {"FVWM", manager_fvwm},    {"fvwm3", manager_fvwm},
        {"CWM", manager_cwm},      {"Openbox", manager_other},
        {"bspwm ", manager_other}, {"kwin", manager_other},
        {"", manager_other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(manager_of_name(reinterpret_cast<const unsigned char *>(c.name), strlen(c.name)),
                  c.manager)
            << c.name;
    // The hash covers every byte: a name one byte longer or different differs.
    const unsigned char a[] = "Openbox", b[] = "Openbox2", c[] = "OpenboX";
    EXPECT_NE(manager_name_hash(a, 7), manager_name_hash(b, 8));
    EXPECT_NE(manager_name_hash(a, 7), manager_name_hash(c, 7));
    EXPECT_EQ(manager_name_hash(nullptr, 0), 2166136261u);
}

} // namespace
