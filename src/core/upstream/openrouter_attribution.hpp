#pragma once
// Names the application to OpenRouter on every request sent to its hosts.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::OpenRouterAppAttribution {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The product's web page, sent as the referer.
inline constexpr std::string_view referer = "https://hollowmere.com/corvane";
inline constexpr std::string_view title = "Corvane";

// ("HTTP-Referer", referer), ("X-OpenRouter-Title", title), ("X-Title", title), in this order.
const HeaderList& headers();

// The host of the "openrouter" provider's default base URL, lower-cased.
std::string domain();

// True when the URL has a host equal to the OpenRouter domain or one of its subdomains.
bool appliesTo(std::optional<std::string_view> url);

// When appliesTo(url), sets the three headers, replacing any value under the same
// name (names compared without regard to case); otherwise leaves the headers alone.
void apply(std::optional<std::string_view> url, HeaderList& headers);

}  // namespace corvane::OpenRouterAppAttribution
