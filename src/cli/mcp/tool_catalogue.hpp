#pragma once
// The fifteen tools as "tools/list" shows them: names, titles, descriptions, argument
// schemas and hints. Constant data, except the provider list, which is composed on
// every call.
#include <boost/json/array.hpp>

namespace corvane::cli::mcp {

// The "tools" array of the list result, in list order.
boost::json::array toolCatalogue();

}  // namespace corvane::cli::mcp
