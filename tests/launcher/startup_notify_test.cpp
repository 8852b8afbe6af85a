// The pure parts of startup notification: message text and its escaping, the 20-byte
// pieces and identifiers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "startup_notify.h"

namespace {

// Reads a message back the way a monitor does: the type up to ':', then KEY=VALUE pairs
// separated by spaces, each value unescaped by the quoted/escaped state machine.
// Returns false for a message a monitor would discard as corrupt.
bool parse_message(const std::string &text, std::string *type,
                   std::map<std::string, std::string> *values) {
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    *type = text.substr(0, colon);
    size_t i = colon + 1;
    while (true) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i >= text.size())
            return true;
        size_t equals = text.find('=', i);
        if (equals == std::string::npos)
            return false;
        std::string key = text.substr(i, equals - i), value;
        bool escaped = false, quoted = false;
        for (i = equals + 1; i < text.size(); ++i) {
            char c = text[i];
            if (escaped) {
                value += c;
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ' ' && !quoted) {
                break;
            } else {
                value += c;
            }
        }
        if (escaped || quoted)
            return false;
        (*values)[key] = value;
    }
}

TEST(ComposeStartupMessage, ValuesComeBackThroughTheProtocolsUnescaping) {
    const char *const values[] = {
        "plain",          "two words", "say \"hi\"", "back\\slash",  "", "trailing ", " leading",
        "tab\tand\nline", "=:equals",  "\\\"",       "ünïcödé näme",
    };
    for (const char *value : values) {
        SCOPED_TRACE(value);
        StartupField fields[] = {{"ID", "id_TIME1"}, {"NAME", value}, {"DESKTOP", "3"}};
        char buffer[256];
        size_t length = compose_startup_message("new", fields, 3, buffer, sizeof buffer);
        ASSERT_EQ(length, std::strlen(buffer));
        std::string type;
        std::map<std::string, std::string> parsed;
        ASSERT_TRUE(parse_message(buffer, &type, &parsed)) << buffer;
        EXPECT_EQ(type, "new");
        EXPECT_EQ(parsed["ID"], "id_TIME1");
        EXPECT_EQ(parsed["NAME"], value);
        EXPECT_EQ(parsed["DESKTOP"], "3");
        EXPECT_EQ(parsed.size(), 3u);
    }
}

TEST(ComposeStartupMessage, ExactTextAndTheSpaceItNeeds) {
    StartupField fields[] = {{"ID", "a b"}, {"DESKTOP", "2"}};
    const std::string expected = "change: ID=a\\ b DESKTOP=2";
    char buffer[64];
    EXPECT_EQ(compose_startup_message("change", fields, 2, buffer, sizeof buffer), expected.size());
    EXPECT_EQ(std::string(buffer), expected);
    // The text and its NUL fit exactly; one byte less is refused.
    EXPECT_EQ(compose_startup_message("change", fields, 2, buffer, expected.size() + 1),
              expected.size());
    EXPECT_EQ(compose_startup_message("change", fields, 2, buffer, expected.size()), 0u);
    EXPECT_EQ(compose_startup_message("remove", fields, 0, buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "remove:");
}

TEST(StartupMessagePieces, TwentyBytesEachWithTheNulInTheLast) {
    // Lengths around the piece size: the NUL needs a piece of its own at 20 and 40.
    struct Row {
        size_t length;
        size_t pieces;
    };
    const Row rows[] = {{0, 1}, {1, 1}, {19, 1}, {20, 2}, {21, 2}, {39, 2}, {40, 3}, {59, 3}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        std::string message(row.length, 'x');
        for (size_t i = 0; i < row.length; ++i)
            message[i] = static_cast<char>('a' + i % 26);
        unsigned char pieces[8][20];
        std::memset(pieces, 0xff, sizeof pieces);
        ASSERT_EQ(startup_message_pieces(message.c_str(), pieces, 8), row.pieces);
        std::string joined;
        for (size_t i = 0; i < row.pieces; ++i)
            joined.append(reinterpret_cast<const char *>(pieces[i]), 20);
        EXPECT_EQ(joined.substr(0, row.length), message);
        // Everything after the text is NUL: the terminator, then padding.
        EXPECT_EQ(joined.find_first_not_of('\0', row.length), std::string::npos);
        // No piece before the last holds a NUL.
        EXPECT_EQ(joined.find('\0'), row.length);
        EXPECT_EQ(pieces[row.pieces][0], 0xff); // nothing written past the pieces
    }
    unsigned char pieces[2][20];
    EXPECT_EQ(startup_message_pieces(std::string(40, 'x').c_str(), pieces, 2), 0u);
}

TEST(StartupIdentifiers, ProtocolFormWithTheTimestamp) {
    char buffer[128];
    ASSERT_EQ(make_startup_id("xfce4-terminal", 4242, "my host", 1234567, buffer, sizeof buffer),
              1);
    EXPECT_STREQ(buffer, "tavo/xfce4-terminal/4242-0-my_host_TIME1234567");
    ASSERT_EQ(make_startup_id("a b/\"c\"", 1, "", 4294967295u, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "tavo/a_b__c_/1-0-_TIME4294967295");
    EXPECT_EQ(make_startup_id("firefox-esr", 1, "host", 1, buffer, 20), 0);
}

TEST(Utf8Text, KeepsValidTextAndMarksTheRest) {
    struct Row {
        const char *in;
        size_t capacity;
        const char *out;
    };
    const Row rows[] = {
        {"xterm", 64, "xterm"},
        {"caf\xc3\xa9", 64, "caf\xc3\xa9"},
        {"bad\xff\xfe", 64, "bad??"},
        {"over\xc0\xaflong", 64, "over??long"},        // overlong "/"
        {"surrogate\xed\xa0\x80", 64, "surrogate???"}, // U+D800
        {"cut\xe2\x82", 64, "cut??"},                  // truncated sequence
        {"ctl\x01\x7f", 64, "ctl??"},
        {"caf\xc3\xa9", 5, "caf"}, // never half a character
        {"abc", 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        char buffer[64];
        utf8_text(row.in, buffer, row.capacity);
        EXPECT_STREQ(buffer, row.out);
    }
}

} // namespace
