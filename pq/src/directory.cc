#include "ambrel/pq/directory.h"

#include <mutex>

#include "file_io.h"
#include "keys_internal.h"
#include "primitives.h"
#include "record_reader.h"
#include "signed_payload_internal.h"

namespace ambrel::pq {
namespace {

using EntryMap = std::unordered_map<std::string, DirectoryEntry>;

// A directory file is read whole; above this it is refused unread rather
// than exhausting memory. A bundle takes about 13 KB of text, so this
// leaves room for ~80,000 keys.
constexpr std::size_t kMaxDirectoryFileSize = std::size_t{1} << 30;

Result<std::vector<PublicKeyBundle>, std::string> parse_bundle_array(std::string_view text) {
  RecordReader reader(text);
  std::vector<PublicKeyBundle> bundles;
  AMBREL_RETURN_IF_ERROR(reader.read_array("a sequence", [&]() -> Result<void, std::string> {
    AMBREL_ASSIGN_OR_RETURN(PublicKeyBundle bundle, read_bundle(reader));
    bundles.push_back(std::move(bundle));
    return {};
  }));
  AMBREL_RETURN_IF_ERROR(reader.finish());
  return bundles;
}

struct Manifest {
  std::string bundles_json;
  Bytes signature;
};

constexpr std::string_view kManifestFields[] = {"bundles_json", "signature"};

Result<Manifest, std::string> parse_manifest(std::string_view text) {
  RecordReader reader(text);
  Manifest manifest;
  AMBREL_ASSIGN_OR_RETURN(const std::uint32_t seen,
                          reader.read_object("SignedDirectoryManifest", kManifestFields,
                                             [&](std::size_t field) -> Result<void, std::string> {
                                               if (field == 0) return into(manifest.bundles_json, reader.read_string());
                                               return into(manifest.signature, reader.read_bytes());
                                             }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, 0b11, kManifestFields));
  AMBREL_RETURN_IF_ERROR(reader.finish());
  return manifest;
}

DirectoryError corrupt(std::string message) {
  return {DirectoryError::Kind::kCorrupt, std::move(message)};
}

// Reads, parses and (with a root key) verifies the file; touches no shared
// state, so it runs without the lock.
Result<EntryMap, DirectoryError> load(const std::string& path, const std::optional<Bytes>& root) {
  auto text = read_whole_file(path, kMaxDirectoryFileSize);
  if (!text) {
    return Err(DirectoryError{DirectoryError::Kind::kBackendUnavailable, "read " + path + ": " + text.error()});
  }

  std::vector<PublicKeyBundle> bundles;
  if (!root) {
    auto parsed = parse_bundle_array(*text);
    if (!parsed) return Err(corrupt("bundles: " + parsed.error()));
    bundles = std::move(*parsed);
  } else {
    auto manifest = parse_manifest(*text);
    if (!manifest) return Err(corrupt("manifest: " + manifest.error()));
    const std::string& inner = manifest->bundles_json;
    const auto message = std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size());
    // A root key that cannot be used is a configuration fault, reported as
    // such rather than as a bad signature.
    auto verified = verify_signatures({*root, nullptr, false}, message, manifest->signature, std::nullopt,
                                      kTokenTexts);
    if (!verified) {
      const PqError& error = verified.error().error;
      if (error.kind == PqError::Kind::kKeyGeneration) return Err(corrupt("root VK: " + error.to_string()));
      return Err(DirectoryError{DirectoryError::Kind::kRootSignatureInvalid, {}});
    }
    auto parsed = parse_bundle_array(inner);
    if (!parsed) return Err(corrupt("bundles_json: " + parsed.error()));
    bundles = std::move(*parsed);
  }

  EntryMap map;
  map.reserve(bundles.size());
  for (PublicKeyBundle& bundle : bundles) {
    std::string id = bundle.id;
    map.insert_or_assign(std::move(id), DirectoryEntry(std::move(bundle)));
  }
  return map;
}

Result<const DirectoryEntry*, DirectoryError> find(const EntryMap& map, std::string_view key_id) {
  const auto it = map.find(std::string(key_id));
  if (it == map.end()) return Err(DirectoryError{DirectoryError::Kind::kNotFound, std::string(key_id)});
  return &it->second;
}

Result<PublicKeyBundle, DirectoryError> find_bundle(const EntryMap& map, std::string_view key_id) {
  AMBREL_ASSIGN_OR_RETURN(const DirectoryEntry* entry, find(map, key_id));
  return entry->bundle;
}

Result<ResolvedKey, DirectoryError> find_keys(const EntryMap& map, std::string_view key_id) {
  AMBREL_ASSIGN_OR_RETURN(const DirectoryEntry* entry, find(map, key_id));
  return ResolvedKey{entry->bundle.expires_at, entry->keys};
}

// "2025-05-01 10:00:00 UTC", with the same fraction digits as RFC 3339.
std::string display_utc(const UtcTime& time) {
  std::string text = time.to_rfc3339();
  text[10] = ' ';  // four-digit years: the "T" always sits here
  text.pop_back();  // "Z"
  text += " UTC";
  return text;
}

DirectoryVerifyError verify_error(DirectoryVerifyError::Kind kind, std::string message) {
  return {kind, std::move(message), std::nullopt, std::nullopt};
}

}  // namespace

// ------------------------------------------------------------------ errors

std::string DirectoryError::to_string() const {
  switch (kind) {
    case Kind::kNotFound: return "public key not found for id '" + message + "'";
    case Kind::kBackendUnavailable: return "public key directory unavailable: " + message;
    case Kind::kRootSignatureInvalid: return "public key directory: root signature invalid";
    case Kind::kCorrupt: return "public key directory corrupt: " + message;
  }
  return {};
}

std::string DirectoryVerifyError::to_string() const {
  switch (kind) {
    case Kind::kEnvelopeParse: return "token envelope parse: " + message;
    case Kind::kAlgorithmMismatch: return "algorithm mismatch: " + message;
    case Kind::kDirectory: return directory ? directory->to_string() : message;
    case Kind::kSignatureInvalid: return "signature verification failed: " + message;
    case Kind::kExpired:
      return "keypair expired: bundle '" + message + "' expired at " +
             (expired_at ? display_utc(*expired_at) : std::string());
  }
  return {};
}

// ----------------------------------------------------------------- entries

DirectoryEntry::DirectoryEntry(PublicKeyBundle b)
    : bundle(std::move(b)), keys(std::make_shared<const VerifyingKeys>(verifying_keys(bundle, true))) {}

Result<ResolvedKey, DirectoryError> PublicKeyDirectory::resolve(std::string_view key_id) const {
  AMBREL_ASSIGN_OR_RETURN(const PublicKeyBundle bundle, fetch(key_id));
  return ResolvedKey{bundle.expires_at, std::make_shared<const VerifyingKeys>(verifying_keys(bundle, true))};
}

// --------------------------------------------------------------- in memory

InMemoryPublicKeyDirectory::InMemoryPublicKeyDirectory(const std::vector<PublicKeyBundle>& bundles) {
  for (const PublicKeyBundle& bundle : bundles) entries_.insert_or_assign(bundle.id, DirectoryEntry(bundle));
}

Result<PublicKeyBundle, DirectoryError> InMemoryPublicKeyDirectory::fetch(std::string_view key_id) const {
  std::shared_lock lock(mu_);
  return find_bundle(entries_, key_id);
}

Result<ResolvedKey, DirectoryError> InMemoryPublicKeyDirectory::resolve(std::string_view key_id) const {
  std::shared_lock lock(mu_);
  return find_keys(entries_, key_id);
}

std::size_t InMemoryPublicKeyDirectory::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void InMemoryPublicKeyDirectory::insert(PublicKeyBundle bundle) {
  std::string id = bundle.id;
  DirectoryEntry entry(std::move(bundle));  // parsed before the lock is taken
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

bool InMemoryPublicKeyDirectory::remove(std::string_view key_id) {
  std::unique_lock lock(mu_);
  return entries_.erase(std::string(key_id)) > 0;
}

// -------------------------------------------------------------------- file

Result<std::shared_ptr<FilePublicKeyDirectory>, DirectoryError> FilePublicKeyDirectory::open(
    std::string path, std::optional<Bytes> root_ml_dsa_verifying_key) {
  std::shared_ptr<FilePublicKeyDirectory> directory(
      new FilePublicKeyDirectory(std::move(path), std::move(root_ml_dsa_verifying_key)));
  AMBREL_RETURN_IF_ERROR(directory->reload());
  return directory;
}

Result<PublicKeyBundle, DirectoryError> FilePublicKeyDirectory::fetch(std::string_view key_id) const {
  std::shared_lock lock(mu_);
  return find_bundle(entries_, key_id);
}

Result<ResolvedKey, DirectoryError> FilePublicKeyDirectory::resolve(std::string_view key_id) const {
  std::shared_lock lock(mu_);
  return find_keys(entries_, key_id);
}

std::size_t FilePublicKeyDirectory::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

Result<void, DirectoryError> FilePublicKeyDirectory::reload() {
  AMBREL_ASSIGN_OR_RETURN(EntryMap loaded, load(path_, root_));
  {
    std::unique_lock lock(mu_);
    entries_.swap(loaded);
  }
  return {};  // the old map is freed here, outside the lock
}

// --------------------------------------------------------------- manifests

std::string build_unsigned_manifest(const std::vector<PublicKeyBundle>& bundles) {
  std::string out = "[";
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    if (i > 0) out += ',';
    out += bundles[i].to_json();
  }
  out += ']';
  return out;
}

Result<std::string, PqError> build_signed_manifest(const std::vector<PublicKeyBundle>& bundles,
                                                   const SecretBytes& ml_dsa_seed) {
  const std::string inner = build_unsigned_manifest(bundles);
  const SigningKeys root_keys(ml_dsa_seed, nullptr);
  AMBREL_ASSIGN_OR_RETURN(
      const Signatures signatures,
      sign_message({root_keys, "", false}, std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size())));
  const Bytes& signature = signatures.ml_dsa;
  std::string out;
  out.reserve(inner.size() + inner.size() / 4 + 4 * signature.size() + 40);
  out += "{\"bundles_json\":";
  json::write_string(out, inner);
  out += ",\"signature\":";
  append_byte_array(out, signature);
  out += '}';
  return out;
}

// ---------------------------------------------------------------- verifier

Result<void, DirectoryVerifyError> DirectoryTokenVerifier::verify(const PermitToken& token,
                                                                  std::span<const std::uint8_t> signature,
                                                                  bool enforce_expiry, UtcTime now) const {
  using Kind = DirectoryVerifyError::Kind;
  auto envelope = SignedTokenEnvelope::from_json(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  if (!envelope) return Err(verify_error(Kind::kEnvelopeParse, envelope.error()));

  // The algorithm is checked before any lookup, so a wrong-mode envelope
  // fails the same way whether or not its key is known.
  if (auto allowed = check_algorithm(hybrid_, envelope->algorithm); !allowed) {
    return Err(verify_error(Kind::kAlgorithmMismatch, std::move(allowed).error()));
  }

  auto resolved = directory_->resolve(envelope->key_id);
  if (!resolved) return Err(DirectoryVerifyError{Kind::kDirectory, {}, std::move(resolved).error(), std::nullopt});

  if (enforce_expiry && resolved->expires_at && *resolved->expires_at < now) {
    return Err(DirectoryVerifyError{Kind::kExpired, envelope->key_id, std::nullopt, resolved->expires_at});
  }

  const std::vector<std::uint8_t> message = token.canonical_bytes();
  const VerifyingKeys& hybrid_keys = *resolved->keys;
  auto verified = verify_signatures(hybrid_ ? hybrid_keys : hybrid_keys.in_mode(false), message,
                                    envelope->ml_dsa_signature, envelope->ed25519_signature, kTokenTexts);
  if (!verified) {
    const SignatureFailure& failure = verified.error();
    switch (failure.stage) {
      case SignatureFailure::Stage::kMlDsa:
        return Err(verify_error(Kind::kSignatureInvalid, "ML-DSA-65: " + failure.error.to_string()));
      case SignatureFailure::Stage::kEd25519Missing:
        return Err(verify_error(Kind::kSignatureInvalid, failure.error.message));
      case SignatureFailure::Stage::kEd25519:
        return Err(verify_error(Kind::kSignatureInvalid, "Ed25519: " + failure.error.to_string()));
    }
  }
  return {};
}

}  // namespace ambrel::pq
