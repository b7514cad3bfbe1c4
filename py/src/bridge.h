// What the gate-facing Cython layer needs and cannot write itself: value-tree
// building for Gate.from_dict, the gate's assembly into the handle the module
// holds, option setters, and accessors of the verdict variant and the permit
// token. No decisions are made here; the Cython layer calls the policy
// loaders, the context builders and the other core operations directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/core/explain.h"
#include "ambrel/core/gate.h"
#include "ambrel/core/json.h"
#include "ambrel/core/policy.h"
#include "ambrel/core/verdict.h"

namespace ambrel::py {

// ----------------------------------------------------------------- policies

// Value-tree building for Gate.from_dict.
json::Value value_null();
json::Value value_bool(bool b);
json::Value value_int(std::int64_t i);
json::Value value_uint(std::uint64_t u);
json::Value value_float(double d);
json::Value value_string(const std::string& s);
json::Value value_array();
json::Value value_object();
// REQUIRES: `container` is an array / an object.
void value_append(json::Value& container, json::Value item);
void value_insert(json::Value& container, const std::string& key, json::Value item);

// --------------------------------------------------------------------- gate

struct GateHandle {
  std::shared_ptr<const Gate> gate;
  std::shared_ptr<PolicyEvaluator> policy;
  // An evaluation may wait on a server (a Redis rate store or broadcaster):
  // the binding lets other Python threads run meanwhile.
  bool waits_on_network = false;
};

GateHandle assemble_gate(const PolicySet& policies, const GateOptions& options);
void add_param_invariant(GateOptions& options, const std::string& name, const std::string& param,
                         double limit);

// ------------------------------------------------------------------ results

// The verdict's alternatives. REQUIRES: the matching alternative.
const PermitToken& verdict_token(const Verdict& verdict);
const Refuse& verdict_refuse(const Verdict& verdict);
const InvalidationScope& verdict_scope(const Verdict& verdict);

// PermitToken pieces.
// Every component of the gate reads `time` as the time (for `ambrel test`).
void set_fixed_clock(GateOptions& options, const UtcTime& time);
// "gate", "evaluator", "policy", "condition", "detector" or "invariant".
std::string step_kind(const ExplainStep& step);
std::string canonical_bytes(const PermitToken& token);
bool has_signature(const PermitToken& token);
std::string signature_bytes(const PermitToken& token);
void set_signature(PermitToken& token, const std::string& bytes);

// The text of a GeoLocation's repr.
std::string geo_repr(const GeoLocation& geo);

}  // namespace ambrel::py
