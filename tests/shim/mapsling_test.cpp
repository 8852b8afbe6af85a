// The write and writev interposers (mapsling.cpp) and the raw path behind
// them: every byte passes, the write loop after a placement, odd vectors.

#include "library_test_support.h"

namespace {

// ---------------------------------------------------------------------------
// write and writev
// ---------------------------------------------------------------------------

// Reads everything from fd until EOF on a thread of its own.
struct Recorder {
    // The reader thread appends here without a lock, so read it only through finish(), after the
    // thread has been joined.
    Bytes received;
    std::thread thread;
    explicit Recorder(int fd) {
        // The thread starts in the constructor and captures this, so the Recorder must stay where
        // it is until finish() returns. It reads until read returns 0 (the peer closed its end) or
        // fails with something other than EINTR, which is retried.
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
    // join blocks until the peer end is closed, so the caller must close the writing descriptor
    // first or this never returns.
    Bytes finish() {
        thread.join();
        return received;
    }
};

// A zero-length write, and writev of any kind, must leave the descriptor unflagged. Only write of
// the 12-byte setup request flags it.
TEST_F(LibraryTest, SetupRequestIsRecordedByWriteOnlyForNonEmptyBuffers) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Bytes setup = setup_request(0x6C);
    EXPECT_EQ(write(pair[0], setup.data(), 0), 0);
    EXPECT_FALSE(fd_flagged(pair[0])) << "n = 0 goes straight to the C library";
    errno = 0;
    EXPECT_EQ(writev(pair[0], nullptr, 0), 0);
    struct iovec v = {setup.data(), setup.size()};
    EXPECT_EQ(writev(pair[0], &v, 1), 12);
    EXPECT_FALSE(fd_flagged(pair[0])) << "writev examines only X11 connections";
    // The 12 is setup.size(). No ORVEL_DESKTOP is set in this test, yet the write still flags the
    // descriptor.
    EXPECT_EQ(write(pair[0], setup.data(), setup.size()), 12);
    EXPECT_TRUE(fd_flagged(pair[0])) << "recorded even with no workspace set";
    close(pair[0]);
    close(pair[1]);
}

// Random request streams, cut at random points and split over random iovec
// counts, go through write and writev on a flagged socket pair with a
// workspace set; the other end must receive exactly what was sent.
TEST_F(LibraryTest, WriteAndWritevPassEveryByteThroughUnchanged) {
    // A workspace is set here, so the interposers examine the requests instead of only forwarding
    // them.
    ScopedEnv desktop("ORVEL_DESKTOP", "4");
    // A fixed seed makes every run produce the same streams, so a failing round can be reproduced.
    std::mt19937 random(20261217);
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };

    for (int round = 0; round < 40; ++round) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        Bytes setup = setup_request(0x6C);
        // The recorder drains pair[1] while this thread writes, so a large stream cannot fill the
        // socket buffer and block the writer.
        Recorder recorder(pair[1]);
        ASSERT_EQ(write(pair[0], setup.data(), setup.size()), 12);
        // sent starts with the setup bytes because the recorder receives those 12 bytes too.
        Bytes sent = setup;

        for (int call = 0; call < 25; ++call) {
            Bytes stream;
            int requests = 1 + pick(6);
            for (int r = 0; r < requests; ++r) {
                switch (pick(5)) {
                case 0:
                case 1: {
                    // Two of the five choices are maps. Two thirds of those name a window
                    // 0x200000+n, and the rest name window 0.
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
                    Bytes o = other_request(static_cast<uint8_t>(pick(256)), 1 + pick(2000));
                    stream.insert(stream.end(), o.begin(), o.end());
                }
                }
            }
            // One call in three truncates the stream to 1..size bytes, so a request can be split
            // across calls. For a 40-byte stream, pick returning 0 keeps 1 byte and pick returning
            // 39 keeps all 40.
            if (pick(3) == 0) // cut at a random point
                stream.resize(1 + pick(static_cast<uint32_t>(stream.size())));
            if (pick(2)) {
                // The sentinel value shows whether the interposer leaves a stray errno behind
                // after a successful write.
                errno = 4242;
                ssize_t result = write(pair[0], stream.data(), stream.size());
                EXPECT_EQ(result, static_cast<ssize_t>(stream.size()));
                EXPECT_EQ(errno, 4242) << "a successful write leaves errno alone";
            } else {
                std::vector<struct iovec> parts;
                size_t offset = 0;
                while (offset < stream.size()) {
                    // One element in three is empty, and the others are 1..size bytes, clipped to
                    // what remains. For example, a 20-byte stream with len 30 becomes one 20-byte
                    // element. The stream is never empty, so at least one element carries bytes.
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
        // Closing the writer first gives the recorder its EOF, and only then can finish() join.
        close(pair[0]);
        Bytes received = recorder.finish();
        close(pair[1]);
        // Sizes are compared first so that a length mismatch is reported on its own before the
        // byte comparison.
        ASSERT_EQ(received.size(), sent.size()) << "round " << round;
        ASSERT_TRUE(received == sent) << "round " << round;
    }
}

// A pipe flagged as an X11 connection: its capacity makes partial writes and
// EAGAIN happen on demand.
struct FlaggedPipe {
    int read_end = -1, write_end = -1;
};

// The pipe is resized to 4096 bytes. The 12-byte setup write flags the write end, and reading
// those bytes back leaves the full 4096 free. EXPECT is used instead of ASSERT because this
// function returns a value.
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

// Packs 8-byte map requests while another one fits, each with its own window id, then pads with
// zeros to the exact size. For example, size 20 gives two maps (16 bytes) plus 4 zero bytes, and
// size 8000 gives 1000 maps with no padding.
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
    // The first 4096 bytes go out before EAGAIN, so the loop reports that count instead of
    // failing.
    EXPECT_EQ(write(p.write_end, buffer.data(), buffer.size()), 4096);

    // Full pipe: the first call fails, so -1 with EAGAIN.
    errno = 0;
    // With the pipe full, nothing was written, so the failure and EAGAIN pass straight through.
    EXPECT_EQ(write(p.write_end, buffer.data(), 8), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The same through writev.
    Bytes drained(4096);
    // The drained bytes must be the first 4096 bytes of buffer, unchanged and in order.
    ASSERT_EQ(read(p.read_end, drained.data(), drained.size()), 4096);
    EXPECT_TRUE(std::equal(drained.begin(), drained.end(), buffer.begin()));
    // The elements are 5000 + 3000 = 8000 bytes, and the split does not fall at 4096, yet the same
    // partial count is expected.
    struct iovec parts[2] = {{buffer.data(), 5000}, {buffer.data() + 5000, 3000}};
    EXPECT_EQ(writev(p.write_end, parts, 2), 4096);
    errno = 0;
    EXPECT_EQ(writev(p.write_end, parts, 2), -1);
    EXPECT_EQ(errno, EAGAIN);

    close(p.read_end);
    close(p.write_end);
}

// The handler does nothing. It only lets SIGALRM interrupt the write instead of ending the
// process.
void ignore_alarm(int) {}

TEST_F(LibraryTest, WriteLoopRepeatsWritesInterruptedBySignals) {
    ScopedEnv desktop("ORVEL_DESKTOP", "2");
    FlaggedPipe p = flagged_pipe(false);

    // Value-initialisation leaves sa_flags at zero, so SA_RESTART is absent.
    struct sigaction action {
    }, old_action{};
    action.sa_handler = ignore_alarm; // no SA_RESTART: blocked writes fail with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
    // The timer fires 1 ms after it is armed and then every 1 ms. The zeroed off value disarms it.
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
    std::thread reader([&] {
        // Blocking SIGALRM in the reader means that only the writing thread can take the alarm.
        pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr); // only the writer is interrupted
        // The 20 ms delay lets the 4096-byte pipe fill. The 50 µs pause after each 1024-byte chunk
        // keeps the writer blocking again and again.
        usleep(20000);
        unsigned char chunk[1024];
        for (;;) {
            ssize_t got = read(p.read_end, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            received.insert(received.end(), chunk, chunk + got);
            usleep(50);
        }
    });
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    // Each EINTR, whether it comes after some progress or none, must be repeated by the
    // interposer's loop, so the whole 256 KiB is expected in a single call.
    ssize_t result = write(p.write_end, buffer.data(), buffer.size());
    // The timer is stopped and the old handler restored before anything else, so no alarm reaches
    // later tests.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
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
    // With a null vector, the C library reports EFAULT, which shows the call was forwarded rather
    // than read by the interposer.
    EXPECT_EQ(writev(p.write_end, no_vector, 1), -1) << "null vector";
    EXPECT_EQ(errno, EFAULT);
    struct iovec empty[2] = {{m.data(), 0}, {nullptr, 0}};
    EXPECT_EQ(writev(p.write_end, empty, 2), 0) << "lengths adding up to 0";
    // Each length is 2^(N-1) on an N-bit size_t, so their sum wraps to exactly 0. The C library
    // rejects the pair with EINVAL.
    struct iovec overflowing[2] = {{m.data(), SIZE_MAX / 2 + 1}, {m.data(), SIZE_MAX / 2 + 1}};
    errno = 0;
    EXPECT_EQ(writev(p.write_end, overflowing, 2), -1) << "a sum that overflows is not copied";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(writev(p.write_end, empty, negative_count), -1);
    EXPECT_EQ(errno, EINVAL);

    unsigned char nothing[8];
    // A nonblocking read of the empty pipe fails, which shows that none of the calls wrote
    // anything.
    EXPECT_EQ(read(p.read_end, nothing, sizeof nothing), -1) << "nothing was written";
    close(p.read_end);
    close(p.write_end);
}

TEST_F(LibraryTest, FailedSideConnectionWritesNoLineAndStillSendsTheBuffer) {
    ScopedEnv desktop("ORVEL_DESKTOP", "3");
    ScopedEnv debug("ORVEL_DEBUG", "1");
    // The side connection to display :65000 fails. Even with debug output on, stderr must stay
    // empty while both 8-byte maps still reach the pipe.
    ScopedEnv display("DISPLAY", ":65000"); // no such server
    FlaggedPipe p = flagged_pipe(true);
    Bytes buffer = join({map_window(0x700001), map_window(0x700002)});

    testing::internal::CaptureStderr();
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
    // guard and side are stored into raw_guard and allow_side_connection. A null desktop is the
    // no-workspace case.
    struct Case {
        const char *name;
        const char *desktop;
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
        raw_guard = c.guard;
        allow_side_connection = c.side;
        testing::internal::CaptureStderr();
        // The routine is called directly with one 8-byte map, and -2 is the result expected each
        // time it declines.
        ssize_t result = write_x11_with_desktop_injections(p.write_end, buffer.data(), 8);
        std::string logged = testing::internal::GetCapturedStderr();
        // Both globals are reset after each case, so the next case and later tests start from
        // their defaults.
        raw_guard = 0;
        allow_side_connection = 1;
        EXPECT_EQ(result, -2) << c.name;
        EXPECT_EQ(logged, "") << c.name;
    }
    unsigned char nothing[8];
    EXPECT_EQ(read(p.read_end, nothing, sizeof nothing), -1) << "the routine itself wrote nothing";
    close(p.read_end);
    close(p.write_end);
}

} // namespace
