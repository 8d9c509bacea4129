#pragma once
// The thread list: every readable continuity session as the user sees it, newest first.
#include "harness/core/continuity/thread_provenance.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace wayloft {

struct WayloftThread {
    Uuid id;
    std::string title;
    std::string repository;
    std::string updatedAt;
    std::optional<ThreadProvenance> provenance;
    std::string badge;
    std::string running;

    bool operator==(const WayloftThread&) const = default;
};

// "id" in upper case; "provenance" left out when absent.
boost::json::value toJSON(const WayloftThread& thread);

struct WayloftThreads {
    WayloftThreads() = delete;
    // Never fails and writes nothing; damaged sessions are left out.
    static std::vector<WayloftThread> list(const WayloftPaths& paths);
};

}  // namespace wayloft
