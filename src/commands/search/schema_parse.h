// commands::search (schema_parse): field declarations as FT.CREATE and
// FT.ALTER take them.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "command_context/context.h"
#include "search/schema.h"

namespace velmor::commands::search {

// Reads field declarations from argv[pos] to the end: the fields, or the
// error text of the first bad declaration (sent as it stands). `pos` moves
// past what was read.
std::variant<std::vector<::velmor::search::SchemaField>, std::string> parse_schema_fields(Argv argv,
                                                                                           std::size_t& pos);

}  // namespace velmor::commands::search
