// The library's logic, tested in-process: its source is compiled into this
// test, interposers included, so write, writev, close and the dup family of
// this process go through them exactly as they do in a program that preloads
// the library. No X server is involved: DISPLAY is removed, so a placement on
// the raw path is attempted but its side connection cannot open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mapsling.cpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v least significant byte first, the order the walk reads lengths in; 2 becomes the bytes
// 02 00.
void put_u16(Bytes &b, uint16_t v) {
    b.push_back(v & 0xff);
    b.push_back(v >> 8);
}

// Appends the four bytes of v from lowest to highest, so the window 0x400001 becomes 01 00 40 00,
// which is the layout the window field of each built map has.
void put_u32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back((v >> (8 * i)) & 0xff);
}

// Builds the 8-byte core MapWindow: opcode 8, an unused byte, a 16-bit length of 2 units and the
// 32-bit window. Only this exact shape counts as a map for the walk; opcode 8 with any other
// length does not.
Bytes map_window(uint32_t window) {
    Bytes b{8, 0};
    put_u16(b, 2);
    put_u32(b, window);
    return b;
}

// A CreateWindow request of the minimal 32-byte form; its content is not read.
Bytes create_window(uint32_t window) {
    // Opcode 1 with 24 in the second byte. The length field says 8 units, and the resize pads with
    // zeros to 32 bytes, so the declared length matches the buffer and the walk can step over it.
    Bytes b{1, 24};
    put_u16(b, 8);
    put_u32(b, window);
    b.resize(32, 0);
    return b;
}

// Any other request of `units` (at least 1) 4-byte units. Made at its full size first:
// GCC 12 at -O3 takes growing a vector of 4 with resize() for a read past its end.
Bytes other_request(uint8_t opcode, uint16_t units) {
    // Units must be at least 1, because the four header bytes are written into the buffer. The
    // header's length is stored little-endian in bytes 2 and 3, and every byte after the header
    // keeps the 0xab filler.
    Bytes b(units * 4u, 0xab);
    b[0] = opcode;
    b[1] = 0;
    b[2] = units & 0xff;
    b[3] = units >> 8;
    return b;
}

// A request in the BIG-REQUESTS form: 16-bit length 0, then the 32-bit length.
Bytes big_request(uint8_t opcode, uint32_t units) {
    // A 16-bit length of 0 marks the 32-bit form. The resize then fits the vector to units * 4
    // bytes, so units 0 gives an empty vector and units 1 keeps only the first 4 bytes.
    Bytes b{opcode, 0, 0, 0};
    put_u32(b, units);
    b.resize(units * 4u, 0xcd);
    return b;
}

// Builds a 12-byte connection setup. Byte 0 is the order mark: 0x6C for little-endian and 0x42 for
// big-endian. The major version goes in the low byte of the 16-bit field at offset 2, read in that
// order. The minor version and both length fields stay zero.
Bytes setup_request(unsigned char order) {
    Bytes b(12, 0);
    b[0] = order;
    b[order == 0x6C ? 2 : 3] = 11; // protocol major version in the declared order
    return b;
}

// Concatenates the parts in the given order, so a case can carry several requests back to back, as
// a single write would.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Cleared by the fixture and before each walk, so it holds only the windows that one walk
// reported, in the order they were reported.
std::vector<uint32_t> placed_windows;
// Callback handed to walk_requests. Its context argument is ignored (the tests pass nullptr), and
// it appends each reported window.
void record_window(void *, uint32_t window) {
    placed_windows.push_back(window);
}

// Sets or removes one environment variable for the object's lifetime and restores the earlier
// state on destruction, so a case leaves the environment as it found it.
class ScopedEnv {
  public:
    // The old value is copied into old_ before setenv or unsetenv runs, since those may invalidate
    // the pointer getenv returned. A null value means the variable is removed rather than set.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Writes back the value held before construction. If there was none, it removes the variable,
    // whatever the code in between set it to.
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    // Holds copies of the name and the old value, so the destructor does not depend on the
    // caller's strings still being alive.
    std::string name_, old_;
    // Keeps an unset variable apart from one set to the empty string; the two cases are restored
    // differently.
    bool had_ = false;
};

// Zeroes the library's whole x11_fds table, so no descriptor counts as flagged. sizeof covers the
// entire array whatever its length.
void clear_fd_table() {
    memset(x11_fds, 0, sizeof x11_fds);
}

// Every test in this file runs from the same start, because the library's globals live in this
// process and would otherwise carry over from one test to the next.
class LibraryTest : public ::testing::Test {
  protected:
    // Removes DISPLAY so no side connection can open, and removes both switches so only tests that
    // set them through ScopedEnv see them. It also empties the flag table and the recorded windows
    // left by earlier tests.
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("ORVEL_DEBUG");
        unsetenv("ORVEL_DESKTOP");
        clear_fd_table();
        placed_windows.clear();
    }
};

// ---------------------------------------------------------------------------
// Environment contract
// ---------------------------------------------------------------------------

TEST_F(LibraryTest, TargetDesktopAcceptsOnlyPlainNumbersInRange) {
    // Each value of ORVEL_DESKTOP is paired with what target_desktop must return, where -1 means
    // no workspace. The table shows that leading blanks, a leading zero and a sign are taken,
    // while trailing text and anything above 2147483647 are refused.
    struct Case {
        const char *value;
        int expected;
    } cases[] = {
        {nullptr, -1},
        {"", -1},
        {"0", 0},
        {"07", 7},
        {"+3", 3},
        {" 3", 3},
        {"\t3", 3},
        {"3 ", -1},
        {"-0", 0},
        {"-1", -1},
        {"0x10", -1},
        {"1e3", -1},
        {"+", -1},
        {" ", -1},
        {"2147483647", 2147483647},
        {"2147483648", -1},
        {"4294967298", -1}, // 2^32 + 2: must not wrap to 2
        {"12345678901234567890", -1},
        {"-9223372036854775809", -1},
    };
    // The ScopedEnv is created inside the loop, so each case sees only its own value and the
    // variable is restored before the next case.
    for (const Case &c : cases) {
        ScopedEnv env("ORVEL_DESKTOP", c.value);
        EXPECT_EQ(target_desktop(), c.expected)
            << "ORVEL_DESKTOP=" << (c.value ? c.value : "unset");
    }
}

// Only unset, empty or exactly "0" count as off. Any other text turns debugging on, including
// "00", "0 " and " 0", so no number parsing is involved.
TEST_F(LibraryTest, DebugSwitchIsOffOnlyWhenUnsetEmptyOrZero) {
    struct Case {
        const char *value;
        bool on;
    } cases[] = {
        {nullptr, false}, {"", false},  {"0", false}, {"1", true},
        {"00", true},     {"0 ", true}, {"no", true}, {" 0", true},
    };
    for (const Case &c : cases) {
        ScopedEnv env("ORVEL_DEBUG", c.value);
        EXPECT_EQ(debug_enabled(), c.on) << "ORVEL_DEBUG=" << (c.value ? c.value : "unset");
    }
}

// ---------------------------------------------------------------------------
// Request walk
// ---------------------------------------------------------------------------

TEST_F(LibraryTest, RequestWalkFindsQualifyingMapWindowRequests) {
    // Two distinct nonzero window ids, so each case can show which of its maps were reported.
    const uint32_t A = 0x400001, B = 0x1e00007;
    Bytes many;
    std::vector<uint32_t> many_windows;
    // A hundred consecutive maps of the windows 1 to 100. They show that the walk reports every
    // map in a long buffer and does not stop after a few.
    for (uint32_t w = 1; w <= 100; ++w) {
        Bytes m = map_window(w);
        many.insert(many.end(), m.begin(), m.end());
        many_windows.push_back(w);
    }
    // The map with its last byte removed: its declared 8 bytes run past the end, so it must not be
    // reported.
    Bytes cut_map = map_window(A);
    cut_map.resize(7);
    // The length bytes 00 02, read little-endian, give 0x0200, which is 512 units or 2048 bytes.
    // That is far past this 8-byte buffer, so the walk stops without reporting a window.
    Bytes big_endian_map{8, 0, 0x00, 0x02};
    put_u32(big_endian_map, A);
    // Opcode 8 in the 32-bit length form with 3 units, which is 12 bytes. The window is copied in
    // host order after the 8-byte header. Because it is not the 2-unit short form, the walk must
    // skip it as a non-map.
    Bytes map_in_big_form = big_request(8, 3);
    memcpy(&map_in_big_form[8], &A, 4);

    struct Case {
        const char *name;
        Bytes buffer;
        std::vector<uint32_t> windows;
    } cases[] = {
        {"one map", map_window(A), {A}},
        {"two maps in order", join({map_window(A), map_window(B)}), {A, B}},
        {"map, create, map", join({map_window(A), create_window(B), map_window(B)}), {A}},
        {"create then map", join({create_window(A), map_window(A)}), {}},
        {"window 0 passed over", join({map_window(0), map_window(B)}), {B}},
        {"only window 0", map_window(0), {}},
        {"map cut at the end", cut_map, {}},
        {"map after another request", join({other_request(18, 7), map_window(A)}), {A}},
        {"trailing bytes after a map", join({map_window(A), Bytes{1, 2, 3}}), {A}},
        {"zero length with fewer than 8 bytes left", join({Bytes{8, 0, 0, 0, 9, 9, 9}}), {}},
        {"32-bit length 0 ends the walk",
         join({Bytes{98, 0, 0, 0, 0, 0, 0, 0}, map_window(A)}),
         {}},
        {"request longer than the buffer ends the walk",
         join({Bytes{18, 0, 200, 0}, map_window(A)}),
         {}},
        {"map before an overlong request still counts",
         join({map_window(A), Bytes{18, 0, 200, 0}}),
         {A}},
        {"big-endian length read as 512 units", big_endian_map, {}},
        {"big-request form is skipped over", join({big_request(98, 5), map_window(B)}), {B}},
        {"map in 32-bit length form is not recognised",
         join({map_in_big_form, map_window(B)}),
         {B}},
        {"opcode 8 with another length is not a map",
         join({other_request(8, 3), map_window(B)}),
         {B}},
        {"a hundred maps", many, many_windows},
    };
    // walk_requests must report exactly the listed windows and return 1 when it reported at least
    // one, or 0 otherwise. In the "map, create, map" case the second map of B is dropped because B
    // was created in the same buffer.
    for (const Case &c : cases) {
        placed_windows.clear();
        int attempted = walk_requests(c.buffer.data(), c.buffer.size(), record_window, nullptr);
        EXPECT_EQ(placed_windows, c.windows) << c.name;
        EXPECT_EQ(attempted, c.windows.empty() ? 0 : 1) << c.name;
    }
}

// The quick look may answer "cannot place" only where the full walk of the
// flattened buffer places nothing, however the bytes are split into iovec
// elements. Streams are random requests (maps, creates, big requests, other
// requests, window 0), random bytes, and streams built to sit on the look's
// edges: a map after the look's step bound, a map cut by the end, a setup
// request, text.
TEST_F(LibraryTest, QuickLookNeverRejectsABufferTheWalkWouldPlace) {
    // A fixed seed, so a failing round number reproduces the same stream on every run.
    std::mt19937 random(20261218);
    // Returns a value from 0 to below - 1; callers never pass 0. The split loop below calls
    // pick(size) only while offset < size, so size is at least 1 there.
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    auto random_stream = [&]() {
        Bytes stream;
        switch (pick(4)) {
        case 0: // random bytes
            stream.resize(pick(200));
            for (unsigned char &b : stream)
                b = static_cast<unsigned char>(pick(256));
            break;
        case 1: { // many small requests, then perhaps a map beyond the step bound
            // The stream has between 3 fewer and 2 more small requests than quick_look_requests.
            // The trailing map therefore lands just inside, on, or past the look's step bound.
            int requests = quick_look_requests - 3 + static_cast<int>(pick(6));
            for (int r = 0; r < requests; ++r) {
                // Small requests with opcodes 20 to 69 and 1 to 3 units each, so none of them has
                // the shape of a map.
                Bytes o = other_request(static_cast<uint8_t>(20 + pick(50)), 1 + pick(3));
                stream.insert(stream.end(), o.begin(), o.end());
            }
            Bytes m = map_window(1 + pick(1000));
            stream.insert(stream.end(), m.begin(), m.end());
            break;
        }
        case 2: { // text
            const char *line = pick(2) ? "make[2]: Entering directory '/tmp'\n" : "ok\n";
            stream.assign(line, line + strlen(line));
            break;
        }
        default: { // requests of every kind
            int requests = 1 + static_cast<int>(pick(8));
            for (int r = 0; r < requests; ++r) {
                Bytes part;
                switch (pick(6)) {
                case 0:
                case 1:
                    // Three maps in four name a nonzero window from 1 to 1000; the fourth names
                    // window 0, which must place nothing.
                    part = map_window(pick(4) ? 1 + pick(1000) : 0);
                    break;
                case 2:
                    part = create_window(1 + pick(1000));
                    break;
                case 3:
                    // A quarter of the big requests ask for 0 units. big_request then returns an
                    // empty vector, so these add nothing to the stream.
                    part = big_request(static_cast<uint8_t>(pick(256)), pick(4) ? 2 + pick(40) : 0);
                    break;
                case 4:
                    part = setup_request(pick(2) ? 0x6C : 0x42);
                    break;
                default:
                    part = other_request(static_cast<uint8_t>(pick(256)), 1 + pick(20));
                }
                stream.insert(stream.end(), part.begin(), part.end());
            }
        }
        }
        // A third of non-empty streams are cut to a random length from 0 to their full size, which
        // leaves headers, maps or setups partial at the end.
        if (!stream.empty() && pick(3) == 0)
            stream.resize(pick(static_cast<uint32_t>(stream.size()) + 1));
        return stream;
    };

    int rejected = 0, placing = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes stream = random_stream();
        placed_windows.clear();
        // The walk runs only on at least 4 bytes, one full header. Shorter streams count as
        // placing nothing.
        bool walk_places = stream.size() >= 4 &&
                           walk_requests(stream.data(), stream.size(), record_window, nullptr);
        // Repeats the setup test of setup_request: the order mark with version 11 in the field of
        // that order. The look must never reject such a stream.
        bool setup =
            stream.size() >= 12 && ((stream[0] == 0x6C && stream[2] == 11 && stream[3] == 0) ||
                                    (stream[0] == 0x42 && stream[2] == 0 && stream[3] == 11));
        int flat = may_concern_x11(stream.data(), stream.size());
        std::vector<struct iovec> parts;
        // Splits the stream into elements of random length, one in four of them empty, each cut to
        // the bytes left. For example, a 10-byte stream with picks of 7 and then 9 gives elements
        // of 7 and 3 bytes.
        for (size_t offset = 0; offset < stream.size();) {
            size_t len = pick(4) == 0 ? 0 : 1 + pick(static_cast<uint32_t>(stream.size()));
            len = std::min(len, stream.size() - offset);
            parts.push_back({stream.data() + offset, len});
            offset += len;
        }
        // An empty stream still gets one empty element, so the vector form is called with a count
        // of 1 and a total of 0.
        if (parts.empty())
            parts.push_back({nullptr, 0});
        int split = may_concern_x11(parts.data(), static_cast<int>(parts.size()), stream.size());
        // The answer must not depend on where the element boundaries fall; the flat buffer is the
        // reference.
        ASSERT_EQ(flat, split) << "round " << round << ": the split changed the answer";
        // The look may only be loose in one direction. It must answer 1 for every stream that the
        // walk would place in or that is a setup, while for any other stream it may answer either
        // way.
        if (walk_places || setup) {
            ASSERT_EQ(flat, 1) << "round " << round << ": rejected a buffer the full rules act on";
        }
        rejected += !flat;
        placing += walk_places;
    }
    // These counts show the look does real filtering and does not simply answer 1 to everything,
    // and that enough streams actually placed a window for the check above to mean something.
    EXPECT_GT(rejected, 5000) << "the look should reject most streams that place nothing";
    EXPECT_GT(placing, 2000);
}

// Text and zero-filled buffers must be rejected at the first 4-byte header, before any further
// request is looked at.
TEST_F(LibraryTest, QuickLookRejectsTextAndZerosAtTheFirstHeader) {
    const char *texts[] = {"hello\n", "make: Nothing to be done for 'all'.\n", "{\"key\": 1}\n",
                           "\x1b[0m\n"};
    for (const char *text : texts)
        EXPECT_EQ(may_concern_x11(text, strlen(text)), 0) << text;
    Bytes zeros(64, 0);
    EXPECT_EQ(may_concern_x11(zeros.data(), zeros.size()), 0);
    // The first element has no memory but claims 8 bytes. The answer must still be 0, which is
    // only possible if that element is never read.
    struct iovec holes[] = {{nullptr, 8}, {zeros.data(), 8}};
    EXPECT_EQ(may_concern_x11(holes, 2, 16), 0) << "an element without memory is never read";
}

// ---------------------------------------------------------------------------
// Connection tracking
// ---------------------------------------------------------------------------

TEST_F(LibraryTest, SetupRequestFlagsDescriptorAndLogsItsByteOrder) {
    // Both setups carry version 11 in the field of the opposite order, so a check that looks at
    // only one byte position would wrongly flag them.
    Bytes little = setup_request(0x6C), big = setup_request(0x42);
    Bytes swapped_little{0x6C, 0, 0, 11}, swapped_big{0x42, 0, 11, 0};
    swapped_little.resize(12, 0);
    swapped_big.resize(12, 0);
    struct Case {
        const char *name;
        int fd;
        Bytes buffer;
        size_t n;
        bool flagged;
        const char *line; // with "%d" for the descriptor
    } cases[] = {
        {"little-endian", 5, little, 12, true, "fd %d is X11 little-endian\n"},
        {"big-endian", 6, big, 12, true, "fd %d is X11 big-endian\n"},
        {"11 bytes are too few", 5, little, 11, false, nullptr},
        {"major version in the other order (l)", 5, swapped_little, 12, false, nullptr},
        {"major version in the other order (B)", 5, swapped_big, 12, false, nullptr},
        {"descriptor 4095 is in range", 4095, little, 12, true, "fd %d is X11 little-endian\n"},
        {"descriptor 4096 is never recorded", 4096, little, 12, false, nullptr},
        {"negative descriptor", -1, little, 12, false, nullptr},
    };
    // Debugging is on so that a successful note prints its byte-order line, which each case then
    // compares.
    ScopedEnv debug("ORVEL_DEBUG", "1");
    for (const Case &c : cases) {
        // The table is cleared for each case, so any_flag reflects only this one call.
        clear_fd_table();
        testing::internal::CaptureStderr();
        note_setup_request(c.fd, c.buffer.data(), c.n);
        std::string logged = testing::internal::GetCapturedStderr();
        // The whole table is scanned, so descriptors 4096 and -1 are shown to write nowhere in it,
        // not just to leave their own entry unset.
        bool any_flag = false;
        for (unsigned char flag : x11_fds)
            any_flag |= flag != 0;
        EXPECT_EQ(any_flag, c.flagged) << c.name;
        EXPECT_EQ(fd_flagged(c.fd), c.flagged) << c.name;
        // The expected line is the library's fixed prefix with this process id, followed by the
        // case's line with its descriptor. Cases that flag nothing expect no output at all.
        std::string expected;
        if (c.line) {
            char text[128];
            snprintf(text, sizeof text, "zeziveriz[%ld]: ", (long)getpid());
            expected = text;
            snprintf(text, sizeof text, c.line, c.fd);
            expected += text;
        }
        EXPECT_EQ(logged, expected) << c.name;
    }
}

// A listening Unix socket at a path or abstract name, and a client connected
// to it; the client's peer name is the listener's name.
struct UnixPair {
    // Both stay -1 if a socket could not be made.
    int listener = -1, client = -1;
};

// For an abstract name, sun_path[0] stays zero from the value-initialised address, the name
// follows it, and the length counts that zero byte plus the name with no terminator. For a path,
// the terminator is copied and counted. An empty abstract name is therefore the zero byte alone.
UnixPair connect_unix(const std::string &name, bool abstract) {
    UnixPair p;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
        memcpy(address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        memcpy(address.sun_path, name.c_str(), name.size() + 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    }
    // The listener never accepts. connect still succeeds because the pending connection fits the
    // backlog of 1, and the client's peer name is then the bound name.
    p.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(p.listener, reinterpret_cast<sockaddr *>(&address), length), 0) << name;
    EXPECT_EQ(listen(p.listener, 1), 0);
    p.client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(p.client, reinterpret_cast<sockaddr *>(&address), length), 0) << name;
    return p;
}

// mkdtemp replaces the XXXXXX in place. On failure the expectation fails and an empty string is
// returned.
std::string temporary_directory() {
    char pattern[] = "/tmp/mapsling-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return made ? made : "";
}

TEST_F(LibraryTest, PeerNameTellsX11UnixSockets) {
    std::string dir = temporary_directory();
    // One directory with the dot and one without, to show that only the exact ".X11-unix/"
    // component makes a path count.
    ASSERT_EQ(mkdir((dir + "/.X11-unix").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/X11-unix").c_str(), 0700), 0);
    // The process id makes the abstract names unique among test runs that happen at the same time,
    // since abstract names are not files and share one namespace.
    std::string tag = std::to_string(getpid());

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    struct Case {
        const char *name;
        UnixPair sockets;
        int expected;
    } cases[] = {
        {"path in .X11-unix/", connect_unix(dir + "/.X11-unix/X5", false), 1},
        {"path without the dot", connect_unix(dir + "/X11-unix/X5", false), 0},
        {"abstract name with .X11-unix/", connect_unix("/tmp/.X11-unix/X" + tag, true), 1},
        {"abstract name without it", connect_unix("/tmp/mapsling-" + tag, true), 0},
        {"abstract name of the zero byte alone", connect_unix("", true), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fd_may_be_x11(c.sockets.client), c.expected) << c.name;
        close(c.sockets.client);
        close(c.sockets.listener);
    }
    // A socket pair has no peer name, a pipe is not a socket, and -1 is not open; all three must
    // answer 0.
    EXPECT_EQ(fd_may_be_x11(pair[0]), 0) << "socket pair";
    EXPECT_EQ(fd_may_be_x11(pipe_fds[1]), 0) << "pipe";
    EXPECT_EQ(fd_may_be_x11(-1), 0) << "bad descriptor";
    // fd_may_be_x11 only reads the table; the peer-name answers above are never stored in it.
    for (unsigned char flag : x11_fds)
        ASSERT_EQ(flag, 0) << "the peer-name test never writes the table";

    // A flagged descriptor answers from the table, whatever its peer.
    note_setup_request(pair[0], setup_request(0x6C).data(), 12);
    // Once the setup is noted, the table answers 1 even though the pair's peer has no name.
    EXPECT_EQ(fd_may_be_x11(pair[0]), 1);

    // The TCP socket is never connected: it answers 0 until it is flagged, and then 1 from the
    // table.
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(fd_may_be_x11(tcp), 0) << "TCP socket";
    note_setup_request(tcp, setup_request(0x42).data(), 12);
    EXPECT_EQ(fd_may_be_x11(tcp), 1) << "flagged TCP socket";

    for (int fd : {pair[0], pair[1], pipe_fds[0], pipe_fds[1], tcp})
        close(fd);
    std::string command = "rm -rf " + dir;
    ASSERT_EQ(system(command.c_str()), 0);
}

// The table stops at 4095, so a higher descriptor can only be judged from its peer, and noting a
// setup on it leaves no trace.
TEST_F(LibraryTest, DescriptorAbove4095AnswersFromItsPeerOnly) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The hard limit must leave room above 4096; the soft limit is then raised to it so dup2 can
    // create descriptor 4096.
    if (limit.rlim_max < 4200)
        GTEST_SKIP() << "descriptor limit too low for descriptor 4096";
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    std::string dir = temporary_directory();
    ASSERT_EQ(mkdir((dir + "/.X11-unix").c_str(), 0700), 0);
    UnixPair x = connect_unix(dir + "/.X11-unix/X0", false);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    // Goes through the interposed dup2 with a source that is not flagged, so the table is not
    // involved and 4096 is judged by its peer.
    EXPECT_EQ(dup2(x.client, 4096), 4096);
    EXPECT_EQ(fd_may_be_x11(4096), 1) << "from the peer name";
    // Replaces 4096 with an unnamed socket. Noting a setup on it stores nothing, so its answer
    // falls back to the peer, which gives 0.
    EXPECT_EQ(dup2(pair[0], 4096), 4096);
    note_setup_request(4096, setup_request(0x6C).data(), 12);
    EXPECT_EQ(fd_may_be_x11(4096), 0) << "never recorded";
    for (unsigned char flag : x11_fds)
        ASSERT_EQ(flag, 0);

    for (int fd : {4096, pair[0], pair[1], x.client, x.listener})
        close(fd);
    // Restores the soft limit, so later tests run with the limit the process started with.
    setrlimit(RLIMIT_NOFILE, &limit);
    std::string command = "rm -rf " + dir;
    ASSERT_EQ(system(command.c_str()), 0);
}

TEST_F(LibraryTest, DescriptorOperationsCarryTheFlag) {
    const Bytes setup = setup_request(0x6C);
    // Flags a descriptor by calling note_setup_request directly, which needs no write to succeed
    // and works on any number, even a closed one.
    auto flag = [&](int fd) { note_setup_request(fd, setup.data(), setup.size()); };
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // x gets flagged below, while plain is never flagged and serves as the source that must clear
    // a flag.
    const int x = pair[0], plain = pair[1];
    flag(x);

    // dup of a flagged descriptor flags the copy.
    int copy = dup(x);
    ASSERT_GE(copy, 0);
    EXPECT_TRUE(fd_flagged(copy));

    // close clears the flag, also when the real close fails.
    EXPECT_EQ(close(copy), 0);
    EXPECT_FALSE(fd_flagged(copy));
    // Flags a number that is already closed, so the next close fails with EBADF. The flag must
    // still be cleared.
    flag(copy); // copy is no longer open
    errno = 0;
    EXPECT_EQ(close(copy), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(fd_flagged(copy));

    // A stale flag left by a descriptor released behind the library's back
    // is cleared when dup of an unflagged descriptor lands on that number.
    int stale = dup(x);
    ASSERT_GE(stale, 0);
    // SYS_close goes straight to the kernel and bypasses the interposed close, so the flag stays
    // on a free number, as when a descriptor is released without the library seeing it.
    ASSERT_EQ(syscall(SYS_close, stale), 0);
    ASSERT_TRUE(fd_flagged(stale));
    // dup returns the lowest free number, which is stale, the number just freed.
    EXPECT_EQ(dup(plain), stale);
    EXPECT_FALSE(fd_flagged(stale));

    // A failing dup changes nothing.
    flag(stale);
    errno = 0;
    EXPECT_EQ(dup(-1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(fd_flagged(stale));

    // dup2 onto itself keeps the flag; from an unflagged source it clears it.
    EXPECT_EQ(dup2(x, x), x);
    EXPECT_TRUE(fd_flagged(x));
    EXPECT_EQ(dup2(plain, stale), stale);
    EXPECT_FALSE(fd_flagged(stale));
    EXPECT_EQ(dup2(x, stale), stale);
    EXPECT_TRUE(fd_flagged(stale));
    errno = 0;
    EXPECT_EQ(dup2(-1, stale), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(fd_flagged(stale));

    // dup3 onto itself fails and leaves the table; otherwise it copies.
    errno = 0;
    // On Linux, dup3 with equal descriptors fails with EINVAL, so the table must not change.
    EXPECT_EQ(dup3(x, x, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fd_flagged(x));
    EXPECT_EQ(dup3(plain, stale, O_CLOEXEC), stale);
    EXPECT_FALSE(fd_flagged(stale));
    EXPECT_EQ(dup3(x, stale, O_CLOEXEC), stale);
    EXPECT_TRUE(fd_flagged(stale));
    EXPECT_EQ(fcntl(stale, F_GETFD), FD_CLOEXEC) << "flags reach the C library";

    // Other ways of duplicating copy no flag.
    int other = fcntl(x, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(fd_flagged(other));

    for (int fd : {x, plain, stale, other})
        close(fd);
}

// ---------------------------------------------------------------------------
// write and writev
// ---------------------------------------------------------------------------

// Reads everything from fd until EOF on a thread of its own.
struct Recorder {
    // Written only by the thread and read only after finish has joined it, so there is no
    // concurrent access.
    Bytes received;
    std::thread thread;
    // Reads until end of file or an error other than EINTR. The writing end must be closed before
    // finish, or join never returns.
    explicit Recorder(int fd) {
        thread = std::thread([this, fd] {
            unsigned char chunk[65536];
            for (;;) {
                ssize_t got = read(fd, chunk, sizeof chunk);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                received.insert(received.end(), chunk, chunk + got);
            }
        });
    }
    // Waits for the reader to reach end of file, then returns a copy of everything received.
    Bytes finish() {
        thread.join();
        return received;
    }
};

TEST_F(LibraryTest, SetupRequestIsRecordedByWriteOnlyForNonEmptyBuffers) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Bytes setup = setup_request(0x6C);
    // A write of 0 bytes must not flag the socket, even though the bytes pointed to are a setup.
    EXPECT_EQ(write(pair[0], setup.data(), 0), 0);
    EXPECT_FALSE(fd_flagged(pair[0])) << "n = 0 goes straight to the C library";
    errno = 0;
    EXPECT_EQ(writev(pair[0], nullptr, 0), 0);
    struct iovec v = {setup.data(), setup.size()};
    // writev does not look for setups: a descriptor that is not already flagged is passed on
    // unexamined.
    EXPECT_EQ(writev(pair[0], &v, 1), 12);
    EXPECT_FALSE(fd_flagged(pair[0])) << "writev examines only X11 connections";
    // write records the setup even though ORVEL_DESKTOP is unset, so tracking does not depend on a
    // workspace being chosen.
    EXPECT_EQ(write(pair[0], setup.data(), setup.size()), 12);
    EXPECT_TRUE(fd_flagged(pair[0])) << "recorded even with no workspace set";
    close(pair[0]);
    close(pair[1]);
}

// Random request streams, cut at random points and split over random iovec
// counts, go through write and writev on a flagged socket pair with a
// workspace set; the other end must receive exactly what was sent.
TEST_F(LibraryTest, WriteAndWritevPassEveryByteThroughUnchanged) {
    // A workspace is set, so qualifying maps are attempted. DISPLAY is unset, so the side
    // connection fails and only the passing-through of bytes is tested.
    ScopedEnv desktop("ORVEL_DESKTOP", "4");
    std::mt19937 random(20261217);
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };

    for (int round = 0; round < 40; ++round) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        Bytes setup = setup_request(0x6C);
        // The recorder drains the other end while writing goes on, so writes of several kilobytes
        // cannot block on a full socket buffer.
        Recorder recorder(pair[1]);
        // This first write flags pair[0]; every later write on it goes the X11 way.
        ASSERT_EQ(write(pair[0], setup.data(), setup.size()), 12);
        Bytes sent = setup;

        for (int call = 0; call < 25; ++call) {
            Bytes stream;
            int requests = 1 + pick(6);
            for (int r = 0; r < requests; ++r) {
                switch (pick(5)) {
                case 0:
                case 1: {
                    // Windows from 0x200000 upward, or window 0 in a third of maps. Neither is
                    // created in the stream, so the nonzero ones qualify.
                    Bytes m = map_window(pick(3) ? 0x200000 + pick(1000) : 0);
                    stream.insert(stream.end(), m.begin(), m.end());
                    break;
                }
                case 2: {
                    Bytes c = create_window(0x300000 + pick(1000));
                    stream.insert(stream.end(), c.begin(), c.end());
                    break;
                }
                case 3: {
                    Bytes b = big_request(static_cast<uint8_t>(pick(256)), 2 + pick(300));
                    stream.insert(stream.end(), b.begin(), b.end());
                    break;
                }
                default: {
                    // Other requests of up to 2000 units, which is 8000 bytes, making the writes
                    // large.
                    Bytes o = other_request(static_cast<uint8_t>(pick(256)), 1 + pick(2000));
                    stream.insert(stream.end(), o.begin(), o.end());
                }
                }
            }
            // Cuts the stream to between 1 byte and its full size, never to 0, so the write still
            // reaches the X11 path.
            if (pick(3) == 0) // cut at a random point
                stream.resize(1 + pick(static_cast<uint32_t>(stream.size())));
            if (pick(2)) {
                // The value 4242 cannot come from any call, so if it changes, something touched
                // errno during a call that succeeded.
                errno = 4242;
                ssize_t result = write(pair[0], stream.data(), stream.size());
                EXPECT_EQ(result, static_cast<ssize_t>(stream.size()));
                EXPECT_EQ(errno, 4242) << "a successful write leaves errno alone";
            } else {
                std::vector<struct iovec> parts;
                size_t offset = 0;
                while (offset < stream.size()) {
                    // One element in three is empty; the others run to the end of the stream at
                    // most.
                    size_t len = pick(3) == 0 ? 0 : 1 + pick(static_cast<uint32_t>(stream.size()));
                    len = std::min(len, stream.size() - offset);
                    parts.push_back({stream.data() + offset, len});
                    offset += len;
                }
                errno = 4242;
                ssize_t result = writev(pair[0], parts.data(), static_cast<int>(parts.size()));
                EXPECT_EQ(result, static_cast<ssize_t>(stream.size()));
                EXPECT_EQ(errno, 4242);
            }
            sent.insert(sent.end(), stream.begin(), stream.end());
        }
        // Closing the writing end gives the recorder end of file, so finish can join.
        close(pair[0]);
        Bytes received = recorder.finish();
        close(pair[1]);
        ASSERT_EQ(received.size(), sent.size()) << "round " << round;
        ASSERT_TRUE(received == sent) << "round " << round;
    }
}

// A pipe flagged as an X11 connection: its capacity makes partial writes and
// EAGAIN happen on demand.
struct FlaggedPipe {
    int read_end = -1, write_end = -1;
};

// Makes a pipe of 4096 bytes with F_SETPIPE_SZ. It writes the setup through the interposed write
// to flag the write end, then reads the 12 bytes back so the pipe starts empty with its full
// capacity.
FlaggedPipe flagged_pipe(bool nonblocking) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)), 0);
    EXPECT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    Bytes setup = setup_request(0x6C);
    EXPECT_EQ(write(fds[1], setup.data(), setup.size()), 12);
    unsigned char drain[12];
    EXPECT_EQ(read(fds[0], drain, sizeof drain), 12);
    EXPECT_TRUE(fd_flagged(fds[1]));
    return {fds[0], fds[1]};
}

// Fills the buffer with whole maps whose windows are 0x500000 plus their offset, then pads with
// zeros to exactly size. For size 20 that gives two maps (16 bytes) and 4 zero bytes.
Bytes maps_of_size(size_t size) {
    Bytes b;
    while (b.size() + 8 <= size) {
        Bytes m = map_window(0x500000 + static_cast<uint32_t>(b.size()));
        b.insert(b.end(), m.begin(), m.end());
    }
    b.resize(size, 0);
    return b;
}

TEST_F(LibraryTest, WriteLoopReturnsPartialCountOrFailureAfterAPlacement) {
    ScopedEnv desktop("ORVEL_DESKTOP", "2");
    FlaggedPipe p = flagged_pipe(true);

    // The pipe takes 4096 bytes, then fails with EAGAIN: the partial count.
    Bytes buffer = maps_of_size(8000);
    // The pipe accepts 4096 of the 8000 bytes before EAGAIN. Since some bytes went through, the
    // count is returned and not the failure.
    EXPECT_EQ(write(p.write_end, buffer.data(), buffer.size()), 4096);

    // Full pipe: the first call fails, so -1 with EAGAIN.
    errno = 0;
    // Nothing fits any more, so the first write fails, and the failure with its errno is returned.
    EXPECT_EQ(write(p.write_end, buffer.data(), 8), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The same through writev.
    Bytes drained(4096);
    // Empties the pipe and checks that the accepted bytes are the buffer's first 4096, unchanged.
    ASSERT_EQ(read(p.read_end, drained.data(), drained.size()), 4096);
    EXPECT_TRUE(std::equal(drained.begin(), drained.end(), buffer.begin()));
    // The split at 5000 makes the first element alone larger than the pipe, so the partial count
    // ends inside it.
    struct iovec parts[2] = {{buffer.data(), 5000}, {buffer.data() + 5000, 3000}};
    EXPECT_EQ(writev(p.write_end, parts, 2), 4096);
    errno = 0;
    EXPECT_EQ(writev(p.write_end, parts, 2), -1);
    EXPECT_EQ(errno, EAGAIN);

    close(p.read_end);
    close(p.write_end);
}

// Does nothing. Installing it replaces the default action of SIGALRM, which would end the process,
// and without SA_RESTART a blocked write returns EINTR.
void ignore_alarm(int) {}

TEST_F(LibraryTest, WriteLoopRepeatsWritesInterruptedBySignals) {
    ScopedEnv desktop("ORVEL_DESKTOP", "2");
    FlaggedPipe p = flagged_pipe(false);

    struct sigaction action {
    }, old_action{};
    action.sa_handler = ignore_alarm; // no SA_RESTART: blocked writes fail with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
    // Fires every millisecond, so a writer blocked on the full pipe is interrupted many times.
    struct itimerval every_ms {
        {0, 1000}, {
            0, 1000
        }
    }, off{};

    // The reader starts late and reads slowly, so the writer blocks on the
    // full pipe many times while the timer interrupts it.
    Bytes buffer = maps_of_size(256 * 1024);
    Bytes received;
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // The reader blocks SIGALRM for its own thread, so the kernel delivers the alarm to the
    // writing thread.
    std::thread reader([&] {
        pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr); // only the writer is interrupted
        // The 20 ms delay lets the 4096-byte pipe fill before any reading, so the writer blocks
        // from the start.
        usleep(20000);
        unsigned char chunk[1024];
        for (;;) {
            ssize_t got = read(p.read_end, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            received.insert(received.end(), chunk, chunk + got);
            // The pause after each 1 KiB read keeps the pipe full and the writer blocking, which
            // gives the timer many chances.
            usleep(50);
        }
    });
    // The timer starts just before the write and stops right after it, so no alarm reaches the
    // rest of the test.
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    // 256 KiB through a 4096-byte pipe. Each write interrupted before it moved any byte must be
    // repeated, and the total must come back whole.
    ssize_t result = write(p.write_end, buffer.data(), buffer.size());
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    // Closing the write end ends the reader's loop with end of file before join.
    close(p.write_end);
    reader.join();
    close(p.read_end);

    EXPECT_EQ(result, static_cast<ssize_t>(buffer.size()));
    ASSERT_EQ(received.size(), buffer.size());
    EXPECT_TRUE(received == buffer);
}

TEST_F(LibraryTest, WritevPassesOddVectorsToTheCLibrary) {
    ScopedEnv desktop("ORVEL_DESKTOP", "1");
    FlaggedPipe p = flagged_pipe(true);
    Bytes m = map_window(0x600001);

    // Through volatile, so the compiler does not reject the bad arguments.
    const struct iovec *volatile no_vector = nullptr;
    volatile int negative_count = -1;
    errno = 0;
    // A null vector with a count of 1 reaches the C library, which fails with EFAULT.
    EXPECT_EQ(writev(p.write_end, no_vector, 1), -1) << "null vector";
    EXPECT_EQ(errno, EFAULT);
    // Lengths that add up to 0 return 0, with a null base that is never read.
    struct iovec empty[2] = {{m.data(), 0}, {nullptr, 0}};
    EXPECT_EQ(writev(p.write_end, empty, 2), 0) << "lengths adding up to 0";
    // Two lengths of SIZE_MAX / 2 + 1 add up to SIZE_MAX + 1, which wraps to 0 in size_t. The call
    // must fail with EINVAL and must not treat the sum as an empty buffer.
    struct iovec overflowing[2] = {{m.data(), SIZE_MAX / 2 + 1}, {m.data(), SIZE_MAX / 2 + 1}};
    errno = 0;
    EXPECT_EQ(writev(p.write_end, overflowing, 2), -1) << "a sum that overflows is not copied";
    EXPECT_EQ(errno, EINVAL);
    // A negative count also reaches the C library, which fails with EINVAL.
    EXPECT_EQ(writev(p.write_end, empty, negative_count), -1);
    EXPECT_EQ(errno, EINVAL);

    unsigned char nothing[8];
    // On the nonblocking pipe an empty read fails with EAGAIN, which shows that none of these
    // calls wrote a byte.
    EXPECT_EQ(read(p.read_end, nothing, sizeof nothing), -1) << "nothing was written";
    close(p.read_end);
    close(p.write_end);
}

TEST_F(LibraryTest, FailedSideConnectionWritesNoLineAndStillSendsTheBuffer) {
    ScopedEnv desktop("ORVEL_DESKTOP", "3");
    ScopedEnv debug("ORVEL_DEBUG", "1");
    // No server answers on display 65000, so the side connection fails.
    ScopedEnv display("DISPLAY", ":65000"); // no such server
    FlaggedPipe p = flagged_pipe(true);
    Bytes buffer = join({map_window(0x700001), map_window(0x700002)});

    testing::internal::CaptureStderr();
    // The whole 16 bytes still go out, and although debugging is on, the failed placement prints
    // nothing.
    EXPECT_EQ(write(p.write_end, buffer.data(), buffer.size()), 16);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Bytes received(16);
    EXPECT_EQ(read(p.read_end, received.data(), received.size()), 16);
    EXPECT_TRUE(received == buffer);
    close(p.read_end);
    close(p.write_end);
}

TEST_F(LibraryTest, RawPathStaysOutOfTheWayWhenItMayNotPlace) {
    ScopedEnv debug("ORVEL_DEBUG", "1");
    FlaggedPipe p = flagged_pipe(true);
    Bytes buffer = map_window(0x700001);
    struct Case {
        const char *name;
        const char *desktop;
        // The value stored in raw_guard, where nonzero means a side connection is already in
        // progress; side is stored in allow_side_connection.
        int guard;
        int side;
    } cases[] = {
        {"no workspace", nullptr, 0, 1},
        {"invalid workspace", "x", 0, 1},
        {"inside a side connection", "3", 2, 1},
        {"side connections not allowed", "3", 0, 0},
    };
    for (const Case &c : cases) {
        ScopedEnv desktop("ORVEL_DESKTOP", c.desktop);
        // The library's globals are set directly and reset after each case, so neither the next
        // case nor a later test inherits them.
        raw_guard = c.guard;
        allow_side_connection = c.side;
        testing::internal::CaptureStderr();
        ssize_t result = write_x11_with_desktop_injections(p.write_end, buffer.data(), 8);
        std::string logged = testing::internal::GetCapturedStderr();
        raw_guard = 0;
        allow_side_connection = 1;
        // Each case expects -2 with no log line. The empty pipe checked below shows that the
        // routine wrote nothing in any case.
        EXPECT_EQ(result, -2) << c.name;
        EXPECT_EQ(logged, "") << c.name;
    }
    unsigned char nothing[8];
    EXPECT_EQ(read(p.read_end, nothing, sizeof nothing), -1) << "the routine itself wrote nothing";
    close(p.read_end);
    close(p.write_end);
}

TEST_F(LibraryTest, SendRequestMapTestNeverReadsPastTheFirstElement) {
    // Only a core MapWindow with a readable 8-byte fixed part names a window.
    // A program that sends raw requests (XCB_REQUEST_RAW) numbers them itself:
    // its maps are left to the raw path.
    unsigned char map_bytes[8] = {8, 0, 2, 0, 0x01, 0x00, 0x40, 0x00};
    // A 6-byte allocation, so reading past the element's stated length would leave the allocated
    // memory.
    unsigned char *short_element = static_cast<unsigned char *>(malloc(6));
    memcpy(short_element, map_bytes, 6);
    // Any non-null address marks the request as an extension request. The case expects that opcode
    // 8 of an extension names no window.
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
    // The request fields are, in libxcb's order, count, extension, opcode and isvoid. Only a core
    // request with opcode 8 and a first element of at least 8 readable bytes gives a window.
    for (const Case &c : cases)
        EXPECT_EQ(mapped_window_of_request(c.flags, &c.first, &c.request), c.window) << c.name;
    struct iovec whole = {map_bytes, 8};
    xcb_protocol_request_t map_request = {1, nullptr, 8, 1};
    // A null first element or a null description gives 0 and is never read.
    EXPECT_EQ(mapped_window_of_request(0, nullptr, &map_request), 0u);
    EXPECT_EQ(mapped_window_of_request(0, &whole, nullptr), 0u);
    // Clears the window field of an otherwise valid map: window 0 is never reported.
    memset(map_bytes + 4, 0, 4);
    EXPECT_EQ(mapped_window_of_request(0, &whole, &map_request), 0u) << "window 0";
    free(short_element);
}

// A held activation becomes a NoOperation of the same length. A raw request's
// header is rewritten in a copy, in a copy of the vector that keeps the two
// elements before it that libxcb writes; the program's own bytes and vector
// stay as they were.
TEST_F(LibraryTest, HeldActivationBecomesANoOperationOfTheSameLength) {
    // A SendEvent header: opcode 25 with a length of 11 units, which is 44 bytes.
    unsigned char send_event[44] = {25, 0, 11, 0};
    send_event[12] = 33; // ClientMessage
    // The two empty elements in front are the ones the vector passed on must keep. The element
    // after the request stays in place as well.
    struct iovec program_parts[4] = {{}, {}, {send_event, 44}, {nullptr, 0}};
    xcb_protocol_request_t raw_request = {2, nullptr, 0, 1};
    neutral_request neutral;
    struct iovec *vector = program_parts + 2;
    // For a raw request, the vector pointer is moved to the same offset, 2, inside neutral.parts.
    // There the header copy carries opcode 127 and the remaining 43 bytes are copied.
    ASSERT_TRUE(make_neutral(XCB_REQUEST_RAW, vector, &raw_request, &neutral, &vector));
    EXPECT_EQ(vector, neutral.parts + 2);
    EXPECT_EQ(static_cast<unsigned char *>(vector[0].iov_base)[0], 127);
    EXPECT_EQ(vector[0].iov_len, 44u);
    EXPECT_EQ(memcmp(static_cast<unsigned char *>(vector[0].iov_base) + 1, send_event + 1, 43), 0);
    EXPECT_EQ(vector[1].iov_base, nullptr);
    EXPECT_EQ(send_event[0], 25) << "the program's bytes are untouched";

    // A described request keeps the program's vector. Only a copy of its description gets opcode
    // 127, and the caller's description keeps XCB_SEND_EVENT.
    xcb_protocol_request_t described = {1, nullptr, XCB_SEND_EVENT, 1};
    vector = program_parts + 2;
    ASSERT_TRUE(make_neutral(0, vector, &described, &neutral, &vector));
    EXPECT_EQ(vector, program_parts + 2);
    EXPECT_EQ(neutral.description.opcode, 127);
    EXPECT_EQ(described.opcode, XCB_SEND_EVENT);

    // The header and its body lie in separate elements, so the raw request is not rewritten and
    // make_neutral returns false.
    struct iovec odd[2] = {{send_event, 40}, {send_event + 40, 4}};
    vector = odd;
    EXPECT_FALSE(make_neutral(XCB_REQUEST_RAW, vector, &raw_request, &neutral, &vector))
        << "a raw SendEvent split over elements is passed on as it is";
}

TEST_F(LibraryTest, ActivationsAreHeldOnlyForWindowsPlacedLatelyOnAnotherDesktop) {
    // Records window 0x500001 as placed on desktop 3 at the present moment.
    note_placed_window(0x500001, 3);
    // Builds a callable that always reports the given desktop as current; -1 stands for an unknown
    // current desktop.
    auto current_is = [](long desktop) { return [desktop] { return desktop; }; };
    // Source 1 is an application and 0 a legacy client, and both are held. Source 2 is a pager
    // acting for the user and is passed on.
    EXPECT_TRUE(hold_activation(1, 0x500001, current_is(0))) << "application source";
    EXPECT_TRUE(hold_activation(0, 0x500001, current_is(0))) << "legacy source";
    EXPECT_FALSE(hold_activation(2, 0x500001, current_is(0))) << "a pager, for the user";
    EXPECT_FALSE(hold_activation(1, 0x500001, current_is(3))) << "placed on the current desktop";
    EXPECT_FALSE(hold_activation(1, 0x500001, current_is(-1))) << "current desktop unknown";
    EXPECT_FALSE(hold_activation(1, 0x500002, current_is(0))) << "a window not placed";
    // Moves every slot's placement time back by activation_hold_ms, so the placement looks as old
    // as the hold window and no longer holds the activation.
    for (unsigned slot = 0; slot < placed_slots; ++slot)
        placed_at_ms[slot] -= activation_hold_ms;
    EXPECT_FALSE(hold_activation(1, 0x500001, current_is(0))) << "placed too long ago";
}

} // namespace
