// runtime::event_loop_name: the kernel interface the workers' event loops wait
// on, as this build made them ("io_uring" or "epoll"; the build chooses, see
// VELMOR_IO_BACKEND). Said by the start line "I/O model" and by INFO's
// multiplexing_api. Kept apart from workers.h so that its readers need no Asio.
#pragma once

#include <string_view>

namespace velmor::runtime {

std::string_view event_loop_name() noexcept;

}  // namespace velmor::runtime
