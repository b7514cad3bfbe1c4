#include "ambrel/pq/keys.h"

#include "ambrel/core/json_record.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ambrel/core/uuid.h"
#include "primitives.h"

namespace ambrel::pq {
namespace {

constexpr std::size_t kHeaderSize = 5;
constexpr std::uint8_t kFormatVersion = 1;
constexpr char kSecretMagic[] = "AMSK";
constexpr char kBundleMagic[] = "AMPB";
constexpr std::string_view kIdPrefix = "ambrel-key-";
constexpr std::size_t kUuidRandomBytes = 16;

// Stops the compiler from dropping stores to memory that is freed next.
void keep_stores(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Wipes a std::string scratch buffer, spare capacity included.
void wipe_string(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// ----------------------------------------------------------- JSON writing

// Decimal texts of 0..255, so a byte array is written by plain appends.
// The decimal text of each byte followed by a comma, padded to four
// characters so that it is always copied whole; `size` counts the digits.
struct ByteText {
  char text[4];
  std::uint8_t size;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (int v = 0; v < 256; ++v) {
    ByteText& t = table[static_cast<std::size_t>(v)];
    std::uint8_t n = 0;
    if (v >= 100) t.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.text[n++] = static_cast<char>('0' + v / 10 % 10);
    t.text[n++] = static_cast<char>('0' + v % 10);
    t.text[n] = ',';
    t.size = n;
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

// Longest text append_byte_array can produce for n bytes ("255," each).
constexpr std::size_t byte_array_bound(std::size_t n) { return 2 + 4 * n; }

void append_member_name(std::string& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out += "\":";
}

void append_bytes_member(std::string& out, std::string_view name, std::span<const std::uint8_t> bytes) {
  append_member_name(out, name, false);
  append_byte_array(out, bytes);
}

void append_time(std::string& out, const UtcTime& time) {
  out.push_back('"');
  out += time.to_rfc3339();
  out.push_back('"');
}

void append_optional_time(std::string& out, const std::optional<UtcTime>& time) {
  if (time) {
    append_time(out, *time);
  } else {
    out += "null";
  }
}

// Upper bound of the record text besides its byte arrays: member names,
// punctuation, two time stamps and the id with every byte escaped.
std::size_t fixed_text_bound(const std::string& id) { return 512 + 6 * id.size(); }

// ----------------------------------------------------------- JSON reading

Result<SecretBytes, std::string> secret_from_json(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(Bytes bytes, bytes_from_json(value));
  return SecretBytes(std::move(bytes));
}

// Overwrites a parsed byte array in place, so secret seeds do not linger in
// the freed JSON tree.
void wipe_json_array(json::Value* value) {
  if (value == nullptr) return;
  if (value->kind() == json::Value::Kind::kBytes) {
    OPENSSL_cleanse(value->as_bytes().data(), value->as_bytes().size());
    return;
  }
  if (value->kind() != json::Value::Kind::kArray) return;
  static const json::Value kZero(std::uint64_t{0});
  json::Array& items = value->as_array();
  for (json::Value& item : items) item = kZero;
  keep_stores(items.data());
}

json::Value* find_mutable(json::Value& object, std::string_view key) {
  if (object.kind() != json::Value::Kind::kObject) return nullptr;
  for (auto& [name, member] : object.as_object()) {
    if (name == key) return &member;
  }
  return nullptr;
}

// ------------------------------------------------------------------- blobs

enum class Header { kOk, kTooShort, kMagic, kVersion };

Header check_header(std::span<const std::uint8_t> blob, const char* magic) {
  if (blob.size() <= 4) return Header::kTooShort;
  if (std::memcmp(blob.data(), magic, 4) != 0) return Header::kMagic;
  if (blob[4] != kFormatVersion) return Header::kVersion;
  return Header::kOk;
}

std::string_view json_text(std::span<const std::uint8_t> blob) {
  return std::string_view(reinterpret_cast<const char*>(blob.data()) + kHeaderSize, blob.size() - kHeaderSize);
}

std::string os_error(int error) { return std::error_code(error, std::system_category()).message(); }

// Closes the descriptor on every path out of a file operation.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and returns close()'s result.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A primitive that cannot fail on well-sized fresh seeds failed anyway:
// generate() has no error path to report it through.
[[noreturn]] void generation_failed(const PqError& error) {
  std::fprintf(stderr, "ambrel_pq: %s\n", error.to_string().c_str());
  std::abort();
}

}  // namespace

// ----------------------------------------------------------- SecretBytes

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    // Release the wiped buffer, then take over the other one.
    Bytes().swap(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  if (bytes_.capacity() != 0) OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

// ------------------------------------------------------------------ PqError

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

// ------------------------------------------------------------ JSON helpers

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  // Written into room made in advance: each byte copies four characters
  // ("12,?") and moves on past its digits and comma, which keeps the loop
  // free of per-byte length checks and branches.
  const std::size_t start = out.size();
  out.resize(start + byte_array_bound(bytes.size()));
  char* cursor = out.data() + start;
  *cursor++ = '[';
  for (const std::uint8_t byte : bytes) {
    const ByteText& t = kByteTexts[byte];
    std::memcpy(cursor, t.text, sizeof t.text);
    cursor += t.size + 1;
  }
  if (!bytes.empty()) --cursor;  // the last comma
  *cursor++ = ']';
  out.resize(static_cast<std::size_t>(cursor - out.data()));
}

json::Value byte_array_value(std::span<const std::uint8_t> bytes) {
  json::Array items;
  items.reserve(bytes.size());
  for (const std::uint8_t b : bytes) items.emplace_back(std::uint64_t{b});
  return json::Value(std::move(items));
}

Result<Bytes, std::string> take_bytes_from_json(json::Value&& value) {
  if (value.kind() == json::Value::Kind::kBytes) return std::move(value.as_bytes());
  return bytes_from_json(value);
}

Result<Bytes, std::string> bytes_from_json(const json::Value& value) {
  if (value.kind() == json::Value::Kind::kBytes) return value.as_bytes();
  if (value.kind() != json::Value::Kind::kArray) return Err(json::type_error(value, "a sequence"));
  const json::Array& items = value.as_array();
  Bytes out;
  out.reserve(items.size());
  for (const json::Value& item : items) {
    switch (item.kind()) {
      case json::Value::Kind::kUint:
        if (item.as_uint() > 255) return Err("invalid value: " + json::describe(item) + ", expected u8");
        out.push_back(static_cast<std::uint8_t>(item.as_uint()));
        break;
      case json::Value::Kind::kInt:
        if (item.as_int() < 0 || item.as_int() > 255) {
          return Err("invalid value: " + json::describe(item) + ", expected u8");
        }
        out.push_back(static_cast<std::uint8_t>(item.as_int()));
        break;
      default:
        return Err(json::type_error(item, "u8"));
    }
  }
  return out;
}

// ---------------------------------------------------------- PublicKeyBundle

json::Value bundle_to_json(const PublicKeyBundle& bundle) {
  return json::Object{
      {"id", json::Value(bundle.id)},
      {"ml_dsa_verifying_key", byte_array_value(bundle.ml_dsa_verifying_key)},
      {"ml_kem_encapsulation_key", byte_array_value(bundle.ml_kem_encapsulation_key)},
      {"ed25519_verifying_key", byte_array_value(bundle.ed25519_verifying_key)},
      {"x25519_public_key", byte_array_value(bundle.x25519_public_key)},
      {"created_at", json::Value(bundle.created_at.to_rfc3339())},
      {"expires_at", bundle.expires_at ? json::Value(bundle.expires_at->to_rfc3339()) : json::Value(json::Null{})},
  };
}

Result<PublicKeyBundle, std::string> bundle_from_json(const json::Value& value) {
  AMBREL_ASSIGN_OR_RETURN(const json::Members members, json::Members::of(value, "PublicKeyBundle"));
  PublicKeyBundle bundle;
  AMBREL_ASSIGN_OR_RETURN(bundle.id, members.required("id", &json::read_text));
  AMBREL_ASSIGN_OR_RETURN(bundle.ml_dsa_verifying_key, members.required("ml_dsa_verifying_key", &bytes_from_json));
  AMBREL_ASSIGN_OR_RETURN(bundle.ml_kem_encapsulation_key,
                          members.required("ml_kem_encapsulation_key", &bytes_from_json));
  AMBREL_ASSIGN_OR_RETURN(bundle.ed25519_verifying_key, members.required("ed25519_verifying_key", &bytes_from_json));
  AMBREL_ASSIGN_OR_RETURN(bundle.x25519_public_key, members.required("x25519_public_key", &bytes_from_json));
  AMBREL_ASSIGN_OR_RETURN(bundle.created_at, members.required("created_at", &json::read_time));
  AMBREL_ASSIGN_OR_RETURN(bundle.expires_at, members.optional("expires_at", &json::read_time));
  return bundle;
}

std::string PublicKeyBundle::to_json() const {
  std::string out;
  out.reserve(fixed_text_bound(id) + byte_array_bound(ml_dsa_verifying_key.size()) +
              byte_array_bound(ml_kem_encapsulation_key.size()) + byte_array_bound(ed25519_verifying_key.size()) +
              byte_array_bound(x25519_public_key.size()));
  out.push_back('{');
  append_member_name(out, "id", true);
  json::write_string(out, id);
  append_bytes_member(out, "ml_dsa_verifying_key", ml_dsa_verifying_key);
  append_bytes_member(out, "ml_kem_encapsulation_key", ml_kem_encapsulation_key);
  append_bytes_member(out, "ed25519_verifying_key", ed25519_verifying_key);
  append_bytes_member(out, "x25519_public_key", x25519_public_key);
  append_member_name(out, "created_at", false);
  append_time(out, created_at);
  append_member_name(out, "expires_at", false);
  append_optional_time(out, expires_at);
  out.push_back('}');
  return out;
}

Result<PublicKeyBundle, PqError> PublicKeyBundle::from_json(std::string_view text) {
  auto value = json::parse(text, {.byte_arrays = true});
  if (!value) return Err(PqError::serialization(std::move(value).error()));
  auto bundle = bundle_from_json(*value);
  if (!bundle) return Err(PqError::serialization(std::move(bundle).error()));
  return std::move(bundle).value();
}

Bytes PublicKeyBundle::to_bytes() const {
  const std::string text = to_json();
  Bytes blob(kHeaderSize + text.size());
  std::memcpy(blob.data(), kBundleMagic, 4);
  blob[4] = kFormatVersion;
  std::memcpy(blob.data() + kHeaderSize, text.data(), text.size());
  return blob;
}

Result<PublicKeyBundle, PqError> PublicKeyBundle::from_bytes(std::span<const std::uint8_t> blob) {
  switch (check_header(blob, kBundleMagic)) {
    case Header::kTooShort: return Err(PqError::serialization("public bundle too short for header"));
    case Header::kMagic: return Err(PqError::serialization("public bundle magic mismatch (not a AMPB blob)"));
    case Header::kVersion:
      return Err(PqError::serialization("unsupported public bundle version " + std::to_string(blob[4]) +
                                        ", expected " + std::to_string(kFormatVersion)));
    case Header::kOk: break;
  }
  auto value = json::parse(json_text(blob), {.byte_arrays = true});
  if (!value) return Err(PqError::serialization("public bundle decode: " + value.error()));
  auto bundle = bundle_from_json(*value);
  if (!bundle) return Err(PqError::serialization("public bundle decode: " + bundle.error()));
  return std::move(bundle).value();
}

// ------------------------------------------------------------ AmbrelKeyPair

Result<AmbrelKeyPair, PqError> AmbrelKeyPair::from_seeds(std::string id, const SecretBytes& ml_dsa_seed,
                                                         const SecretBytes& ml_kem_seed,
                                                         const SecretBytes& ed25519_seed,
                                                         const SecretBytes& x25519_secret, UtcTime created_at,
                                                         std::optional<UtcTime> expires_at) {
  const auto wrong_size = [](std::string_view what, std::size_t expected, std::size_t got) {
    return PqError::key_generation(std::string(what) + " must be " + std::to_string(expected) + " bytes, got " +
                                   std::to_string(got));
  };
  if (ml_dsa_seed.size() != prim::kMlDsaSeed) return Err(wrong_size("ML-DSA seed", prim::kMlDsaSeed, ml_dsa_seed.size()));
  if (ml_kem_seed.size() != prim::kMlKemSeed) return Err(wrong_size("ML-KEM seed", prim::kMlKemSeed, ml_kem_seed.size()));
  if (ed25519_seed.size() != prim::kEd25519Seed) {
    return Err(wrong_size("Ed25519 seed", prim::kEd25519Seed, ed25519_seed.size()));
  }
  if (x25519_secret.size() != prim::kX25519Key) {
    return Err(wrong_size("X25519 secret", prim::kX25519Key, x25519_secret.size()));
  }
  AmbrelKeyPair pair;
  pair.id_ = std::move(id);
  pair.ml_dsa_signing_key_ = ml_dsa_seed;
  AMBREL_ASSIGN_OR_RETURN(pair.ml_dsa_verifying_key_,
                          prim::ml_dsa_public_from_seed(std::span<const std::uint8_t, prim::kMlDsaSeed>(
                              ml_dsa_seed.data(), prim::kMlDsaSeed)));
  pair.ml_kem_decapsulation_key_ = ml_kem_seed;
  AMBREL_ASSIGN_OR_RETURN(pair.ml_kem_encapsulation_key_,
                          prim::ml_kem_public_from_seed(std::span<const std::uint8_t, prim::kMlKemSeed>(
                              ml_kem_seed.data(), prim::kMlKemSeed)));
  pair.ed25519_signing_key_ = ed25519_seed;
  AMBREL_ASSIGN_OR_RETURN(pair.ed25519_verifying_key_,
                          prim::ed25519_public_from_seed(std::span<const std::uint8_t, prim::kEd25519Seed>(
                              ed25519_seed.data(), prim::kEd25519Seed)));
  pair.x25519_secret_key_ = x25519_secret;
  AMBREL_ASSIGN_OR_RETURN(pair.x25519_public_key_,
                          prim::x25519_public_from_secret(std::span<const std::uint8_t, prim::kX25519Key>(
                              x25519_secret.data(), prim::kX25519Key)));
  pair.created_at_ = created_at;
  pair.expires_at_ = expires_at;
  return pair;
}

// Fresh keys in a fixed order: the clock, then ML-DSA, ML-KEM, Ed25519 and
// X25519 (each seed drawn and its public key derived), then the id, then the
// expiry.
Result<AmbrelKeyPair, PqError> AmbrelKeyPair::generate_keys(std::optional<std::int64_t> expiry_seconds) {
  AmbrelKeyPair pair;
  pair.created_at_ = UtcTime::now();

  pair.ml_dsa_signing_key_ = prim::random_bytes(prim::kMlDsaSeed);
  AMBREL_ASSIGN_OR_RETURN(pair.ml_dsa_verifying_key_,
                          prim::ml_dsa_public_from_seed(std::span<const std::uint8_t, prim::kMlDsaSeed>(
                              pair.ml_dsa_signing_key_.data(), prim::kMlDsaSeed)));
  pair.ml_kem_decapsulation_key_ = prim::random_bytes(prim::kMlKemSeed);
  AMBREL_ASSIGN_OR_RETURN(pair.ml_kem_encapsulation_key_,
                          prim::ml_kem_public_from_seed(std::span<const std::uint8_t, prim::kMlKemSeed>(
                              pair.ml_kem_decapsulation_key_.data(), prim::kMlKemSeed)));
  pair.ed25519_signing_key_ = prim::random_bytes(prim::kEd25519Seed);
  AMBREL_ASSIGN_OR_RETURN(pair.ed25519_verifying_key_,
                          prim::ed25519_public_from_seed(std::span<const std::uint8_t, prim::kEd25519Seed>(
                              pair.ed25519_signing_key_.data(), prim::kEd25519Seed)));
  pair.x25519_secret_key_ = prim::random_bytes(prim::kX25519Key);
  AMBREL_ASSIGN_OR_RETURN(pair.x25519_public_key_,
                          prim::x25519_public_from_secret(std::span<const std::uint8_t, prim::kX25519Key>(
                              pair.x25519_secret_key_.data(), prim::kX25519Key)));

  const SecretBytes id_random = prim::random_bytes(kUuidRandomBytes);
  Uuid::Bytes uuid_bytes;
  std::memcpy(uuid_bytes.data(), id_random.data(), uuid_bytes.size());
  uuid_bytes[6] = static_cast<std::uint8_t>((uuid_bytes[6] & 0x0F) | 0x40);  // version 4
  uuid_bytes[8] = static_cast<std::uint8_t>((uuid_bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  pair.id_ = std::string(kIdPrefix) + Uuid(uuid_bytes).to_string();

  if (expiry_seconds) {
    pair.expires_at_ = pair.created_at_.plus_seconds(*expiry_seconds);
    if (!pair.expires_at_) {
      return Err(PqError::key_generation("expiry of " + std::to_string(*expiry_seconds) +
                                         " seconds after creation is not a representable time"));
    }
  }
  return pair;
}

AmbrelKeyPair AmbrelKeyPair::generate() {
  auto pair = generate_keys(std::nullopt);
  if (!pair) generation_failed(pair.error());
  return std::move(pair).value();
}

Result<AmbrelKeyPair, PqError> AmbrelKeyPair::generate_with_expiry(std::int64_t seconds) {
  return generate_keys(seconds);
}

PublicKeyBundle AmbrelKeyPair::public_keys() const {
  return PublicKeyBundle{id_, ml_dsa_verifying_key_, ml_kem_encapsulation_key_, ed25519_verifying_key_,
                         x25519_public_key_, created_at_, expires_at_};
}

bool AmbrelKeyPair::is_expired(UtcTime now) const { return expires_at_.has_value() && *expires_at_ < now; }

SecretBytes AmbrelKeyPair::to_secret_bytes() const {
  // The scratch text holds the seeds in decimal: it is sized once up front
  // (no reallocation leaves a copy behind) and wiped after the copy.
  std::string text;
  text.reserve(fixed_text_bound(id_) + byte_array_bound(ml_dsa_signing_key_.size()) +
               byte_array_bound(ml_dsa_verifying_key_.size()) + byte_array_bound(ml_kem_decapsulation_key_.size()) +
               byte_array_bound(ml_kem_encapsulation_key_.size()) + byte_array_bound(ed25519_signing_key_.size()) +
               byte_array_bound(ed25519_verifying_key_.size()) + byte_array_bound(x25519_secret_key_.size()) +
               byte_array_bound(x25519_public_key_.size()));
  text.push_back('{');
  append_member_name(text, "id", true);
  json::write_string(text, id_);
  append_member_name(text, "created_at", false);
  append_time(text, created_at_);
  append_member_name(text, "expires_at", false);
  append_optional_time(text, expires_at_);
  append_bytes_member(text, "ml_dsa_signing_key", ml_dsa_signing_key_.bytes());
  append_bytes_member(text, "ml_dsa_verifying_key", ml_dsa_verifying_key_);
  append_bytes_member(text, "ml_kem_decapsulation_key", ml_kem_decapsulation_key_.bytes());
  append_bytes_member(text, "ml_kem_encapsulation_key", ml_kem_encapsulation_key_);
  append_bytes_member(text, "ed25519_signing_key", ed25519_signing_key_.bytes());
  append_bytes_member(text, "ed25519_verifying_key", ed25519_verifying_key_);
  append_bytes_member(text, "x25519_secret_key", x25519_secret_key_.bytes());
  append_bytes_member(text, "x25519_public_key", x25519_public_key_);
  text.push_back('}');

  SecretBytes blob{Bytes(kHeaderSize + text.size())};
  std::memcpy(blob.data(), kSecretMagic, 4);
  blob.data()[4] = kFormatVersion;
  std::memcpy(blob.data() + kHeaderSize, text.data(), text.size());
  wipe_string(text);
  return blob;
}

Result<AmbrelKeyPair, PqError> AmbrelKeyPair::from_secret_bytes(std::span<const std::uint8_t> blob) {
  switch (check_header(blob, kSecretMagic)) {
    case Header::kTooShort: return Err(PqError::serialization("keypair blob too short for header"));
    case Header::kMagic: return Err(PqError::serialization("keypair magic mismatch (not a AMSK blob)"));
    case Header::kVersion:
      return Err(PqError::serialization("unsupported keypair version " + std::to_string(blob[4]) + ", expected " +
                                        std::to_string(kFormatVersion)));
    case Header::kOk: break;
  }
  auto parsed = json::parse(json_text(blob), {.byte_arrays = true});
  if (!parsed) return Err(PqError::serialization("keypair decode: " + parsed.error()));
  json::Value& value = *parsed;

  // Reads the members in wire order; lengths are not checked here.
  const auto read = [&value]() -> Result<AmbrelKeyPair, std::string> {
    AMBREL_ASSIGN_OR_RETURN(const json::Members members, json::Members::of(value, "SecretKeyPairWire"));
    AmbrelKeyPair pair;
    AMBREL_ASSIGN_OR_RETURN(pair.id_, members.required("id", &json::read_text));
    AMBREL_ASSIGN_OR_RETURN(pair.created_at_, members.required("created_at", &json::read_time));
    AMBREL_ASSIGN_OR_RETURN(pair.expires_at_, members.optional("expires_at", &json::read_time));
    AMBREL_ASSIGN_OR_RETURN(pair.ml_dsa_signing_key_, members.required("ml_dsa_signing_key", &secret_from_json));
    AMBREL_ASSIGN_OR_RETURN(pair.ml_dsa_verifying_key_, members.required("ml_dsa_verifying_key", &bytes_from_json));
    AMBREL_ASSIGN_OR_RETURN(pair.ml_kem_decapsulation_key_,
                            members.required("ml_kem_decapsulation_key", &secret_from_json));
    AMBREL_ASSIGN_OR_RETURN(pair.ml_kem_encapsulation_key_,
                            members.required("ml_kem_encapsulation_key", &bytes_from_json));
    AMBREL_ASSIGN_OR_RETURN(pair.ed25519_signing_key_, members.required("ed25519_signing_key", &secret_from_json));
    AMBREL_ASSIGN_OR_RETURN(pair.ed25519_verifying_key_,
                            members.required("ed25519_verifying_key", &bytes_from_json));
    AMBREL_ASSIGN_OR_RETURN(pair.x25519_secret_key_, members.required("x25519_secret_key", &secret_from_json));
    AMBREL_ASSIGN_OR_RETURN(pair.x25519_public_key_, members.required("x25519_public_key", &bytes_from_json));
    return pair;
  };
  auto pair = read();
  for (const char* secret : {"ml_dsa_signing_key", "ml_kem_decapsulation_key", "ed25519_signing_key",
                             "x25519_secret_key"}) {
    wipe_json_array(find_mutable(value, secret));
  }
  if (!pair) return Err(PqError::serialization("keypair decode: " + pair.error()));
  return std::move(pair).value();
}

Result<void, PqError> AmbrelKeyPair::save_to_file(const std::string& path) const {
  // The blob wipes itself on every path out of this function.
  const SecretBytes blob = to_secret_bytes();
  const auto fail = [&path](std::string_view step, int error) {
    return Err(PqError::serialization(std::string(step) + " key file " + path + ": " + os_error(error)));
  };

  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("open", errno);
  // An existing file keeps its mode minus the group and other bits; a new
  // one already is 0600 (or less, under the umask).
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("open", errno);
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) != 0 && ::fchmod(fd.get(), mode & ~mode_t{077}) != 0) return fail("open", errno);

  std::size_t written = 0;
  while (written < blob.size()) {
    const ssize_t n = ::write(fd.get(), blob.data() + written, blob.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    if (n == 0) return fail("write", EIO);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("write", errno);
  return {};
}

Result<AmbrelKeyPair, PqError> AmbrelKeyPair::load_from_file(const std::string& path) {
  const auto fail = [&path](int error) {
    return Err(PqError::serialization("read key file " + path + ": " + os_error(error)));
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);

  // Read into a SecretBytes sized from the file; should the file grow
  // meanwhile, the buffer is replaced by a bigger one and the old one wiped.
  SecretBytes buffer{Bytes(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1)};
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      SecretBytes bigger{Bytes(buffer.size() * 2)};
      std::memcpy(bigger.data(), buffer.data(), used);
      buffer = std::move(bigger);
    }
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return from_secret_bytes(std::span<const std::uint8_t>(buffer.data(), used));
}

}  // namespace ambrel::pq
