#include "blocking/wait_table.h"



namespace velmor::blocking::wait_table {
std::vector<types::key_bytes::KeyBytes> WaitTable::keys_in_maps() const { return {}; }
void WaitTable::notify_signal(std::string_view) {}
}  // namespace velmor::blocking::wait_table
