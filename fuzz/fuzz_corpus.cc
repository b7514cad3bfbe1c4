// Writes the seed corpora of the fuzz targets: a few valid inputs each, under
// the targets' fixed keys, plus small edge cases.
//
//   fuzz_corpus <dir>   →  <dir>/{envelope,payload,blob,manifest,json,audit}/<name>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_fixtures.h"

namespace {

using namespace ambrel;
using namespace ambrel::fuzz;

void write(const std::string& dir, const std::string& name, std::string_view content) {
  ::mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fixture_failure("write " + dir + "/" + name);
}

void write(const std::string& dir, const std::string& name, const Bytes& content) {
  write(dir, name, text_of(content.data(), content.size()));
}

template <typename R>
auto value_of(R result, const char* what) {
  if (!result) fixture_failure(what);
  return std::move(result).value();
}

void envelopes(const std::string& dir) {
  const auto hybrid = value_of(hybrid_signer().sign(fixed_token()), "hybrid sign");
  const auto pq_only = value_of(pq_only_signer().sign(fixed_token()), "pq-only sign");
  write(dir, "hybrid", hybrid);
  write(dir, "pq-only", pq_only);
  auto envelope = value_of(pq::SignedTokenEnvelope::from_json(text_of(hybrid.data(), hybrid.size())), "parse");
  envelope.ed25519_signature.reset();
  envelope.algorithm = std::string(pq::kAlgorithmHybrid);
  write(dir, "hybrid-without-ed25519", envelope.to_json());
  write(dir, "short", R"({"algorithm":"ml-dsa-65","key_id":"k","ml_dsa_signature":[0,255],"ed25519_signature":null})");
}

void payloads(const std::string& dir) {
  const pq::SecureChannel sender(remote_pair(), local_pair().public_keys());
  pq::SecureChannel receiver(local_pair(), remote_pair().public_keys());
  const Bytes data{'o', 'r', 'd', 'e', 'r', ' ', '4', '2'};
  const Bytes signed_sealed = value_of(sender.send_signed(data, kContext, "corr-1"), "send_signed");
  write(dir, "sealed-signed", signed_sealed);
  write(dir, "sealed-data", value_of(sender.send_data(data), "send_data"));
  // The plaintext of a signed payload, which the target seals itself.
  write(dir, "signed-bytes", value_of(receiver.receive_data(signed_sealed), "receive_data").bytes());
  const Bytes other = value_of(sender.send_signed({}, "other-context", ""), "send_signed");
  write(dir, "signed-bytes-other-context", value_of(receiver.receive_data(other), "receive_data").bytes());
}

void blobs(const std::string& dir) {
  write(dir, "secret-pair", local_pair().to_secret_bytes().bytes());
  write(dir, "bundle", local_pair().public_keys().to_bytes());
  pq::PublicKeyBundle expiring = manifest_bundles().back();
  write(dir, "bundle-with-expiry", expiring.to_bytes());
  write(dir, "header-only", std::string_view("AMPB\x01", 5));
}

void manifests(const std::string& dir) {
  const auto& bundles = manifest_bundles();
  write(dir, "unsigned-1", pq::build_unsigned_manifest({bundles.front()}));
  write(dir, "unsigned-3", pq::build_unsigned_manifest(bundles));
  write(dir, "unsigned-empty", "[]");
  write(dir, "signed-1", signed_manifest(1));
  write(dir, "signed-3", signed_manifest(3));
}

AuditEntry audit_entry(std::string principal, std::string verdict) {
  AuditEntry entry;
  entry.id = *Uuid::parse("6f1c9b0e-2a4d-4c3b-9e8f-0a1b2c3d4e5f");
  entry.evaluation_id = entry.id;
  entry.session_id = entry.id;
  entry.timestamp = *UtcTime::from_unix(1767225600);
  entry.principal_id = std::move(principal);
  entry.action_name = "files.read";
  entry.verdict = std::move(verdict);
  entry.verdict_detail = "seed";
  return entry;
}

// Audit JSONL: whole chains of both modes and both formats, one cut into
// segments at a 0x1E byte, and a format-1 log continued in format 2.
void audit_logs(const std::string& dir) {
  for (const auto format : {pq::EntryFormat::kSignedLinks, pq::EntryFormat::kOriginal}) {
    const std::string suffix = format == pq::EntryFormat::kOriginal ? "-format-1" : "";
    for (const bool hybrid : {true, false}) {
      pq::SignedAuditChain chain(local_pair(), hybrid, {}, format);
      for (int i = 0; i < 3; ++i) value_of(chain.append(audit_entry("p" + std::to_string(i), "permit")), "append");
      const std::string jsonl = chain.export_jsonl();
      write(dir, (hybrid ? "hybrid-3" : "pq-only-3") + suffix, jsonl);
      if (hybrid) {
        const std::size_t cut = jsonl.find('\n') + 1;
        write(dir, "hybrid-segments" + suffix, jsonl.substr(0, cut) + "\x1e" + jsonl.substr(cut));
      }
    }
  }
  pq::SignedAuditChain old_log(local_pair(), true, {}, pq::EntryFormat::kOriginal);
  const auto last = value_of(old_log.append(audit_entry("p0", "permit")), "append");
  pq::SignedAuditChain resumed(local_pair(), true, {1, last.entry_hash});
  value_of(resumed.append(audit_entry("p1", "refuse")), "append");
  write(dir, "format-1-then-2", old_log.export_jsonl() + resumed.export_jsonl());
  write(dir, "blank-lines", "\n \r\n\t\n");
}

// The JSON reader on its own: the records above with their byte arrays,
// and a few texts around the edges of an array.
void json_texts(const std::string& dir) {
  envelopes(dir);
  payloads(dir);
  manifests(dir);
  write(dir, "spaced", "{\"a\": [ 1 ,\n 22 , 255 ],\n \"b\": [[0], []]}");
  write(dir, "near-misses", "[[256], [01], [1.0], [-1], [1,], \"[1,2]\"]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_corpus <dir>\n");
    return 2;
  }
  const std::string root = argv[1];
  ::mkdir(root.c_str(), 0755);
  envelopes(root + "/envelope");
  payloads(root + "/payload");
  blobs(root + "/blob");
  manifests(root + "/manifest");
  json_texts(root + "/json");
  audit_logs(root + "/audit");
  return 0;
}
