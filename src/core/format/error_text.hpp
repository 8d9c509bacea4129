#pragma once
// The text a person sees for a caught failure. The Boost libraries' system errors add the
// library's source location, function and "[system:NN ...]" to what(); only their message is shown.
#include <exception>
#include <string>

namespace corvane {

std::string errorText(const std::exception& error);

}  // namespace corvane
