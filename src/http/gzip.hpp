// The decoding of a gzip-compressed body, the same whatever the backend: the
// backend asks for gzip and hands over the bytes as they came; http_get puts
// this reader over them.
#pragma once

#include <memory>

#include "http/http.hpp"

namespace tervane::http {

// Only the manifest is asked for compressed, so its name is in the message.
inline constexpr const char* malformed_gzip_message = "the manifest's compressed data is malformed";

// A reader of the decoded bytes of `compressed`, which must be exactly one
// gzip member (its CRC-32 and length checked at its end) and nothing after
// it. Bytes are decoded only into the caller's buffer, as they are asked
// for: memory stays the same however far the body unpacks. Anything else
// fails with malformed_gzip_message wrapping what is wrong; errors of
// `compressed` are passed on as they are.
std::unique_ptr<BodyReader> gunzip_reader(std::unique_ptr<BodyReader> compressed);

}  // namespace tervane::http
