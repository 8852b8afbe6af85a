// Display names: the launcher reads them exactly as the libxcb it is linked with does, and
// connects only where libxcb would reach a local socket.
#include <gtest/gtest.h>

#include <cstdlib>

#include <xcb/xcb.h>

#include "x11_client.h"

namespace {

TEST(ParseDisplayName, AsLibxcbReadsIt) {
    struct Row {
        const char *name;
        int local; // 1: a local socket; 0: TCP, or not a display name to libxcb
    };
    const Row rows[] = {
        {":0", 1},
        {":12.3", 1},
        {"unix:7", 1},
        {"unix:7.1", 1},
        {"unix/:4", 1},
        {"unix/somehost:4", 1}, // the protocol decides
        {":99999", 1},          // any number libxcb takes
        {":-0", 1},
        {":0000000000000", 1},
        {":0.00000000001", 1},
        {"/tmp/.X11-unix/X0", 0}, // a socket path: only libxcb with launchd reads one
        {"/tmp/launch-abc/org.x:0", 0},
        {"localhost:10.0", 0}, // TCP
        {"somehost:0", 0},
        {"tcp/localhost:1", 0},
        {"tcp/:1", 0}, // no socket for that protocol
        {"inet6/[::1]:1", 0},
        {"host::0", 0},
        {":", 0},
        {"0", 0},
        {":x", 0},
        {":0.", 0},
        {":0.0.0", 0},
        {":0x", 0},
        {": 0x", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char *host = nullptr;
        int number = -7, screen = -7;
        int parsed = xcb_parse_display(row.name, &host, &number, &screen);
        std::free(host);
        DisplayName display = {};
        EXPECT_EQ(parse_display_name(row.name, &display), row.local);
        if (row.local) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(display.number, number);
            EXPECT_EQ(display.screen, screen);
        }
        if (!parsed) {
            EXPECT_FALSE(row.local);
        }
    }
    // No name is no display, whatever DISPLAY says (libxcb would read it).
    DisplayName display = {};
    setenv("DISPLAY", ":0", 1);
    EXPECT_EQ(parse_display_name(nullptr, &display), 0);
    EXPECT_EQ(parse_display_name("", &display), 0);
}

} // namespace
