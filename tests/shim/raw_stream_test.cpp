// The raw request stream (raw_stream.cpp, quick_look.h): the request walk, the
// quick look in front of it, and which descriptors carry X11.

#include "library_test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Request walk
// ---------------------------------------------------------------------------

TEST_F(LibraryTest, RequestWalkFindsQualifyingMapWindowRequests) {
    // Two distinct nonzero window ids, so the cases can tell which of two maps in a buffer was
    // placed and in what order.
    const uint32_t A = 0x400001, B = 0x1e00007;
    Bytes many;
    std::vector<uint32_t> many_windows;
    // One hundred back-to-back maps of windows 1 to 100; the expected list holds all of them in
    // order, so the walk must not stop after a fixed number of requests.
    for (uint32_t w = 1; w <= 100; ++w) {
        Bytes m = map_window(w);
        many.insert(many.end(), m.begin(), m.end());
        many_windows.push_back(w);
    }
    // A map cut to 7 bytes, one short of its 8-byte length, so its window field runs past the end
    // of the buffer.
    Bytes cut_map = map_window(A);
    cut_map.resize(7);
    // Opcode 8 with length bytes 0x00, 0x02: read low byte first this is 0x0200 = 512 units = 2048
    // bytes, far past the 8-byte buffer, so the walk ends without placing.
    Bytes big_endian_map{8, 0, 0x00, 0x02};
    put_u32(big_endian_map, A);
    // Opcode 8 in the big-request form: 16-bit length 0, then a 32-bit length, so the window field
    // would sit at offset 8; A is copied there in host byte order.
    Bytes map_in_big_form = big_request(8, 3);
    memcpy(&map_in_big_form[8], &A, 4);

    // windows lists the ids record_window should receive, in the order the walk reaches them.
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
    // placed_windows is filled by the record_window callback and shared across cases, so it is
    // cleared before each walk.
    for (const Case &c : cases) {
        placed_windows.clear();
        int attempted = walk_requests(c.buffer.data(), c.buffer.size(), record_window, nullptr);
        EXPECT_EQ(placed_windows, c.windows) << c.name;
        // The return value is 1 when any window was placed, not a count: even the hundred-map case
        // expects 1.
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
    // A fixed seed, so the round number in a failure message reproduces the same stream.
    std::mt19937 random(20261218);
    // pick(n) yields a value in [0, n); pick(1) is always 0.
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    auto random_stream = [&]() {
        Bytes stream;
        // Four kinds of stream, each chosen with equal odds.
        switch (pick(4)) {
        case 0: // random bytes
            // From 0 to 199 random bytes, so an empty stream is possible.
            stream.resize(pick(200));
            for (unsigned char &b : stream)
                b = static_cast<unsigned char>(pick(256));
            break;
        case 1: { // many small requests, then perhaps a map beyond the step bound
            // Between three fewer and two more requests than quick_look_requests, so the trailing
            // map lands on either side of the look's step bound.
            int requests = quick_look_requests - 3 + static_cast<int>(pick(6));
            for (int r = 0; r < requests; ++r) {
                // Opcodes 20 to 69 never include 8, so only the final map can place a window.
                Bytes o = other_request(static_cast<uint8_t>(20 + pick(50)), 1 + pick(3));
                stream.insert(stream.end(), o.begin(), o.end());
            }
            // Window 1 to 1000, never 0, so this map places whenever the walk reaches it intact.
            Bytes m = map_window(1 + pick(1000));
            stream.insert(stream.end(), m.begin(), m.end());
            break;
        }
        case 2: { // text
            // Either a long log line or "ok\n", which at 3 bytes is shorter than a 4-byte request
            // header.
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
                    // Three in four maps carry a nonzero window; the rest use window 0, which the
                    // walk passes over.
                    part = map_window(pick(4) ? 1 + pick(1000) : 0);
                    break;
                case 2:
                    part = create_window(1 + pick(1000));
                    break;
                case 3:
                    // One in four big requests is built with 0 as its second argument, the others
                    // with 2 to 41.
                    part = big_request(static_cast<uint8_t>(pick(256)), pick(4) ? 2 + pick(40) : 0);
                    break;
                case 4:
                    // A setup request in either byte order, 0x6C for little-endian or 0x42 for
                    // big-endian.
                    part = setup_request(pick(2) ? 0x6C : 0x42);
                    break;
                default:
                    // Any opcode, including 8 with a length other than a map's, which the walk
                    // does not treat as a map.
                    part = other_request(static_cast<uint8_t>(pick(256)), 1 + pick(20));
                }
                stream.insert(stream.end(), part.begin(), part.end());
            }
        }
        }
        // One in three non-empty streams is cut to a random length from 0 to its full size, which
        // can end it inside a request.
        if (!stream.empty() && pick(3) == 0)
            stream.resize(pick(static_cast<uint32_t>(stream.size()) + 1));
        return stream;
    };

    int rejected = 0, placing = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes stream = random_stream();
        placed_windows.clear();
        // The walk runs only on 4 bytes or more, the size of one request header; its 0 or 1 result
        // becomes the bool.
        bool walk_places = stream.size() >= 4 &&
                           walk_requests(stream.data(), stream.size(), record_window, nullptr);
        // The same setup rule the tracking test checks: 12 bytes, then major version 11 in the
        // order the first byte names ('l' gives bytes 11, 0; 'B' gives 0, 11).
        bool setup =
            stream.size() >= 12 && ((stream[0] == 0x6C && stream[2] == 11 && stream[3] == 0) ||
                                    (stream[0] == 0x42 && stream[2] == 0 && stream[3] == 11));
        int flat = may_concern_x11(stream.data(), stream.size());
        std::vector<struct iovec> parts;
        // Each element is empty one time in four, otherwise 1 to size bytes, clamped to what
        // remains; the elements always cover the stream exactly.
        for (size_t offset = 0; offset < stream.size();) {
            size_t len = pick(4) == 0 ? 0 : 1 + pick(static_cast<uint32_t>(stream.size()));
            len = std::min(len, stream.size() - offset);
            parts.push_back({stream.data() + offset, len});
            offset += len;
        }
        // An empty stream still reaches the vector form with one {NULL, 0} element.
        if (parts.empty())
            parts.push_back({nullptr, 0});
        // The vector form is given the element count and the total byte length.
        int split = may_concern_x11(parts.data(), static_cast<int>(parts.size()), stream.size());
        // Splitting must never change the answer; beyond that, the look may answer 1 freely but
        // must never answer 0 where the walk places or a setup request would flag.
        ASSERT_EQ(flat, split) << "round " << round << ": the split changed the answer";
        if (walk_places || setup) {
            ASSERT_EQ(flat, 1) << "round " << round << ": rejected a buffer the full rules act on";
        }
        rejected += !flat;
        placing += walk_places;
    }
    // These floors catch a look that answers 1 for everything, which would pass the checks above,
    // and a generator that seldom makes placing streams.
    EXPECT_GT(rejected, 5000) << "the look should reject most streams that place nothing";
    EXPECT_GT(placing, 2000);
}

TEST_F(LibraryTest, QuickLookRejectsTextAndZerosAtTheFirstHeader) {
    const char *texts[] = {"hello\n", "make: Nothing to be done for 'all'.\n", "{\"key\": 1}\n",
                           "\x1b[0m\n"};
    for (const char *text : texts)
        EXPECT_EQ(may_concern_x11(text, strlen(text)), 0) << text;
    // 64 zero bytes give a first header whose 16-bit and 32-bit lengths are both 0, the shape that
    // ends the walk.
    Bytes zeros(64, 0);
    EXPECT_EQ(may_concern_x11(zeros.data(), zeros.size()), 0);
    // The first element claims 8 bytes but has no memory; the look must answer 0 without reading
    // through its null base.
    struct iovec holes[] = {{nullptr, 8}, {zeros.data(), 8}};
    EXPECT_EQ(may_concern_x11(holes, 2, 16), 0) << "an element without memory is never read";
}

// Empty elements without memory ({NULL, 0}) are legal in a writev anywhere in
// the vector; the look passes over them and never hands their null base to a
// copy, and answers as it does for the flat buffer.
TEST_F(LibraryTest, QuickLookPassesOverEmptyElementsWithoutMemory) {
    Bytes map = map_window(0x400001);
    Bytes text{'h', 'e', 'l', 'l', 'o', '\n', 'o', 'k'};
    struct iovec none = {nullptr, 0};
    // piece builds an element over bytes [from, to) of b; the Bytes it points into must outlive
    // the cases.
    auto piece = [](Bytes &b, size_t from, size_t to) { return iovec{b.data() + from, to - from}; };
    struct Case {
        const char *name;
        std::vector<struct iovec> parts;
        Bytes *flat;
    } cases[] = {
        {"empty first", {none, piece(map, 0, 8)}, &map},
        {"empty inside the header", {piece(map, 0, 2), none, piece(map, 2, 8)}, &map},
        {"empties around the window", {piece(map, 0, 4), none, none, piece(map, 4, 8)}, &map},
        {"empty last", {piece(map, 0, 6), piece(map, 6, 8), none}, &map},
        {"empty inside text", {piece(text, 0, 1), none, piece(text, 1, 8)}, &text},
    };
    // Each split answer is compared with the answer for the same bytes held in one buffer.
    for (const Case &c : cases) {
        int split =
            may_concern_x11(c.parts.data(), static_cast<int>(c.parts.size()), c.flat->size());
        EXPECT_EQ(split, may_concern_x11(c.flat->data(), c.flat->size())) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Connection tracking
// ---------------------------------------------------------------------------

TEST_F(LibraryTest, SetupRequestFlagsDescriptorAndLogsItsByteOrder) {
    Bytes little = setup_request(0x6C), big = setup_request(0x42);
    // Major version bytes in the opposite order to the byte-order byte: 'l' followed by 0, 11
    // reads as 0x0B00 = 2816, not 11.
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
    // With ORVEL_DEBUG set to 1 the flagging writes a line to standard error, which each case
    // checks.
    ScopedEnv debug("ORVEL_DEBUG", "1");
    for (const Case &c : cases) {
        // The table is cleared before every case so a flag left by an earlier case cannot satisfy
        // any_flag.
        clear_fd_table();
        testing::internal::CaptureStderr();
        note_setup_request(c.fd, c.buffer.data(), c.n);
        std::string logged = testing::internal::GetCapturedStderr();
        // The whole table is scanned, so a descriptor that must not be recorded, such as 4096,
        // also must not set some other slot.
        bool any_flag = false;
        for (unsigned char flag : x11_fds)
            any_flag |= flag != 0;
        EXPECT_EQ(any_flag, c.flagged) << c.name;
        EXPECT_EQ(fd_flagged(c.fd), c.flagged) << c.name;
        std::string expected;
        if (c.line) {
            char text[128];
            // The expected line starts with a prefix holding the process id, then the case's text
            // with its descriptor filled in.
            snprintf(text, sizeof text, "zeziveriz[%ld]: ", (long)getpid());
            expected = text;
            snprintf(text, sizeof text, c.line, c.fd);
            expected += text;
        }
        // An unflagged case expects nothing at all on standard error.
        EXPECT_EQ(logged, expected) << c.name;
    }
}

// A listening Unix socket at a path or abstract name, and a client connected
// to it; the client's peer name is the listener's name.
struct UnixPair {
    // Both stay -1 until the socket calls succeed.
    int listener = -1, client = -1;
};

// connect_unix: an abstract name starts with the zero byte left by the zeroed address, and its
// length counts exactly the name bytes with no terminator; a path name's length includes its
// terminator.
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
    p.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(p.listener, reinterpret_cast<sockaddr *>(&address), length), 0) << name;
    EXPECT_EQ(listen(p.listener, 1), 0);
    p.client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With a backlog of 1 the connect completes without an accept, leaving the listener's name as
    // the client's peer name.
    EXPECT_EQ(connect(p.client, reinterpret_cast<sockaddr *>(&address), length), 0) << name;
    return p;
}

// mkdtemp rewrites the XXXXXX in place; on failure the test is marked failed and an empty string
// is returned.
std::string temporary_directory() {
    char pattern[] = "/tmp/mapsling-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return made ? made : "";
}

TEST_F(LibraryTest, PeerNameTellsX11UnixSockets) {
    std::string dir = temporary_directory();
    // Two directories differing only in the leading dot, so the path cases show that the dot is
    // required.
    ASSERT_EQ(mkdir((dir + "/.X11-unix").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/X11-unix").c_str(), 0700), 0);
    // The process id makes the abstract names unique, since abstract names are not files and are
    // shared across processes.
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
    // Only peers whose name contains ".X11-unix/" are expected to answer 1; both sockets are
    // closed after each check.
    for (const Case &c : cases) {
        EXPECT_EQ(fd_may_be_x11(c.sockets.client), c.expected) << c.name;
        close(c.sockets.client);
        close(c.sockets.listener);
    }
    // An unnamed socket-pair peer, a pipe and an invalid descriptor all answer 0.
    EXPECT_EQ(fd_may_be_x11(pair[0]), 0) << "socket pair";
    EXPECT_EQ(fd_may_be_x11(pipe_fds[1]), 0) << "pipe";
    EXPECT_EQ(fd_may_be_x11(-1), 0) << "bad descriptor";
    // fd_may_be_x11 only reads the table, so every slot must still be 0 here.
    for (unsigned char flag : x11_fds)
        ASSERT_EQ(flag, 0) << "the peer-name test never writes the table";

    // A flagged descriptor answers from the table, whatever its peer.
    note_setup_request(pair[0], setup_request(0x6C).data(), 12);
    // Once a setup request has flagged pair[0], the table answers 1 even though its peer has no
    // name.
    EXPECT_EQ(fd_may_be_x11(pair[0]), 1);

    // An unconnected TCP socket has no Unix peer name, so it answers 0 until a setup request flags
    // it.
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(fd_may_be_x11(tcp), 0) << "TCP socket";
    note_setup_request(tcp, setup_request(0x42).data(), 12);
    EXPECT_EQ(fd_may_be_x11(tcp), 1) << "flagged TCP socket";

    for (int fd : {pair[0], pair[1], pipe_fds[0], pipe_fds[1], tcp})
        close(fd);
    // Removes the temporary directory together with the socket files bound inside it.
    std::string command = "rm -rf " + dir;
    ASSERT_EQ(system(command.c_str()), 0);
}

TEST_F(LibraryTest, DescriptorAbove4095AnswersFromItsPeerOnly) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptor 4096 must be below the soft limit; 4200 leaves room, and the soft limit is raised
    // to the hard limit.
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

    // 4096 is one past the table's last index, 4095, so the answer here can only come from the
    // peer name.
    EXPECT_EQ(dup2(x.client, 4096), 4096);
    EXPECT_EQ(fd_may_be_x11(4096), 1) << "from the peer name";
    // Replaced by a socket-pair end with no peer name; the setup request cannot be recorded for
    // 4096, so the answer is 0.
    EXPECT_EQ(dup2(pair[0], 4096), 4096);
    note_setup_request(4096, setup_request(0x6C).data(), 12);
    EXPECT_EQ(fd_may_be_x11(4096), 0) << "never recorded";
    for (unsigned char flag : x11_fds)
        ASSERT_EQ(flag, 0);

    for (int fd : {4096, pair[0], pair[1], x.client, x.listener})
        close(fd);
    // Puts back the descriptor limits the test started with.
    setrlimit(RLIMIT_NOFILE, &limit);
    std::string command = "rm -rf " + dir;
    ASSERT_EQ(system(command.c_str()), 0);
}

TEST_F(LibraryTest, DescriptorOperationsCarryTheFlag) {
    const Bytes setup = setup_request(0x6C);
    auto flag = [&](int fd) { note_setup_request(fd, setup.data(), setup.size()); };
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // x is flagged by a setup request; plain never is.
    const int x = pair[0], plain = pair[1];
    flag(x);

    // dup of a flagged descriptor flags the copy.
    int copy = dup(x);
    ASSERT_GE(copy, 0);
    EXPECT_TRUE(fd_flagged(copy));

    // close clears the flag, also when the real close fails.
    EXPECT_EQ(close(copy), 0);
    EXPECT_FALSE(fd_flagged(copy));
    // Flags a number that is no longer open, so the next close fails yet must still clear the
    // flag.
    flag(copy); // copy is no longer open
    errno = 0;
    EXPECT_EQ(close(copy), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(fd_flagged(copy));

    // A stale flag left by a descriptor released behind the library's back
    // is cleared when dup of an unflagged descriptor lands on that number.
    int stale = dup(x);
    ASSERT_GE(stale, 0);
    // syscall(SYS_close) bypasses the library's close wrapper, so the flag on that number
    // survives.
    ASSERT_EQ(syscall(SYS_close, stale), 0);
    ASSERT_TRUE(fd_flagged(stale));
    // dup returns the lowest free number, which is stale's, just freed; copying from the unflagged
    // plain must clear the leftover flag.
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
    // The kernel rejects dup3 with equal descriptors with EINVAL, and x keeps its flag.
    EXPECT_EQ(dup3(x, x, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fd_flagged(x));
    EXPECT_EQ(dup3(plain, stale, O_CLOEXEC), stale);
    EXPECT_FALSE(fd_flagged(stale));
    EXPECT_EQ(dup3(x, stale, O_CLOEXEC), stale);
    EXPECT_TRUE(fd_flagged(stale));
    // The O_CLOEXEC passed to dup3 must reach the new descriptor as FD_CLOEXEC.
    EXPECT_EQ(fcntl(stale, F_GETFD), FD_CLOEXEC) << "flags reach the C library";

    // Other ways of duplicating copy no flag.
    int other = fcntl(x, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(fd_flagged(other));

    for (int fd : {x, plain, stale, other})
        close(fd);
}

} // namespace
