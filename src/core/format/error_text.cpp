#include "core/format/error_text.hpp"

#include <boost/system/system_error.hpp>

namespace corvane {

// Returns a Boost system error's code message, or what() for any other exception.
std::string errorText(const std::exception& error) {
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) return system->code().message();
    return error.what();
}

}  // namespace corvane
