// What the library's in-process tests share: request builders, a scoped
// environment variable and the fixture. The library's sources are compiled
// into the test program, interposers included, so write, writev, close and
// the dup family of the test process go through them exactly as they do in a
// program that preloads the library. No X server is involved: DISPLAY is
// removed, so a placement on the raw path is attempted but its side
// connection cannot open.

#ifndef LIBRARY_TEST_SUPPORT_H
#define LIBRARY_TEST_SUPPORT_H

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

#include "mapsling_internal.h"

using Bytes = std::vector<unsigned char>;

inline void put_u16(Bytes &b, uint16_t v) {
    b.push_back(v & 0xff);
    b.push_back(v >> 8);
}

inline void put_u32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back((v >> (8 * i)) & 0xff);
}

inline Bytes map_window(uint32_t window) {
    Bytes b{8, 0};
    put_u16(b, 2);
    put_u32(b, window);
    return b;
}

// A CreateWindow request of the minimal 32-byte form; its content is not read.
inline Bytes create_window(uint32_t window) {
    Bytes b{1, 24};
    put_u16(b, 8);
    put_u32(b, window);
    b.resize(32, 0);
    return b;
}

// Any other request of `units` (at least 1) 4-byte units. Made at its full size first:
// GCC 12 at -O3 takes growing a vector of 4 with resize() for a read past its end.
inline Bytes other_request(uint8_t opcode, uint16_t units) {
    Bytes b(units * 4u, 0xab);
    b[0] = opcode;
    b[1] = 0;
    b[2] = units & 0xff;
    b[3] = units >> 8;
    return b;
}

// A request in the BIG-REQUESTS form: 16-bit length 0, then the 32-bit length.
inline Bytes big_request(uint8_t opcode, uint32_t units) {
    Bytes b{opcode, 0, 0, 0};
    put_u32(b, units);
    b.resize(units * 4u, 0xcd);
    return b;
}

inline Bytes setup_request(unsigned char order) {
    Bytes b(12, 0);
    b[0] = order;
    b[order == 0x6C ? 2 : 3] = 11; // protocol major version in the declared order
    return b;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline std::vector<uint32_t> placed_windows;
inline void record_window(void *, uint32_t window) {
    placed_windows.push_back(window);
}

class ScopedEnv {
  public:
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
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    bool had_ = false;
};

inline void clear_fd_table() {
    memset(x11_fds, 0, sizeof x11_fds);
}

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("ORVEL_DEBUG");
        unsetenv("ORVEL_DESKTOP");
        clear_fd_table();
        placed_windows.clear();
    }
};

#endif
