// The bundle's JSON record, read where bundles are embedded in other
// records (directory files, manifests). Internal to ambrel_pq.
#pragma once

#include <string>

#include "ambrel/core/result.h"
#include "ambrel/pq/keys.h"
#include "record_reader.h"

namespace ambrel::pq {

// Reads one bundle at the reader's cursor; the error is the reader's text.
[[nodiscard]] Result<PublicKeyBundle, std::string> read_bundle(RecordReader& reader);

}  // namespace ambrel::pq
