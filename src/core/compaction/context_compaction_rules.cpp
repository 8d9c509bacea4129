/*
 * Supplies the built-in ruleset: version 2 with a 20000-byte minimum but no sentinels or rules, so
 * the feature gate reports it unavailable.
 */
#include "core/compaction/context_compaction_rules.hpp"

namespace corvane {

const ContextCompactionRuleset& ContextCompactionRules::ruleset() {
    static const ContextCompactionRuleset builtIn{2, {}, 20000, {}};
    return builtIn;
}

bool ContextCompactionFeatureGate::isAvailable() { return ContextCompactionRules::ruleset().providesMVPFunctionality(); }

}  // namespace corvane
