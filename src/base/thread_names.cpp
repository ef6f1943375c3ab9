/*
 * Turns a thread's system name into a form short enough for Linux and gives it to the calling
 * thread. set_current gets the short form from linux_name, which tries the table first and cuts
 * the name otherwise. The result is then copied into a local buffer for the pthread call.
 */
#include "base/thread_names.h"

#include <pthread.h>

#include <cstring>

namespace velmor::base::thread_names {

namespace {

// Names of more than 15 bytes are shortened by hand so that the part that tells
// the threads apart survives (plain truncation would keep "velmor-slot-mi",
// "velmor-cluster-" and the like).
constexpr Name TABLE[] = {
    {"velmor-lazyfree", "velmor-lazyfree"},
    {"velmor-defrag", "velmor-defrag"},
    {"velmor-bgrewrite", "velmor-bgrewrit"},
    {"velmor-backup", "velmor-backup"},
    {"velmor-save", "velmor-save"},
    {"velmor-bgsave", "velmor-bgsave"},
    {"velmor-backup-ttl", "velmor-bkup-ttl"},
    {"velmor-replica", "velmor-replica"},
    {"velmor-repl-hub", "velmor-repl-hub"},
    {"velmor-cluster-bus", "velmor-clus-bus"},
    {"velmor-bus-watch", "velmor-buswatch"},
    {"velmor-bus-accept", "velmor-busaccpt"},
    {"velmor-nodes-conf", "vm-nodes-conf"},
    {"velmor-cluster-cut", "vm-cluster-cut"},
    {"velmor-slot-import", "velmor-slot-imp"},
    {"velmor-slot-migrate", "velmor-slot-mig"},
    {"velmor-lost-slots", "velmor-lostslot"},
    {"velmor-postings", "velmor-postings"},
    {"velmor-pubsub-limit", "velmor-psub-lim"},
    {"hnsw-compaction", "hnsw-compaction"},
    {"keysizes", "keysizes"},
    {"velmor-stats", "velmor-stats"},
    {"velmor-expire", "velmor-expire"},
    {"update-check", "update-check"},
    {"velmor-accept", "velmor-accept"},
};

}  // namespace

std::span<const Name> table() { return TABLE; }

// The match is exact and on the full name. An unlisted "velmor-something-else" becomes
// "velmor-somethin", and a name of 15 bytes or fewer comes back whole. In that fallback the view
// points into the caller's bytes, so it lives no longer than they do.
std::string_view linux_name(std::string_view system_name) {
  for (const Name& n : TABLE) {
    if (n.system == system_name) return n.linux_form;
  }
  return system_name.substr(0, LINUX_MAX);
}

void set_current(std::string_view system_name) {
  std::string_view short_name = linux_name(system_name);
  // The pthread call needs a terminated string, which a view does not promise. The copy has no
  // bounds check: it relies on each linux_form in the table being at most LINUX_MAX bytes.
  char buf[LINUX_MAX + 1];
  std::memcpy(buf, short_name.data(), short_name.size());
  buf[short_name.size()] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace velmor::base::thread_names
