// Held activations (activation.cpp).

#include "library_test_support.h"

namespace {

// A held activation becomes a NoOperation of the same length. A raw request's
// header is rewritten in a copy, in a copy of the vector that keeps the two
// elements before it that libxcb writes; the program's own bytes and vector
// stay as they were.
TEST_F(LibraryTest, HeldActivationBecomesANoOperationOfTheSameLength) {
    unsigned char send_event[44] = {25, 0, 11, 0};
    send_event[12] = 33; // ClientMessage
    struct iovec program_parts[4] = {{}, {}, {send_event, 44}, {nullptr, 0}};
    xcb_protocol_request_t raw_request = {2, nullptr, 0, 1};
    neutral_request neutral;
    struct iovec *vector = program_parts + 2;
    ASSERT_TRUE(make_neutral(XCB_REQUEST_RAW, vector, &raw_request, &neutral, &vector));
    EXPECT_EQ(vector, neutral.parts + 2);
    EXPECT_EQ(static_cast<unsigned char *>(vector[0].iov_base)[0], 127);
    EXPECT_EQ(vector[0].iov_len, 44u);
    EXPECT_EQ(memcmp(static_cast<unsigned char *>(vector[0].iov_base) + 1, send_event + 1, 43), 0);
    EXPECT_EQ(vector[1].iov_base, nullptr);
    EXPECT_EQ(send_event[0], 25) << "the program's bytes are untouched";

    xcb_protocol_request_t described = {1, nullptr, XCB_SEND_EVENT, 1};
    vector = program_parts + 2;
    ASSERT_TRUE(make_neutral(0, vector, &described, &neutral, &vector));
    EXPECT_EQ(vector, program_parts + 2);
    EXPECT_EQ(neutral.description.opcode, 127);
    EXPECT_EQ(described.opcode, XCB_SEND_EVENT);

    struct iovec odd[2] = {{send_event, 40}, {send_event + 40, 4}};
    vector = odd;
    EXPECT_FALSE(make_neutral(XCB_REQUEST_RAW, vector, &raw_request, &neutral, &vector))
        << "a raw SendEvent split over elements is passed on as it is";
}

TEST_F(LibraryTest, ActivationsAreHeldOnlyForWindowsPlacedLatelyOnAnotherDesktop) {
    note_placed_window(0x500001, 3);
    auto current_is = [](long desktop) { return [desktop] { return desktop; }; };
    EXPECT_TRUE(hold_activation(1, 0x500001, current_is(0))) << "application source";
    EXPECT_TRUE(hold_activation(0, 0x500001, current_is(0))) << "legacy source";
    EXPECT_FALSE(hold_activation(2, 0x500001, current_is(0))) << "a pager, for the user";
    EXPECT_FALSE(hold_activation(1, 0x500001, current_is(3))) << "placed on the current desktop";
    EXPECT_FALSE(hold_activation(1, 0x500001, current_is(-1))) << "current desktop unknown";
    EXPECT_FALSE(hold_activation(1, 0x500002, current_is(0))) << "a window not placed";
    for (unsigned slot = 0; slot < placed_slots; ++slot)
        placed_at_ms[slot] -= activation_hold_ms;
    EXPECT_FALSE(hold_activation(1, 0x500001, current_is(0))) << "placed too long ago";
}

} // namespace
