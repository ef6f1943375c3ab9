#include "txn/watch.h"



namespace velmor::txn::watch {
thread_local std::vector<std::pair<uint64_t, types::key_bytes::KeyBytes>> UNCHANGED;
}  // namespace velmor::txn::watch
