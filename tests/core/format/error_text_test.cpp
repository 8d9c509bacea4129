// The text shown for a caught failure: Boost's system errors without their source location.
#include "core/format/error_text.hpp"

#include <functional>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane {
namespace {

// Runs the callable and returns errorText of any std::exception it throws. Other exception types
// pass straight through, and a call that throws nothing gives a fixed marker text.
std::string textOfThrown(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (const std::exception& error) {
        return errorText(error);
    }
    return "nothing thrown";
}

TEST(ErrorTextTest, BoostSystemErrorsShowOnlyTheirMessage) {
    const struct {
        std::function<void()> thrower;
        std::string text;
    } cases[] = {
        {[] {
             // The source location attached to the error code is exactly what errorText must keep
             // out of the text.
             static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
             throw boost::system::system_error(
                 boost::system::error_code(EADDRINUSE, boost::system::system_category(), &here), "bind");
         },
         "Address already in use"},
        {[] { (void)boost::json::value(1).as_object(); }, "not an object"},
        {[] { throw std::runtime_error("Refusing to bind non-loopback host: 0.0.0.0"); },
         "Refusing to bind non-loopback host: 0.0.0.0"},
    };
    // Each case checks the exact text, then checks that neither a category tag nor a header path
    // taken from the location appears in it.
    for (const auto& each : cases) {
        const auto text = textOfThrown(each.thrower);
        EXPECT_EQ(text, each.text);
        EXPECT_EQ(text.find("[system:"), std::string::npos);
        EXPECT_EQ(text.find("/usr/include"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane
