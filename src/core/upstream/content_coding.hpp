#pragma once
// Every upstream request asks for "Accept-Encoding: identity": answers are relayed and read
// as they arrive. An answer compressed all the same is refused as an invalid response,
// never passed on as plain bytes.
#include <string>
#include <utility>
#include <vector>

namespace corvane::UpstreamClient {

// Whether a "Content-Encoding" header names a coding other than "identity".
bool hasContentCoding(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace corvane::UpstreamClient
