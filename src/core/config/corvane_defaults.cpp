/*
 * Builds the provider options description from the upstream provider table.
 */
#include "core/config/corvane_defaults.hpp"

#include "core/config/upstream_provider.hpp"

namespace corvane {

std::string CorvaneDefaults::providerOptionsDescription() { return UpstreamProvider::cliOptionsDescription(); }

}  // namespace corvane
