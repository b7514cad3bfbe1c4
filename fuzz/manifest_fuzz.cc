// The directory file loader on arbitrary file contents: opened as an
// unsigned bundle array and as a manifest signed by the fixed root key. A
// directory that loads then backs a DirectoryTokenVerifier that checks a
// genuine envelope of the fixed signer.
//
// Checks: an unsigned file that loads holds exactly the distinct ids of its
// array, each with its last bundle; a signed file loads only when its
// bundles_json is the text of a manifest the root signed (the seeds).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ambrel/core/json.h"
#include "fuzz_fixtures.h"

namespace {

using namespace ambrel;
using namespace ambrel::fuzz;

const std::string& scratch_path() {
  static const std::string path = [] {
    char name[] = "/tmp/ambrel-manifest-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) fixture_failure("mkstemp");
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fixture_failure("open " + path);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fixture_failure("write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The inner texts the root signed for the seed corpus.
bool root_signed(const std::string& bundles_json) {
  for (std::size_t count = 1; count <= manifest_bundles().size(); ++count) {
    const std::vector<pq::PublicKeyBundle> bundles(manifest_bundles().begin(),
                                                   manifest_bundles().begin() + static_cast<std::ptrdiff_t>(count));
    if (bundles_json == pq::build_unsigned_manifest(bundles)) return true;
  }
  return false;
}

// The id → last bundle map an array of bundles should load as.
std::map<std::string, pq::PublicKeyBundle> expected_map(const json::Value& array) {
  std::map<std::string, pq::PublicKeyBundle> out;
  for (const json::Value& item : array.as_array()) {
    auto bundle = pq::PublicKeyBundle::from_json(json::write(item));
    if (!bundle) {
      fixture_failure("a loaded directory holds a bundle that does not decode: " + bundle.error().to_string());
    }
    out.insert_or_assign(bundle->id, *bundle);
  }
  return out;
}

void check_contents(const pq::FilePublicKeyDirectory& directory, const json::Value& array) {
  if (array.kind() != json::Value::Kind::kArray) fixture_failure("a directory loaded from a non-array");
  const auto expected = expected_map(array);
  if (directory.size() != expected.size()) fixture_failure("directory size differs from its distinct ids");
  for (const auto& [id, bundle] : expected) {
    auto fetched = directory.fetch(id);
    if (!fetched || !(*fetched == bundle)) fixture_failure("directory does not hold the last bundle of id " + id);
  }
}

void use(const std::shared_ptr<pq::FilePublicKeyDirectory>& directory) {
  const pq::DirectoryTokenVerifier verifier(directory, true);
  (void)verifier.verify(fixed_token(), genuine_envelope(), true, *UtcTime::from_unix(1767225700));
  (void)verifier.verify(fixed_token(), genuine_envelope(), false);
  if (!directory->reload()) fixture_failure("reload of an unchanged file failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratch_path();
  write_file(path, data, size);
  const std::string_view text = text_of(data, size);

  if (auto directory = pq::FilePublicKeyDirectory::open(path)) {
    auto root = json::parse(text);
    if (!root) fixture_failure("an unsigned directory loaded from text the JSON reader rejects");
    check_contents(**directory, *root);
    use(*directory);
  }

  if (auto directory = pq::FilePublicKeyDirectory::open(path, root_pair().ml_dsa_verifying_key())) {
    auto root = json::parse(text);
    const json::Value* inner = root ? root->find("bundles_json") : nullptr;
    if (inner == nullptr || inner->kind() != json::Value::Kind::kString) {
      fixture_failure("a signed directory loaded without a bundles_json string");
    }
    if (!root_signed(inner->as_string())) fixture_failure("a signed directory loaded bundles the root never signed");
    auto array = json::parse(inner->as_string());
    if (!array) fixture_failure("signed bundles_json does not parse");
    check_contents(**directory, *array);
    use(*directory);
  }
  return 0;
}
