// Two corrections to how Asio 1.22 uses liburing: every submission entry Asio
// takes from an io_uring ring starts with no completion tag, and a ring the
// kernel cannot allocate at its full size is made smaller (below).
//
// The build includes this header ahead of every file when the workers' event
// loop is io_uring (see the top-level CMakeLists.txt), so that it comes before
// any Asio header.
//
// Why: Asio 1.22 tags each entry it prepares with the queue its completion
// belongs to, except its cancel requests, and liburing 2.3 hands out entries
// as the ring last left them. Once a ring has gone round (16384 entries), a
// cancel request's completion carries the tag of whatever request used its
// slot before, and Asio completes that queue's operation with the cancel's
// result: an idle connection's read "completes" with 0 bytes and the
// connection is closed as if the client had gone. An entry with no tag
// completes into nothing, which is what a cancel request needs.
#pragma once

#include <errno.h>
#include <liburing.h>

static inline struct io_uring_sqe* velmor_untagged_sqe(struct io_uring* ring) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe != nullptr) io_uring_sqe_set_data(sqe, nullptr);
  return sqe;
}

// Asio calls `::io_uring_get_sqe(&ring_)`; liburing's own definitions are
// already read above, so only later callers see the replacement.
#define io_uring_get_sqe(ring) velmor_untagged_sqe(ring)

// Asio asks for a ring of 16384 entries, whose arrays the kernel allocates as
// physically contiguous pages. On a machine whose memory is fragmented (many
// processes, a long uptime) that allocation fails with ENOMEM although plenty
// of memory is free, and the server could not start. A smaller ring only
// means Asio submits more often; so a refused size is halved down to 256.
static inline int velmor_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  for (;;) {
    const int rc = io_uring_queue_init(entries, ring, flags);
    if (rc != -ENOMEM || entries <= 256) return rc;
    entries /= 2;
  }
}

#define io_uring_queue_init(entries, ring, flags) velmor_queue_init(entries, ring, flags)
