// The audit JSONL readers on arbitrary bytes (entries of both formats):
// verify_jsonl on the whole input, verify_jsonl_segments on the input cut
// into segments at each 0x1E byte, and the line decoder on each line.
//
// Checks: every failure is one of the fixed errors (a parse failure, a mode
// mismatch or a broken chain) and names a line when it is about one; what
// verifies as a whole verifies as one segment too, with the same count; what
// verifies with signed links required verifies without; the decoder returns
// an error value or an entry, never anything else.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ambrel/pq/audit.h"
#include "fuzz_fixtures.h"

namespace {

using namespace ambrel;

bool fixed_error(const pq::AuditVerifyError& error) {
  using Stage = pq::AuditVerifyError::Stage;
  // A failure about one entry or line says which.
  if (error.error.kind == pq::PqError::Kind::kAuditChainBroken && !error.place) return false;
  if (error.place && error.place->line == 0) return false;
  switch (error.stage) {
    case Stage::kParse:
      return error.error.to_string().starts_with("serialization error: parse failed at entry #") ||
             error.error.kind == pq::PqError::Kind::kAuditChainBroken;
    case Stage::kModeMismatch: return error.error.message.starts_with("audit chain mode mismatch: caller expected ");
    case Stage::kVerification: return error.error.kind == pq::PqError::Kind::kAuditChainBroken;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const pq::PublicKeyBundle& keys = fuzz::audit_keys();
  const auto whole = pq::SignedAuditChain::verify_jsonl(text, keys, {.hybrid = std::nullopt, .threads = 1});
  if (!whole && !fixed_error(whole.error())) fuzz::fixture_failure("unexpected error: " + whole.error().error.to_string());

  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\x1e', start);
    segments.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Every other input names the mode; the rest let the entries show it.
  const std::optional<bool> mode = size % 2 == 0 ? std::nullopt : std::optional<bool>(true);
  const auto split = pq::SignedAuditChain::verify_jsonl_segments(segments, keys, {.hybrid = mode, .threads = 1});
  if (!split && !fixed_error(split.error())) fuzz::fixture_failure("unexpected error: " + split.error().error.to_string());
  if (whole && !mode && segments.size() == 1 && (!split || *split != *whole)) {
    fuzz::fixture_failure("a chain that verifies whole does not verify as one segment");
  }
  const auto strict =
      pq::SignedAuditChain::verify_jsonl(text, keys, {.hybrid = std::nullopt, .threads = 1, .require_signed_links = true});
  if (strict && (!whole || *strict != *whole)) fuzz::fixture_failure("signed links required verify more");

  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (auto decoded = pq::decode_audit_line(text.substr(start, end - start)); decoded) {
      // What decodes is what the line holds: it writes back to a line that decodes the same.
      const auto again = pq::decode_audit_line(decoded->signed_entry.to_json());
      if (!again || again->signed_entry.to_json() != decoded->signed_entry.to_json() || again->entry != decoded->entry) {
        fuzz::fixture_failure("a decoded line does not decode the same once written back");
      }
    }
    start = end + 1;
  }
  return 0;
}
