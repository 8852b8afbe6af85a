// The quick look at outgoing bytes, run by the write and writev interposers on
// every call of the program. Inline, so that a write that cannot concern X
// costs no call beyond the C library's. Part of the raw request stream: it
// answers from the rules of walk_requests (raw_stream.cpp) and calls nothing.
// Included by mapsling_internal.h.

#ifndef MAPSLING_QUICK_LOOK_H
#define MAPSLING_QUICK_LOOK_H

#pragma GCC visibility push(hidden)

// Every write and writev of the program passes through the library, and almost
// none of them carries a MapWindow: text, files, pipes. Before the library
// reads the environment or asks the kernel about the descriptor, it looks at
// the bytes themselves, without copying them: the request walk, over the iovec
// elements as they are, for a bounded number of requests. Text and most
// binary data fail at the first request header (a length longer than the
// buffer, or a zero length). The look answers "cannot place" only when the
// full walk of the flattened buffer would place nothing; when it runs out of
// steps it answers "may place" and the full rules decide.

static const int quick_look_requests = 64;

/// The bytes of one write: offsets below its length are always readable.
struct flat_bytes {
    const unsigned char *buf;
    const unsigned char *at(size_t offset, size_t, unsigned char *) {
        return buf + offset;
    }
};

/// The bytes of one writev, read in place where a field lies within one
/// element, gathered into scratch where it spans elements. Offsets only grow.
struct iovec_bytes {
    const struct iovec *iov;
    int iovcnt;
    int element;          // the element that holds the last offset read
    size_t element_start; // its offset in the whole

    /// n bytes at offset, or null when an element on the way has no memory
    /// (the C library refuses such a call; it must not be read).
    const unsigned char *at(size_t offset, size_t n, unsigned char *scratch) {
        size_t in_element = offset - element_start;
        const struct iovec &current = iov[element];
        if (in_element < current.iov_len && current.iov_len - in_element >= n && current.iov_base)
            return static_cast<const unsigned char *>(current.iov_base) + in_element;
        return at_boundary(offset, n, scratch);
    }

    __attribute__((noinline)) const unsigned char *at_boundary(size_t offset, size_t n,
                                                               unsigned char *scratch) {
        while (element < iovcnt && offset - element_start >= iov[element].iov_len) {
            element_start += iov[element].iov_len;
            ++element;
        }
        if (element >= iovcnt)
            return nullptr;
        size_t in_element = offset - element_start, copied = 0;
        for (int e = element; copied < n && e < iovcnt; ++e, in_element = 0) {
            size_t take = iov[e].iov_len - in_element;
            if (take > n - copied)
                take = n - copied;
            if (take == 0)
                continue; // an empty element may have no memory: nothing to copy
            if (!iov[e].iov_base)
                return nullptr;
            memcpy(scratch + copied,
                   static_cast<const unsigned char *>(iov[e].iov_base) + in_element, take);
            copied += take;
        }
        return scratch;
    }
};

/// 1 when the total bytes read through bytes begin with a connection-setup
/// request or may hold a MapWindow that the request walk would place; 0 when
/// they certainly hold neither. The walk's rules, for a bounded number of
/// requests.
template <typename Bytes> static int look_at_requests(Bytes &bytes, size_t total) {
    unsigned char scratch[8];
    if (total < 4)
        return 0;
    const unsigned char *header = bytes.at(0, 4, scratch);
    if (!header)
        return 0;
    if (total >= 12 && ((header[0] == 0x6C && header[2] == 11 && header[3] == 0) ||
                        (header[0] == 0x42 && header[2] == 0 && header[3] == 11)))
        return 1;
    size_t offset = 0;
    for (int step = 0; step < quick_look_requests; ++step) {
        size_t remaining = total - offset;
        if (remaining < 4)
            return 0;
        header = bytes.at(offset, remaining >= 8 ? 8 : 4, scratch);
        if (!header)
            return 0;
        uint16_t short_length = read_u16(header + 2);
        uint64_t length;
        if (short_length != 0) {
            length = static_cast<uint64_t>(short_length) * 4;
        } else {
            if (remaining < 8)
                return 0;
            length = static_cast<uint64_t>(read_u32(header + 4)) * 4;
            if (length == 0)
                return 0;
        }
        if (length > remaining)
            return 0;
        if (header[0] == X_CreateWindow)
            return 0; // no later MapWindow of the buffer is placed
        if (header[0] == X_MapWindow && short_length == 2 && read_u32(header + 4) != 0)
            return 1;
        offset += static_cast<size_t>(length);
    }
    return 1;
}

static inline int may_concern_x11(const void *buf, size_t n) {
    flat_bytes bytes = {static_cast<const unsigned char *>(buf)};
    return look_at_requests(bytes, n);
}

static inline int may_concern_x11(const struct iovec *iov, int iovcnt, size_t total) {
    iovec_bytes bytes = {iov, iovcnt, 0, 0};
    return look_at_requests(bytes, total);
}

#pragma GCC visibility pop

#endif
