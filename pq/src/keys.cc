#include "ambrel/pq/keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ambrel/core/json.h"
#include "ambrel/core/uuid.h"
#include "file_io.h"
#include "keys_internal.h"
#include "primitives.h"
#include "record_reader.h"

namespace ambrel::pq {
namespace {

constexpr std::size_t kHeaderSize = 5;
constexpr std::uint8_t kFormatVersion = 1;
constexpr char kSecretMagic[] = "AMSK";
constexpr char kBundleMagic[] = "AMPB";
constexpr std::string_view kIdPrefix = "ambrel-key-";
constexpr std::size_t kUuidRandomBytes = 16;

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

constexpr std::string_view kBundleFields[] = {"id",
                                              "ml_dsa_verifying_key",
                                              "ml_kem_encapsulation_key",
                                              "ed25519_verifying_key",
                                              "x25519_public_key",
                                              "created_at",
                                              "expires_at"};
enum BundleField : std::uint32_t { kId, kMlDsaKey, kMlKemKey, kEd25519Key, kX25519Key, kCreatedAt, kExpiresAt };

constexpr std::string_view kWireFields[] = {
    "id",                  "created_at",          "expires_at",           "ml_dsa_signing_key",
    "ml_dsa_verifying_key", "ml_kem_decapsulation_key", "ml_kem_encapsulation_key", "ed25519_signing_key",
    "ed25519_verifying_key", "x25519_secret_key",  "x25519_public_key"};
enum WireField : std::uint32_t {
  kWireId,
  kWireCreatedAt,
  kWireExpiresAt,
  kWireMlDsaSeed,
  kWireMlDsaKey,
  kWireMlKemSeed,
  kWireMlKemKey,
  kWireEd25519Seed,
  kWireEd25519Key,
  kWireX25519Secret,
  kWireX25519Key,
};

// Every field but expires_at, which may be missing or null.
constexpr std::uint32_t kBundleRequired = (1u << kExpiresAt) - 1;
constexpr std::uint32_t kWireRequired = ((1u << 11) - 1) & ~(1u << kWireExpiresAt);

Result<void, std::string> read_optional_time(RecordReader& reader, std::optional<UtcTime>& time) {
  if (reader.read_null()) return {};
  return into(time, reader.read_time());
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

// A primitive that cannot fail on well-sized fresh seeds failed anyway:
// generate() has no error path to report it through.
[[noreturn]] void generation_failed(const PqError& error) {
  std::fprintf(stderr, "ambrel_pq: %s\n", error.to_string().c_str());
  std::abort();
}

}  // namespace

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

// ---------------------------------------------------------- PublicKeyBundle

Result<PublicKeyBundle, std::string> read_bundle(RecordReader& reader) {
  PublicKeyBundle bundle;
  AMBREL_ASSIGN_OR_RETURN(
      const std::uint32_t seen,
      reader.read_object("PublicKeyBundle", kBundleFields, [&](std::size_t field) -> Result<void, std::string> {
        switch (field) {
          case kId: return into(bundle.id, reader.read_string());
          case kMlDsaKey: return into(bundle.ml_dsa_verifying_key, reader.read_bytes());
          case kMlKemKey: return into(bundle.ml_kem_encapsulation_key, reader.read_bytes());
          case kEd25519Key: return into(bundle.ed25519_verifying_key, reader.read_bytes());
          case kX25519Key: return into(bundle.x25519_public_key, reader.read_bytes());
          case kCreatedAt: return into(bundle.created_at, reader.read_time());
          default: return read_optional_time(reader, bundle.expires_at);
        }
      }));
  AMBREL_RETURN_IF_ERROR(RecordReader::require(seen, kBundleRequired, kBundleFields));
  return bundle;
}

Result<PublicKeyBundle, std::string> bundle_from_json_text(std::string_view text) {
  RecordReader reader(text);
  AMBREL_ASSIGN_OR_RETURN(PublicKeyBundle bundle, read_bundle(reader));
  AMBREL_RETURN_IF_ERROR(reader.finish());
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
  auto bundle = bundle_from_json_text(text);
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
  auto bundle = bundle_from_json_text(json_text(blob));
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
  // Seeds go straight from the text into the pair's SecretBytes; error
  // texts never quote the blob.
  RecordReader reader(json_text(blob), /*secret=*/true);
  AmbrelKeyPair pair;
  auto seen = reader.read_object("SecretKeyPairWire", kWireFields, [&](std::size_t field) -> Result<void, std::string> {
    switch (field) {
      case kWireId: return into(pair.id_, reader.read_string());
      case kWireCreatedAt: return into(pair.created_at_, reader.read_time());
      case kWireExpiresAt: return read_optional_time(reader, pair.expires_at_);
      case kWireMlDsaSeed: return into(pair.ml_dsa_signing_key_, reader.read_secret());
      case kWireMlDsaKey: return into(pair.ml_dsa_verifying_key_, reader.read_bytes());
      case kWireMlKemSeed: return into(pair.ml_kem_decapsulation_key_, reader.read_secret());
      case kWireMlKemKey: return into(pair.ml_kem_encapsulation_key_, reader.read_bytes());
      case kWireEd25519Seed: return into(pair.ed25519_signing_key_, reader.read_secret());
      case kWireEd25519Key: return into(pair.ed25519_verifying_key_, reader.read_bytes());
      case kWireX25519Secret: return into(pair.x25519_secret_key_, reader.read_secret());
      default: return into(pair.x25519_public_key_, reader.read_bytes());
    }
  });
  Result<void, std::string> complete = seen ? RecordReader::require(*seen, kWireRequired, kWireFields)
                                            : Result<void, std::string>(Err(std::move(seen).error()));
  if (complete) complete = reader.finish();
  if (!complete) return Err(PqError::serialization("keypair decode: " + complete.error()));
  return pair;
}

Result<void, PqError> AmbrelKeyPair::save_to_file(const std::string& path) const {
  // The blob wipes itself on every path out of this function.
  const SecretBytes blob = to_secret_bytes();
  const auto fail = [&path](std::string_view step, int error) {
    return Err(PqError::serialization(std::string(step) + " key file " + path + ": " + os_error(error)));
  };

  // Bits are only ever removed: a regular file at the path lends its mode
  // minus the group and other bits. A symlink counts as no file; it is
  // replaced below, never followed.
  mode_t mode = 0600;
  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777 & ~mode_t{077};
  } else if (errno != ENOENT) {
    return fail("open", errno);
  }

  // The key goes into a new file renamed over the path, so the new secret
  // lives in a new inode: a descriptor still open on the old file (perhaps
  // opened while it was 0644) never sees it, and no reader sees half a key.
  // The name is random, so nobody can take it in advance to block the save.
  const std::string temp = path + ".tmp-" + Uuid::new_v4().to_string();
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("open", errno);
  RemoveOnFailure cleanup(temp);
  // Set after creation, where the umask cannot narrow or widen it.
  if (::fchmod(fd.get(), mode) != 0) return fail("open", errno);

  if (auto written = write_all(fd.get(), blob.bytes()); !written) return fail("write", written.error());
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("write", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("write", errno);
  cleanup.disarm();
  // Makes the rename itself durable.
  if (auto synced = sync_parent_directory(path); !synced) return fail("sync", synced.error());
  return {};
}

Result<AmbrelKeyPair, PqError> AmbrelKeyPair::load_from_file(const std::string& path) {
  // A key blob is about 15 KB; a file far beyond that is not a key file and
  // is refused before any of it is read.
  constexpr std::size_t kMaxKeyFileSize = std::size_t{1} << 20;
  const auto fail = [&path](const std::string& error) {
    return Err(PqError::serialization("read key file " + path + ": " + error));
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (size > kMaxKeyFileSize) return fail("key file is larger than " + std::to_string(kMaxKeyFileSize) + " bytes");

  // One SecretBytes sized from the file and never grown, so no reallocation
  // leaves an unwiped copy behind. The spare byte catches a file that reads
  // longer than fstat said: one growing meanwhile, or a device like
  // /dev/zero that would otherwise be read without end.
  SecretBytes buffer{Bytes(size + 1)};
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used == buffer.size()) return fail("key file is longer than its reported size");
  return from_secret_bytes(std::span<const std::uint8_t>(buffer.data(), used));
}

}  // namespace ambrel::pq
