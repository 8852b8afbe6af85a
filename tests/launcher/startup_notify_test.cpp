// The pure parts of startup notification: message text and its escaping, the 20-byte
// pieces, identifiers, display names and the authority file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "startup_notify.h"
#include "x11_client.h"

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

TEST(ParseDisplayName, LocalFormsAndTheRestRefused) {
    struct Row {
        const char *name;
        int local;
        int number;
        int screen;
        const char *socket_path;
    };
    const Row rows[] = {
        {":0", 1, 0, 0, ""},
        {":12.3", 1, 12, 3, ""},
        {"unix:7", 1, 7, 0, ""},
        {"unix:7.1", 1, 7, 1, ""},
        {"unix/:4", 1, 4, 0, ""},
        {"unix/somehost:4", 1, 4, 0, ""},
        {"/tmp/launch-abc/org.x:0", 1, 0, 0, "/tmp/launch-abc/org.x:0"},
        {"localhost:10.0", 0, 0, 0, ""},  // TCP, as libxcb would use
        {"somehost:0", 0, 0, 0, ""},      // TCP
        {"tcp/localhost:1", 0, 0, 0, ""}, // TCP by protocol
        {"inet6/[::1]:1", 0, 0, 0, ""},
        {"host::0", 0, 0, 0, ""}, // DECnet
        {"", 0, 0, 0, ""},
        {":", 0, 0, 0, ""},
        {"0", 0, 0, 0, ""},
        {":x", 0, 0, 0, ""},
        {":0.", 0, 0, 0, ""},
        {":0.0.0", 0, 0, 0, ""},
        {":0x", 0, 0, 0, ""},
        {":99999999999", 0, 0, 0, ""},
        {":0.256", 0, 0, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DisplayName display;
        EXPECT_EQ(parse_display_name(row.name, &display), row.local);
        if (row.local) {
            EXPECT_EQ(display.number, row.number);
            EXPECT_EQ(display.screen, row.screen);
            EXPECT_STREQ(display.socket_path, row.socket_path);
        }
    }
    DisplayName display;
    EXPECT_EQ(parse_display_name(nullptr, &display), 0);
}

// One authority file entry in its big-endian on-disk form.
void add_entry(std::vector<unsigned char> *file, uint16_t family, const std::string &address,
               const std::string &number, const std::string &name, const std::string &data) {
    file->push_back(static_cast<unsigned char>(family >> 8));
    file->push_back(static_cast<unsigned char>(family));
    for (const std::string *field : {&address, &number, &name, &data}) {
        file->push_back(static_cast<unsigned char>(field->size() >> 8));
        file->push_back(static_cast<unsigned char>(field->size()));
        file->insert(file->end(), field->begin(), field->end());
    }
}

std::string cookie(char fill) {
    return std::string(16, fill);
}

TEST(FindMagicCookie, FirstMatchingEntryForTheLocalDisplay) {
    const std::string mit = "MIT-MAGIC-COOKIE-1";
    std::vector<unsigned char> file;
    add_entry(&file, 0, std::string("\x7f\x00\x00\x01", 4), "0", mit, cookie('i')); // internet
    add_entry(&file, 256, "otherhost", "0", mit, cookie('o'));                      // other host
    add_entry(&file, 256, "myhost", "0", "XDM-AUTHORIZATION-1", cookie('x'));       // other kind
    add_entry(&file, 256, "myhost", "10", mit, cookie('t'));                        // display 10
    add_entry(&file, 256, "myhost", "0", mit, std::string(8, 's'));                 // wrong size
    add_entry(&file, 256, "myhost", "0", mit, cookie('a'));                         // display 0
    add_entry(&file, 256, "myhost", "", mit, cookie('e'));                          // any display
    add_entry(&file, 65535, "", "3", mit, cookie('w')); // wild, display 3

    struct Row {
        const char *host;
        int number;
        int found;
        char fill;
    };
    const Row rows[] = {
        {"myhost", 0, 1, 'a'},    {"myhost", 10, 1, 't'}, {"myhost", 1, 1, 'e'},
        {"otherhost", 0, 1, 'o'}, {"nohost", 3, 1, 'w'},  {"nohost", 0, 0, 0},
        {"myhos", 5, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.host) + ":" + std::to_string(row.number));
        XAuthorization auth = {};
        ASSERT_EQ(find_magic_cookie(file.data(), file.size(), row.host, row.number, &auth),
                  row.found);
        if (row.found) {
            EXPECT_EQ(auth.data_length, 16u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(auth.data), 16), cookie(row.fill));
        }
    }
    // A file cut anywhere inside the matching entry finds nothing and reads nothing past.
    std::vector<unsigned char> one;
    add_entry(&one, 256, "h", "0", mit, cookie('c'));
    for (size_t size = 0; size < one.size(); ++size) {
        std::vector<unsigned char> cut(one.begin(), one.begin() + static_cast<long>(size));
        XAuthorization auth = {};
        EXPECT_EQ(find_magic_cookie(cut.data(), cut.size(), "h", 0, &auth), 0) << size;
    }
}

TEST(AuthorityFilePath, XauthorityFirstThenHome) {
    char buffer[64];
    const char *saved_xauthority = std::getenv("XAUTHORITY");
    const char *saved_home = std::getenv("HOME");
    std::string xauthority = saved_xauthority ? saved_xauthority : "";
    std::string home = saved_home ? saved_home : "";

    setenv("XAUTHORITY", "/run/auth", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(authority_file_path(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "/run/auth");
    unsetenv("XAUTHORITY");
    EXPECT_EQ(authority_file_path(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "/home/u/.Xauthority");
    EXPECT_EQ(authority_file_path(buffer, 10), 0);
    unsetenv("HOME");
    EXPECT_EQ(authority_file_path(buffer, sizeof buffer), 0);

    if (saved_xauthority)
        setenv("XAUTHORITY", xauthority.c_str(), 1);
    if (saved_home)
        setenv("HOME", home.c_str(), 1);
}

} // namespace
