// cluster::peer_marks: how a node hands another node what it adds to a
// request of its own (clients::PeerMarks: the reach of the index it judged,
// the index a schema command's alias stood for there, a coordinator's asks
// of a shard), apart from the request's words.
//
// A node that asks another over one of its own connections (a spreading
// master's, a coordinator's) sends CLUSTER PEERMARKS with its marks before
// the command; the asked node keeps them in the connection's client record
// for the requests that follow, and the commands read them there, only on a
// connection named as a node's own. The command itself goes out argument for
// argument as the client wrote it, so that no word of a client is ever
// taken for a mark, nor a mark for a client's word.
//
// The marks are name and value pairs. A node refuses a name it does not
// know, and a node that predates the marks refuses CLUSTER PEERMARKS: the
// asking node counts the refusal as a failure, and the command that follows,
// run without the marks it needs, is refused there too (a DD without its
// reach, a shard request without its reach), never run with a mark misread.
//
// Concurrency: plain functions over values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clients/client_info.h"

namespace velmor::cluster::peer_marks {

// The words of CLUSTER PEERMARKS that set `marks` (CLUSTER PEERMARKS alone
// clears them).
std::vector<std::string> command(const clients::PeerMarks& marks);

// The marks CLUSTER PEERMARKS names in `pairs` (its words after the
// subcommand), or the refusal's error text.
std::variant<clients::PeerMarks, std::string> parse(std::span<const std::string_view> pairs);

}  // namespace velmor::cluster::peer_marks
