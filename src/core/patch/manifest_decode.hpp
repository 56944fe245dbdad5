// Reading a manifest document: the object or positional array form, decoded
// as it is read, each entry straight into the Manifest's compact list.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "core/patch/manifest.hpp"

namespace tervane {

class ManifestBody;

// Reads a manifest document (object or positional array form; unknown keys
// skipped). The error is the reader's message with its position.
Result<Manifest> parse_manifest(std::string_view body);
// The same for the bytes of `body`, read as they are decoded (a manifest in
// a file is never held whole). Errors: "{url} is not a valid manifest"
// wrapping the reader's, or "reading {url}" wrapping a failed read.
Result<Manifest> parse_manifest(const ManifestBody& body, std::string_view url);

}  // namespace tervane
