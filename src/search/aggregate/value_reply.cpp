/*
 * Turns a JSON value into a reply frame by recursing through arrays and objects, building the
 * child frames first and then wrapping them in their parent.
 */
#include "search/aggregate/value_reply.h"

#include <string>
#include <utility>
#include <vector>

#include "types/json_text.h"

namespace velmor::search::aggregate::value_reply {

namespace rw = resp::write;

rw::Frame write(const types::JsonDoc& value, rw::Protocol protocol) {
  switch (value.type()) {
    case types::JsonDoc::value_t::string: return rw::resp_bulk(value.get_ref<const std::string&>());
    case types::JsonDoc::value_t::array: {
      std::vector<rw::Frame> items;
      items.reserve(value.size());
      for (const types::JsonDoc& e : value) items.push_back(write(e, protocol));
      return rw::resp_array(std::move(items));
    }
    case types::JsonDoc::value_t::object: {
      std::vector<rw::Frame> items;
      items.reserve(value.size() * 2);
      for (const auto& [name, member] : value.items()) {
        items.push_back(rw::resp_bulk(name));
        items.push_back(write(member, protocol));
      }
      // Both protocols build the same flat list, and only the wrapper differs: {"a":1} gives the
      // two items a and 1, sent as a map of one pair or an array of two. The protocol is passed
      // down to each nested call, so inner objects take the same shape as the outer one.
      return protocol >= 3 ? rw::resp_map(std::move(items)) : rw::resp_array(std::move(items));
    }
    case types::JsonDoc::value_t::boolean: return rw::resp_bulk(value.get<bool>() ? "true" : "false");
    case types::JsonDoc::value_t::number_integer:
    case types::JsonDoc::value_t::number_unsigned:
    case types::JsonDoc::value_t::number_float: {
      std::string text;
      types::json_text::write_number(value, text);
      return rw::resp_bulk(text);
    }
    default: return rw::resp_bulk("null");
  }
}

}  // namespace velmor::search::aggregate::value_reply
