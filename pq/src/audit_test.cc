#include "ambrel/pq/audit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ambrel/core/gate.h"
#include "ambrel/core/policy.h"
#include "testing/audit_chain_peer.h"
#include "testing/audit_fixtures.h"

namespace ambrel::pq {
namespace {

using Kind = PqError::Kind;

using testing::entry_for;
using testing::signer_keys;
using testing::signer_pair;

// A chain of `count` entries, principals "p0", "p1", ...
std::unique_ptr<SignedAuditChain> chain_of(std::size_t count, bool hybrid = true,
                                           EntryFormat format = kDefaultEntryFormat, ChainStart start = {}) {
  auto chain = std::make_unique<SignedAuditChain>(signer_pair(), hybrid, start, format);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(chain->append(entry_for("p" + std::to_string(i))).has_value());
  }
  return chain;
}

std::vector<std::string> lines_of(const std::string& jsonl) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < jsonl.size();) {
    const std::size_t end = jsonl.find('\n', start);
    lines.push_back(jsonl.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The line with one JSON member's text replaced.
std::string with_member(const std::string& line, std::string_view member, const std::string& value) {
  const std::size_t at = line.find("\"" + std::string(member) + "\":") + member.size() + 3;
  const std::size_t end = line.find_first_of(",}", at);
  return line.substr(0, at) + value + line.substr(end);
}

std::string verify_error(std::string_view jsonl, AuditVerifyOptions options = {}) {
  auto verified = SignedAuditChain::verify_jsonl(jsonl, signer_keys(), options);
  return verified ? "" : verified.error().error.to_string();
}

TEST(SignedAuditChain, AFreshChainIsEmptyAtTheAnchor) {
  SignedAuditChain chain(signer_pair());
  EXPECT_EQ(chain.length(), 0u);
  EXPECT_TRUE(chain.is_empty());
  EXPECT_EQ(chain.head_hash(), "genesis");
  EXPECT_EQ(chain.anchor_hash(), "genesis");
  EXPECT_EQ(chain.export_jsonl(), "");
  EXPECT_TRUE(chain.verify(signer_keys()).has_value());
  EXPECT_EQ(SignedAuditChain::verify_jsonl("", signer_keys()).value_or(99), 0u);
  EXPECT_EQ(SignedAuditChain::verify_jsonl(" \n\r\n", signer_keys(), {.hybrid = false}).value_or(99), 0u);
}

TEST(SignedAuditChain, EntriesAreSignedAndLinked) {
  AuditEntry entry = entry_for("agent-7");
  entry.id = *Uuid::parse("6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5f");
  entry.evaluation_id = entry.id;
  entry.session_id = entry.id;
  entry.timestamp = *UtcTime::from_unix(1767225600, 500'000'000);
  entry.resource = "/srv/a \"b\"";
  entry.context_snapshot = json::Value(json::Object{{"n", json::Value(std::uint64_t{1})}});
  EXPECT_EQ(audit_entry_json(entry),
            R"({"id":"6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5f","evaluation_id":"6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5f",)"
            R"("timestamp":"2026-01-01T00:00:00.500Z","principal_id":"agent-7","action_name":"files.read",)"
            R"("resource":"/srv/a \"b\"","verdict":"permit","verdict_detail":"policy agents-read","decided_by":null,)"
            R"("session_id":"6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5f","ip":null,"context_snapshot":{"n":1}})");

  SignedAuditChain chain(signer_pair());
  const auto first = chain.append(entry);
  const auto second = chain.append(entry_for("agent-8"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(first->previous_hash, "genesis");
  EXPECT_EQ(std::string(first->signed_payload.data.begin(), first->signed_payload.data.end()),
            audit_entry_json(entry));
  EXPECT_EQ(first->signed_payload.key_id, signer_pair().id());
  EXPECT_TRUE(first->hybrid());
  EXPECT_EQ(first->entry_hash.size(), 64u);
  EXPECT_EQ(first->entry_hash, first->compute_hash());
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(second->previous_hash, first->entry_hash);
  EXPECT_EQ(chain.head_hash(), second->entry_hash);
  EXPECT_EQ(chain.resident_bytes(), first->resident_bytes() + second->resident_bytes());
  EXPECT_EQ(first->resident_bytes(), 96 + 7 + 64 + first->signed_payload.data.size() + 3309 + 64 +
                                         signer_pair().id().size() + 36);

  const std::string jsonl = chain.export_jsonl();
  ASSERT_EQ(lines_of(jsonl).size(), 2u);
  const auto reread = SignedAuditEntry::from_json(lines_of(jsonl)[0]);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(reread->to_json(), first->to_json());
  EXPECT_TRUE(chain.verify(signer_keys()).has_value());
  EXPECT_EQ(SignedAuditChain::verify_jsonl("\n" + jsonl + "  \n\n", signer_keys()).value_or(0), 2u);
}

TEST(SignedAuditChain, VerificationFindsEveryKindOfTampering) {
  const auto chain = chain_of(4);
  const std::vector<std::string> lines = lines_of(chain->export_jsonl());
  const auto edited = [&](std::size_t at, std::string line) {
    std::vector<std::string> copy = lines;
    copy[at] = std::move(line);
    return joined(copy);
  };
  const auto entry = [&](std::size_t at) { return *SignedAuditEntry::from_json(lines[at]); };
  SignedAuditEntry other_data = entry(2);
  other_data.signed_payload.data.back() = ' ';
  SignedAuditEntry shifted_nonce = entry(2);  // a character moved from data to nonce
  shifted_nonce.signed_payload.nonce.insert(0, 1, static_cast<char>(shifted_nonce.signed_payload.data.back()));
  shifted_nonce.signed_payload.data.pop_back();

  const struct {
    std::string name;
    std::string jsonl;
    std::string error;
  } kCases[] = {
      {"two lines swapped", joined({lines[0], lines[2], lines[1], lines[3]}),
       "audit chain broken at entry 1: expected index 1, got 2"},
      {"a line deleted", joined({lines[0], lines[2], lines[3]}), "audit chain broken at entry 1: expected index 1, got 2"},
      {"data edited", edited(2, other_data.to_json()),
       "audit chain broken at entry 2: signature verification failed: ML-DSA: signature error"},
      {"nonce shifted", edited(2, shifted_nonce.to_json()),
       "audit chain broken at entry 2: signature verification failed: signed payload nonce is not a lower-case "
       "hyphenated version 4 UUID"},
      {"entry hash edited", edited(3, with_member(lines[3], "entry_hash", "\"" + std::string(64, 'a') + "\"")),
       "audit chain broken at entry 3: entry hash mismatch"},
      {"previous hash edited", edited(1, with_member(lines[1], "previous_hash", "\"genesis\"")),
       "audit chain broken at entry 1: hash chain broken: expected '" + entry(0).entry_hash + "', got 'genesis'"},
      {"starts late", joined({lines[1], lines[2]}),
       "audit chain broken at entry 0: full-chain verification expects the chain to start at index 0, got 1"},
      {"a line that is no entry", edited(1, "{\"index\":1}"),
       "serialization error: parse failed at entry #1: missing field `previous_hash`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_error(c.jsonl), c.error);
  }
}

// Signatures are checked on several threads; whatever the count, the first
// failing entry in chain order is the one reported.
TEST(SignedAuditChain, ParallelChecksReportTheFirstFailureInOrder) {
  const auto chain = chain_of(12);
  std::vector<std::string> lines = lines_of(chain->export_jsonl());
  const auto forge = [&](std::size_t at) {
    SignedAuditEntry entry = *SignedAuditEntry::from_json(lines[at]);
    entry.signed_payload.ml_dsa_signature[100] ^= 1;
    lines[at] = entry.to_json();
  };
  forge(9);
  forge(3);
  for (const unsigned threads : {1u, 2u, 5u, 0u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(verify_error(joined(lines), {.hybrid = std::nullopt, .threads = threads}),
              "audit chain broken at entry 3: signature verification failed: ML-DSA: signature error");
  }
  lines[2] = with_member(lines[2], "entry_hash", "\"" + std::string(64, '0') + "\"");
  EXPECT_EQ(verify_error(joined(lines), {.hybrid = std::nullopt, .threads = 2}), "audit chain broken at entry 2: entry hash mismatch");
}

TEST(SignedAuditChain, ModesNeverMix) {
  const std::vector<std::string> hybrid = lines_of(chain_of(2, true)->export_jsonl());
  const std::vector<std::string> pq_only = lines_of(chain_of(2, false)->export_jsonl());
  EXPECT_EQ(verify_error(joined(pq_only)), "");
  EXPECT_EQ(verify_error(joined({hybrid[0], pq_only[1]})),
            "audit chain broken at entry 1: chain mode inconsistent: started as hybrid, entry is pq-only (possible "
            "splice)");

  // The caller's mode is checked before any signature: a forged export of
  // the other mode is refused for its mode.
  SignedAuditEntry forged = *SignedAuditEntry::from_json(hybrid[0]);
  forged.signed_payload.ml_dsa_signature[0] ^= 1;
  auto refused = SignedAuditChain::verify_jsonl(forged.to_json() + "\n", signer_keys(), {.hybrid = false});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, AuditVerifyError::Stage::kModeMismatch);
  EXPECT_EQ(refused.error().error.message, "audit chain mode mismatch: caller expected hybrid=false but chain is hybrid");

  SignedAuditChain pq_chain(signer_pair(), false);
  ASSERT_TRUE(pq_chain.append(entry_for("x")).has_value());
  EXPECT_FALSE(pq_chain.export_jsonl().contains("\"ed25519_signature\":["));
  EXPECT_TRUE(pq_chain.verify(signer_keys()).has_value());
}

TEST(SignedAuditChain, PruningKeepsTheChainAndSegmentsVerifyIt) {
  const auto chain = chain_of(25);
  const std::vector<std::string> all = lines_of(chain->export_jsonl());
  const std::string pruned_part = joined(std::vector<std::string>(all.begin(), all.begin() + 10));
  const std::string entry_9_hash = (*chain->entries_since(9))[0].entry_hash;
  const std::string head = chain->head_hash();

  EXPECT_EQ(chain->prune_before(10), 10u);
  EXPECT_EQ(chain->prune_before(4), 0u);
  EXPECT_EQ(chain->base_index(), 10u);
  EXPECT_EQ(chain->resident_entries(), 15u);
  EXPECT_EQ(chain->length(), 25u);
  EXPECT_EQ(chain->head_hash(), head);
  EXPECT_EQ(chain->anchor_hash(), entry_9_hash);
  const auto evicted = chain->entries_since(5);
  ASSERT_FALSE(evicted.has_value());
  EXPECT_EQ(evicted.error().to_string(),
            "audit chain broken at entry 5: entries_since(5) requested an evicted index; base_index is 10");
  EXPECT_TRUE(chain->entries_since(30)->empty());
  EXPECT_EQ(chain->verify(signer_keys()).error().to_string(),
            "audit chain broken at entry 0: full-chain verification expects the chain to start at index 0, got 10");

  const std::string tail = *chain->entries_since_jsonl(10);
  const std::string_view segments[] = {pruned_part, "", tail};
  EXPECT_EQ(SignedAuditChain::verify_jsonl_segments(segments, signer_keys()).value_or(0), 25u);
  const std::string late_tail = *chain->entries_since_jsonl(11);
  const std::string_view gap[] = {pruned_part, late_tail};
  EXPECT_EQ(SignedAuditChain::verify_jsonl_segments(gap, signer_keys()).error().error.to_string(),
            "audit chain broken at entry 10: segment boundary mismatch: expected next index 10, segment starts at 11");

  // Appending goes on from the same head.
  const auto next = chain->append(entry_for("p25"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->index, 25u);
  EXPECT_EQ(next->previous_hash, head);
  EXPECT_EQ(chain->prune_before(1000), 16u);
  EXPECT_EQ(chain->base_index(), 26u);
  EXPECT_EQ(chain->resident_bytes(), 0u);
  EXPECT_EQ(chain->anchor_hash(), next->entry_hash);
}

TEST(SignedAuditChain, VerificationReportsProgressOnTheCallingThread) {
  const auto chain = chain_of(150);
  const std::vector<std::string> all = lines_of(chain->export_jsonl());
  const std::string first = joined(std::vector<std::string>(all.begin(), all.begin() + 100));
  const std::string second = joined(std::vector<std::string>(all.begin() + 100, all.end()));
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    bool other_thread = false;
    const std::thread::id caller = std::this_thread::get_id();
    AuditVerifyOptions options{.threads = threads};
    options.progress = [&](std::uint64_t checked, std::uint64_t total) {
      other_thread |= std::this_thread::get_id() != caller;
      reports.emplace_back(checked, total);
    };
    const std::string_view segments[] = {first, "", second};
    EXPECT_EQ(SignedAuditChain::verify_jsonl_segments(segments, signer_keys(), options).value_or(0), 150u);
    EXPECT_FALSE(other_thread);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::ranges::is_sorted(reports));
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{150}, std::uint64_t{150}));
    EXPECT_TRUE(std::ranges::all_of(reports, [](const auto& r) { return r.second == 150; }));
    // The first segment's end is reported before the second one starts.
    EXPECT_NE(std::ranges::find(reports, std::make_pair(std::uint64_t{100}, std::uint64_t{150})), reports.end());

    reports.clear();
    EXPECT_EQ(SignedAuditChain::verify_jsonl(first, signer_keys(), options).value_or(0), 100u);
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{100}, std::uint64_t{100}));
  }
}

TEST(SignedAuditChain, SegmentsOfTheOtherModeFailAtTheirFirstEntry) {
  const std::string hybrid = chain_of(1, true)->export_jsonl();
  SignedAuditChain pq_chain(signer_pair(), false, {1, (*SignedAuditEntry::from_json(lines_of(hybrid)[0])).entry_hash});
  ASSERT_TRUE(pq_chain.append(entry_for("p1")).has_value());
  const std::string pq_tail = pq_chain.export_jsonl();
  const std::string_view segments[] = {hybrid, pq_tail};
  const auto verified = SignedAuditChain::verify_jsonl_segments(segments, signer_keys());
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().stage, AuditVerifyError::Stage::kVerification);
  EXPECT_EQ(verified.error().error.to_string(),
            "audit chain broken at entry 1: verifier/chain mode mismatch: chain is pq-only, verifier is hybrid");
  const std::string_view empty[] = {"", "\n"};
  EXPECT_EQ(SignedAuditChain::verify_jsonl_segments(empty, signer_keys()).value_or(9), 0u);
  EXPECT_EQ(SignedAuditChain::verify_jsonl_segments(empty, signer_keys(), {.hybrid = true}).value_or(9), 0u);
}

TEST(SignedAuditChain, ConcurrentAppendsGetConsecutiveIndices) {
  SignedAuditChain chain(signer_pair());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&chain, t] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(chain.append(entry_for("t" + std::to_string(t))).has_value());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(chain.length(), 20u);
  EXPECT_TRUE(chain.verify(signer_keys()).has_value());
}

std::vector<SignedAuditEntry> entries_of(const SignedAuditChain& chain) {
  return parse_jsonl(chain.export_jsonl()).value().entries;
}

// What anyone who can edit the file can do without the key: renumber the
// entries and recompute every link.
std::string relinked(std::vector<SignedAuditEntry> entries) {
  std::string previous(kChainAnchor);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].index = i;
    entries[i].previous_hash = previous;
    entries[i].entry_hash = entries[i].compute_hash();
    previous = entries[i].entry_hash;
  }
  return to_jsonl(entries);
}

// The attack of a file editor without the key: format 1 holds the place of
// an entry only by the hash chain, which the editor recomputes; format 2
// signs it.
TEST(SignedAuditChain, RelinkedEntriesFailInFormat2AndPassInFormat1) {
  using Edit = std::function<std::vector<SignedAuditEntry>(std::vector<SignedAuditEntry>)>;
  const struct {
    std::string name;
    Edit edit;
    std::string format2_error;  // format 1 verifies the relinked file
  } kCases[] = {
      {"an entry deleted",
       [](auto e) { e.erase(e.begin() + 2); return e; },
       "audit chain broken at entry 2: signature verification failed: ML-DSA: signature error"},
      {"two entries swapped",
       [](auto e) { std::swap(e[1], e[2]); return e; },
       "audit chain broken at entry 1: signature verification failed: ML-DSA: signature error"},
      {"an entry duplicated",
       [](auto e) { e.insert(e.begin() + 3, e[1]); return e; },
       "audit chain broken at entry 3: signature verification failed: ML-DSA: signature error"},
      {"every Ed25519 signature stripped",
       [](auto e) { for (auto& entry : e) entry.signed_payload.ed25519_signature.reset(); return e; },
       "audit chain broken at entry 0: signature verification failed: ML-DSA: signature error"},
      {"the first entries cut off",
       [](auto e) { e.erase(e.begin(), e.begin() + 2); return e; },
       "audit chain broken at entry 0: signature verification failed: ML-DSA: signature error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string original = relinked(c.edit(entries_of(*chain_of(5, true, EntryFormat::kOriginal))));
    EXPECT_EQ(verify_error(original), "");
    EXPECT_EQ(verify_error(relinked(c.edit(entries_of(*chain_of(5))))), c.format2_error);
  }
  EXPECT_EQ(verify_error(relinked(entries_of(*chain_of(3)))), "");  // relinking alone changes nothing
}

// The bytes a format-2 entry signs and hashes, field by field.
TEST(SignedAuditEntry, Format2SignsItsPlaceUnderTheAuditLabel) {
  SignedAuditEntry entry;
  entry.format = EntryFormat::kSignedLinks;
  entry.index = 0x0102;
  entry.previous_hash = "genesis";
  entry.signed_payload.key_id = "k";
  entry.signed_payload.nonce = "n";
  entry.signed_payload.signed_at = *UtcTime::from_unix(0);
  entry.signed_payload.data = {'{', '}'};
  const auto field = [](std::string_view text) {
    std::string out(1, static_cast<char>(text.size()));
    return out + std::string(7, '\0') + std::string(text);
  };
  const std::string expected = std::string("ambrel-audit-entry-v2") + '\0' + "\x02\x01" + std::string(6, '\0') +
                               field("genesis") + field("k") + field("n") + field("1970-01-01T00:00:00+00:00") +
                               field("{}");
  const Bytes hybrid = entry.link_bytes(true);
  EXPECT_EQ(std::string(hybrid.begin(), hybrid.end()), expected + '\x01');
  const Bytes pq_only = entry.link_bytes(false);
  EXPECT_EQ(std::string(pq_only.begin(), pq_only.end()), expected + '\x02');
  // The hash leaves the signatures out, so a slot's hash is known before
  // it is signed.
  const std::string hash = entry.compute_hash();
  entry.signed_payload.ml_dsa_signature = {1, 2, 3};
  EXPECT_EQ(entry.compute_hash(), hash);
  entry.signed_payload.ed25519_signature = Bytes{4};
  EXPECT_EQ(entry.link_bytes(entry.hybrid()), hybrid);
  EXPECT_NE(entry.compute_hash(), hash);  // the mode is in the bytes

  // Written with "format":2 first; read back as format 2; other formats refused.
  entry.entry_hash = entry.compute_hash();
  EXPECT_TRUE(entry.to_json().starts_with(R"({"format":2,"index":258,"previous_hash":"genesis",)"));
  EXPECT_EQ(SignedAuditEntry::from_json(entry.to_json())->format, EntryFormat::kSignedLinks);
  std::string other = entry.to_json();
  other.replace(10, 1, "3");
  EXPECT_EQ(SignedAuditEntry::from_json(other).error(), "field `format`: unsupported entry format 3");
  entry.format = EntryFormat::kOriginal;
  EXPECT_TRUE(entry.to_json().starts_with(R"({"index":258,)"));
  EXPECT_EQ(entry_format_of(0).error(), "entry_format must be 1 or 2, got 0");
}

// A log moves from format 1 to format 2 once (an old log resumed), never back.
TEST(SignedAuditChain, FormatsMoveFromOneToTwoOnceOnly) {
  const auto start_after = [](const std::string& jsonl) {
    const auto entries = parse_jsonl(jsonl).value().entries;
    return ChainStart{entries.size(), entries.back().entry_hash};
  };
  const std::string old_log = chain_of(2, true, EntryFormat::kOriginal)->export_jsonl();
  const std::string resumed = chain_of(2, true, EntryFormat::kSignedLinks, start_after(old_log))->export_jsonl();
  const std::string new_log = chain_of(2)->export_jsonl();
  const std::string downgraded = chain_of(2, true, EntryFormat::kOriginal, start_after(new_log))->export_jsonl();
  const struct {
    std::string name;
    std::vector<std::string> segments;
    bool require_signed_links;
    std::string error;
  } kCases[] = {
      {"1 then 2", {old_log + resumed}, false, ""},
      {"1 then 2, in two segments", {old_log, resumed}, false, ""},
      {"2 then 1", {new_log + downgraded}, false,
       "audit chain broken at entry 2: a format-1 entry after format-2 entries (a log moves to format 2 once and "
       "never back)"},
      {"2 then 1, in two segments", {new_log, downgraded}, false,
       "audit chain broken at entry 2: a format-1 entry after format-2 entries (a log moves to format 2 once and "
       "never back)"},
      {"1 with signed links required", {old_log + resumed}, true,
       "audit chain broken at entry 0: a format-1 entry, whose signatures do not cover its index or previous hash "
       "(signed links required)"},
      {"2 with signed links required", {new_log}, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> segments(c.segments.begin(), c.segments.end());
    const auto found =
        SignedAuditChain::verify_segments_report(segments, signer_keys(), {.require_signed_links = c.require_signed_links});
    EXPECT_EQ(found ? "" : found.error().error.to_string(), c.error);
  }
  const std::string_view mixed[] = {old_log, resumed};
  const auto found = SignedAuditChain::verify_segments_report(mixed, signer_keys()).value();
  EXPECT_EQ(found.entries, 4u);
  EXPECT_EQ(found.original_format_entries, 2u);
  EXPECT_EQ(found.head_hash, parse_jsonl(resumed).value().entries.back().entry_hash);
  ASSERT_TRUE(found.head_place.has_value());
  EXPECT_EQ(std::tie(found.head_place->position, found.head_place->segment, found.head_place->line),
            std::make_tuple(std::uint64_t{3}, std::size_t{1}, std::uint64_t{2}));

  // A reader of format 1 ignores the "format" member: it then fails the
  // entry at its signature, as this reader does when the member is removed.
  std::string unmarked = lines_of(new_log)[0];
  unmarked.erase(1, std::string_view(R"("format":2,)").size());
  EXPECT_EQ(verify_error(unmarked + "\n"),
            "audit chain broken at entry 0: signature verification failed: ML-DSA: signature error");

  // Once a format-2 entry follows, the old part is held too: relinking it
  // breaks the first format-2 entry's signed previous hash.
  auto old_entries = parse_jsonl(old_log).value().entries;
  std::swap(old_entries[0], old_entries[1]);
  const std::string old_relinked = relinked(old_entries);
  EXPECT_EQ(verify_error(old_relinked), "");
  EXPECT_TRUE(verify_error(old_relinked + resumed).starts_with("audit chain broken at entry 2: hash chain broken:"));
}

// Failures name the entry's real position and line, never the index it
// claims, and a signature failure under another key says both key ids.
TEST(SignedAuditChain, FailuresNameTheirPlace) {
  const std::vector<std::string> hybrid = lines_of(chain_of(3)->export_jsonl());
  SignedAuditEntry spliced = *SignedAuditEntry::from_json(lines_of(chain_of(1, false)->export_jsonl())[0]);
  spliced.index = 987654321;
  const std::string spliced_text = hybrid[0] + "\n\n" + spliced.to_json() + "\n";
  auto failed = SignedAuditChain::verify_jsonl(spliced_text, signer_keys());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error.to_string(),
            "audit chain broken at entry 1: chain mode inconsistent: started as hybrid, entry is pq-only (possible "
            "splice)");
  ASSERT_TRUE(failed.error().place.has_value());
  EXPECT_EQ(std::tie(failed.error().place->position, failed.error().place->segment, failed.error().place->line),
            std::make_tuple(std::uint64_t{1}, std::size_t{0}, std::uint64_t{3}));

  const std::string first = hybrid[0] + "\n", second = "\n" + hybrid[1] + "\n{}\n";
  const std::string_view segments[] = {first, second};
  failed = SignedAuditChain::verify_jsonl_segments(segments, signer_keys());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().stage, AuditVerifyError::Stage::kParse);
  EXPECT_EQ(std::tie(failed.error().place->position, failed.error().place->segment, failed.error().place->line),
            std::make_tuple(std::uint64_t{2}, std::size_t{1}, std::uint64_t{3}));

  const AmbrelKeyPair other = AmbrelKeyPair::generate();
  failed = SignedAuditChain::verify_jsonl(joined(hybrid), other.public_keys());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error.to_string(),
            "audit chain broken at entry 0: signature verification failed: ML-DSA: signature error (the entry names "
            "key '" + signer_pair().id() + "', the bundle is key '" + other.id() + "')");
}

// Appends whose signing fails give their slot back; appends that took later
// slots meanwhile sign again in their new places. Nothing is lost, nothing
// links to an entry that was never published.
TEST(SignedAuditChain, FailedSigningsLeaveNoHoleUnderConcurrentAppends) {
  SignedAuditChain chain(signer_pair());
  std::atomic<int> signings{0};
  testing::SignedAuditChainPeer::fail_signing(chain, [&](std::uint64_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(signings % 3 * 200));  // mixes up the finishing order
    return ++signings % 4 == 0;
  });
  std::atomic<std::uint64_t> succeeded{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        const auto appended = chain.append(entry_for("p"));
        if (appended) {
          ++succeeded;
        } else {
          EXPECT_EQ(appended.error().to_string(), "signing failed: failure injected by a test");
          ++failed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(failed.load(), 0u);
  EXPECT_EQ(succeeded + failed, 48u);
  EXPECT_EQ(chain.length(), succeeded.load());
  EXPECT_TRUE(chain.verify(signer_keys()).has_value());
  EXPECT_EQ(SignedAuditChain::verify_jsonl(chain.export_jsonl(), signer_keys()).value_or(0), succeeded.load());

  // After a failure the next append takes the slot given back.
  SignedAuditChain single(signer_pair());
  ASSERT_TRUE(single.append(entry_for("a")).has_value());
  testing::SignedAuditChainPeer::fail_signing(single, [](std::uint64_t) { return true; });
  EXPECT_FALSE(single.append(entry_for("b")).has_value());
  testing::SignedAuditChainPeer::fail_signing(single, nullptr);
  EXPECT_EQ(single.append(entry_for("c"))->index, 1u);
  EXPECT_TRUE(single.verify(signer_keys()).has_value());
}

TEST(SignedAuditChain, AGateAuditsEveryDecisionThroughItsHook) {
  auto chain = std::make_shared<SignedAuditChain>(signer_pair());
  auto policies = policy_set_from_toml(R"([[policies]]
name = "agents"
effect = "permit"
conditions = [{ identity_kind = "agent" }]
)");
  ASSERT_TRUE(policies.has_value());
  GateOptions options;
  options.enable_drift = false;
  options.audit_hook = make_audit_hook(chain);
  const auto gate = assemble(*policies, options).gate;
  ActionContext agent;
  agent.principal_id = "agent-1";
  agent.principal_kind = PrincipalKind::kAgent;
  agent.action_name = "files.read";
  ActionContext user = agent;
  user.principal_kind = PrincipalKind::kUser;
  (void)gate->evaluate(agent);
  (void)gate->evaluate(user);
  const auto entries = chain->entries_since(0);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  const auto data = [&](std::size_t i) {
    const Bytes& bytes = (*entries)[i].signed_payload.data;
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_TRUE(data(0).contains(R"("principal_id":"agent-1","action_name":"files.read")")) << data(0);
  EXPECT_TRUE(data(0).contains(R"("verdict":"permit")")) << data(0);
  EXPECT_TRUE(data(1).contains(R"("verdict":"refuse")")) << data(1);
  EXPECT_EQ(SignedAuditChain::verify_jsonl(chain->export_jsonl(), signer_keys()).value_or(0), 2u);
}

// Every evaluation of a gate appends to the one chain from its own thread:
// concurrent appends, each signed with the chain's one set of keys, give a
// chain that verifies, with consecutive indices.
TEST(SignedAuditChain, ConcurrentAppendsSignWithOneKeySet) {
  SignedAuditChain chain(signer_pair());
  constexpr int kThreads = 6;
  constexpr int kPerThread = 4;
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&chain, t] {
        for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(chain.append(entry_for("agent-" + std::to_string(t))));
      });
    }
  }
  EXPECT_EQ(chain.length(), std::uint64_t{kThreads * kPerThread});
  EXPECT_TRUE(chain.verify(signer_keys()).has_value());
}

}  // namespace
}  // namespace ambrel::pq
