#include "ambrel/pq/error.h"

namespace ambrel::pq {

std::string PqError::to_string() const {
  switch (kind) {
    case Kind::kKeyGeneration: return "key generation failed: " + message;
    case Kind::kSigning: return "signing failed: " + message;
    case Kind::kVerification: return "signature verification failed: " + message;
    case Kind::kEncryption: return "encryption failed: " + message;
    case Kind::kDecryption: return "decryption failed: " + message;
    case Kind::kAuditChainBroken: return "audit chain broken at entry " + std::to_string(index) + ": " + message;
    case Kind::kSerialization: return "serialization error: " + message;
    case Kind::kReplayDetected: return "replay detected: nonce " + message + " already seen";
  }
  return message;
}

}  // namespace ambrel::pq
