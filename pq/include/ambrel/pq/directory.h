// Public-key directories resolve the key id of a SignedTokenEnvelope to a
// PublicKeyBundle: in memory, from an unsigned JSON file, or from a
// root-signed SignedDirectoryManifest whose ML-DSA-65 signature must verify
// against a pinned root key before any bundle is used. DirectoryTokenVerifier
// checks envelopes against a directory, with an optional expiry check.
//
// Each bundle's verifying keys are parsed once, when the bundle enters the
// directory, and kept beside it for the verifiers.
//
// Thread safety: each directory's map sits behind a reader-writer lock;
// reload reads and verifies the file without it and swaps in one step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ambrel/core/verdict.h"
#include "ambrel/pq/keys.h"
#include "ambrel/pq/token.h"

namespace ambrel::pq {

struct DirectoryError {
  enum class Kind { kNotFound, kBackendUnavailable, kRootSignatureInvalid, kCorrupt };
  Kind kind;
  std::string message;  // NotFound: the key id

  // "public key not found for id '...'", "public key directory unavailable:
  // ...", "public key directory: root signature invalid", "public key
  // directory corrupt: ...".
  std::string to_string() const;
};

class VerifyingKeys;

// What a verifier needs of a bundle: its expiry and its verifying keys.
struct ResolvedKey {
  std::optional<UtcTime> expires_at;
  std::shared_ptr<const VerifyingKeys> keys;  // in hybrid mode; never null
};

// A bundle with its verifying keys parsed, as directories keep it.
struct DirectoryEntry {
  explicit DirectoryEntry(PublicKeyBundle bundle);
  PublicKeyBundle bundle;
  std::shared_ptr<const VerifyingKeys> keys;  // in hybrid mode; never null
};

// Every directory, whatever holds its bundles: one handle type serves them
// all.
class PublicKeyDirectory {
 public:
  // In memory (changed in place, through InMemoryPublicKeyDirectory) or
  // loaded from a file (changed by reloading it).
  enum class Kind : std::uint8_t { kInMemory, kFile };

  virtual ~PublicKeyDirectory() = default;
  PublicKeyDirectory() = default;
  PublicKeyDirectory(const PublicKeyDirectory&) = delete;
  PublicKeyDirectory& operator=(const PublicKeyDirectory&) = delete;

  virtual Kind kind() const = 0;
  [[nodiscard]] virtual Result<PublicKeyBundle, DirectoryError> fetch(std::string_view key_id) const = 0;
  // The bundle's expiry and parsed keys. By default the keys of a fetched
  // bundle, parsed on each call; the directories below keep them parsed.
  [[nodiscard]] virtual Result<ResolvedKey, DirectoryError> resolve(std::string_view key_id) const;
  virtual std::size_t size() const = 0;
  // Re-reads the bundles from where they came from; on failure the
  // previous bundles stay in force. In memory there is nothing to re-read.
  [[nodiscard]] virtual Result<void, DirectoryError> reload() = 0;
};

class InMemoryPublicKeyDirectory final : public PublicKeyDirectory {
 public:
  explicit InMemoryPublicKeyDirectory(const std::vector<PublicKeyBundle>& bundles = {});

  Kind kind() const override { return Kind::kInMemory; }
  [[nodiscard]] Result<PublicKeyBundle, DirectoryError> fetch(std::string_view key_id) const override;
  [[nodiscard]] Result<ResolvedKey, DirectoryError> resolve(std::string_view key_id) const override;
  std::size_t size() const override;
  // Does nothing.
  [[nodiscard]] Result<void, DirectoryError> reload() override { return {}; }
  // Replaces a bundle with the same id.
  void insert(PublicKeyBundle bundle);
  // True when a bundle was removed.
  bool remove(std::string_view key_id);

 private:
  mutable std::shared_mutex mu_;
  // Protected by mu_.
  std::unordered_map<std::string, DirectoryEntry> entries_;
};

class FilePublicKeyDirectory final : public PublicKeyDirectory {
 public:
  // Loads the file now; a failed load fails the construction. A root key
  // makes it a signed manifest file.
  [[nodiscard]] static Result<std::shared_ptr<FilePublicKeyDirectory>, DirectoryError> open(
      std::string path, std::optional<Bytes> root_ml_dsa_verifying_key = std::nullopt);

  Kind kind() const override { return Kind::kFile; }
  [[nodiscard]] Result<PublicKeyBundle, DirectoryError> fetch(std::string_view key_id) const override;
  [[nodiscard]] Result<ResolvedKey, DirectoryError> resolve(std::string_view key_id) const override;
  std::size_t size() const override;
  // Re-reads (and re-verifies) the file.
  [[nodiscard]] Result<void, DirectoryError> reload() override;

 private:
  FilePublicKeyDirectory(std::string path, std::optional<Bytes> root)
      : path_(std::move(path)), root_(std::move(root)) {}

  const std::string path_;
  const std::optional<Bytes> root_;
  mutable std::shared_mutex mu_;
  // Protected by mu_.
  std::unordered_map<std::string, DirectoryEntry> entries_;
};

// The compact JSON array of the bundles, in order.
std::string build_unsigned_manifest(const std::vector<PublicKeyBundle>& bundles);
// {"bundles_json":"<array text>","signature":[...]} signed with the root's
// 32-byte ML-DSA-65 seed.
[[nodiscard]] Result<std::string, PqError> build_signed_manifest(const std::vector<PublicKeyBundle>& bundles,
                                                                 const SecretBytes& ml_dsa_seed);

struct DirectoryVerifyError {
  enum class Kind { kEnvelopeParse, kAlgorithmMismatch, kDirectory, kSignatureInvalid, kExpired };
  Kind kind;
  std::string message;               // EnvelopeParse, AlgorithmMismatch, SignatureInvalid; Expired: key id
  std::optional<DirectoryError> directory;
  std::optional<UtcTime> expired_at;  // Expired

  // "token envelope parse: ...", "algorithm mismatch: ...", the directory
  // error's text, "signature verification failed: ...", "keypair expired:
  // bundle '...' expired at 2025-05-01 10:00:00 UTC".
  std::string to_string() const;
};

class DirectoryTokenVerifier {
 public:
  DirectoryTokenVerifier(std::shared_ptr<const PublicKeyDirectory> directory, bool hybrid = true)
      : directory_(std::move(directory)), hybrid_(hybrid) {}

  [[nodiscard]] Result<void, DirectoryVerifyError> verify(const PermitToken& token,
                                                          std::span<const std::uint8_t> signature,
                                                          bool enforce_expiry = true,
                                                          UtcTime now = UtcTime::now()) const;

 private:
  std::shared_ptr<const PublicKeyDirectory> directory_;
  bool hybrid_;
};

}  // namespace ambrel::pq
