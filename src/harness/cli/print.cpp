/*
 * Three overloads of printEncoded that all end in the boost::json one, which writes the value with
 * the kPrintedJSON options and then a newline.
 */
#include "harness/cli/main.hpp"

#include <iostream>

namespace wayloft {

void Main::printEncoded(const boost::json::value& value) { std::cout << writeJSON(value, kPrintedJSON) << '\n'; }

void Main::printEncoded(const AnyJSON& value) { printEncoded(value.toJSON()); }

// Each entry becomes an integer member, and the members come out in the map's sorted key order.
void Main::printEncoded(const std::map<std::string, int>& map) {
    boost::json::object object;
    for (const auto& [key, level] : map) object[key] = level;
    printEncoded(boost::json::value(std::move(object)));
}

}  // namespace wayloft
