// PqError: the error of every cryptographic component (keys, tokens, the
// directory's key checks, the channel, the audit chain). A kind plus a
// message; its display text is the kind's fixed prefix followed by the
// message.
#pragma once

#include <cstdint>
#include <string>

namespace ambrel::pq {

struct PqError {
  enum class Kind {
    kKeyGeneration,
    kSigning,
    kVerification,
    kEncryption,
    kDecryption,
    kAuditChainBroken,
    kSerialization,
    kReplayDetected,
  };

  Kind kind;
  std::string message;      // every kind but AuditChainBroken's index
  std::uint64_t index = 0;  // AuditChainBroken

  static PqError key_generation(std::string m) { return {Kind::kKeyGeneration, std::move(m), 0}; }
  static PqError signing(std::string m) { return {Kind::kSigning, std::move(m), 0}; }
  static PqError verification(std::string m) { return {Kind::kVerification, std::move(m), 0}; }
  static PqError encryption(std::string m) { return {Kind::kEncryption, std::move(m), 0}; }
  static PqError decryption(std::string m) { return {Kind::kDecryption, std::move(m), 0}; }
  static PqError serialization(std::string m) { return {Kind::kSerialization, std::move(m), 0}; }
  static PqError replay(std::string nonce) { return {Kind::kReplayDetected, std::move(nonce), 0}; }
  static PqError audit_chain_broken(std::uint64_t index, std::string reason) {
    return {Kind::kAuditChainBroken, std::move(reason), index};
  }

  // "key generation failed: ...", "signing failed: ...", "signature
  // verification failed: ...", "encryption failed: ...", "decryption failed:
  // ...", "audit chain broken at entry N: ...", "serialization error: ...",
  // "replay detected: nonce X already seen".
  std::string to_string() const;
};

}  // namespace ambrel::pq
