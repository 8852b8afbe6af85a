// The XCB send interposers' test for a map request (placement.cpp).

#include "library_test_support.h"

namespace {

TEST_F(LibraryTest, SendRequestMapTestNeverReadsPastTheFirstElement) {
    // Only a core MapWindow with a readable 8-byte fixed part names a window.
    // A program that sends raw requests (XCB_REQUEST_RAW) numbers them itself:
    // its maps are left to the raw path.
    unsigned char map_bytes[8] = {8, 0, 2, 0, 0x01, 0x00, 0x40, 0x00};
    unsigned char *short_element = static_cast<unsigned char *>(malloc(6));
    memcpy(short_element, map_bytes, 6);
    xcb_extension_t *some_extension = reinterpret_cast<xcb_extension_t *>(map_bytes);
    struct Case {
        const char *name;
        int flags;
        struct iovec first;
        xcb_protocol_request_t request;
        xcb_window_t window;
    } cases[] = {
        {"core MapWindow", 0, {map_bytes, 8}, {1, nullptr, 8, 1}, 0x400001},
        {"extension request with opcode 8", 0, {map_bytes, 8}, {1, some_extension, 8, 1}, 0},
        {"another core request", 0, {map_bytes, 8}, {1, nullptr, 18, 1}, 0},
        {"first element shorter than 8 bytes", 0, {short_element, 6}, {1, nullptr, 8, 1}, 0},
        {"null base", 0, {nullptr, 8}, {1, nullptr, 8, 1}, 0},
        {"raw MapWindow: left to the raw path",
         XCB_REQUEST_RAW | XCB_REQUEST_CHECKED,
         {map_bytes, 8},
         {1, nullptr, 0, 1},
         0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mapped_window_of_request(c.flags, &c.first, &c.request), c.window) << c.name;
    struct iovec whole = {map_bytes, 8};
    xcb_protocol_request_t map_request = {1, nullptr, 8, 1};
    EXPECT_EQ(mapped_window_of_request(0, nullptr, &map_request), 0u);
    EXPECT_EQ(mapped_window_of_request(0, &whole, nullptr), 0u);
    memset(map_bytes + 4, 0, 4);
    EXPECT_EQ(mapped_window_of_request(0, &whole, &map_request), 0u) << "window 0";
    free(short_element);
}

} // namespace
