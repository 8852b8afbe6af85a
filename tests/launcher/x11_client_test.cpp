// The launcher's X11 client, the parts that need no server: display names and the
// authority file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "x11_client.h"

namespace {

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
