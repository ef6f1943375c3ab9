// Corrections to how Asio 1.22 uses liburing: every submission entry Asio
// takes from an io_uring ring starts with no completion tag, a ring the
// kernel cannot allocate at its full size is made smaller, and the hand-over
// of a closed ring's memory to a new ring is shown to ThreadSanitizer (below).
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
//
// A ring's arrays are mapped and unmapped by liburing's own system calls,
// which ThreadSanitizer does not see: a ring made at the address of one
// another thread has closed looks to it like the same memory written by two
// threads without order (the replica link and the cluster bus each run a
// ring on a thread that comes and goes). The kernel does order the two: the
// new mapping exists only once the old one is gone. One counter says so in
// terms the analysis follows: closing a ring adds to it with release before
// the unmapping, and a new ring adds to it with acquire once mapped, so every
// use of the old ring happens before every use of the new one. Rings are
// made and closed only when an event loop starts or stops.
inline unsigned long velmor_ring_handoffs = 0;

static inline int velmor_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  for (;;) {
    const int rc = io_uring_queue_init(entries, ring, flags);
    if (rc == 0) __atomic_fetch_add(&velmor_ring_handoffs, 1, __ATOMIC_ACQUIRE);
    if (rc != -ENOMEM || entries <= 256) return rc;
    entries /= 2;
  }
}

static inline void velmor_queue_exit(struct io_uring* ring) {
  __atomic_fetch_add(&velmor_ring_handoffs, 1, __ATOMIC_RELEASE);
  io_uring_queue_exit(ring);
}

#define io_uring_queue_init(entries, ring, flags) velmor_queue_init(entries, ring, flags)
#define io_uring_queue_exit(ring) velmor_queue_exit(ring)
