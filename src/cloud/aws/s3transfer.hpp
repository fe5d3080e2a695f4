// Whole files to and from S3 objects, streamed so that memory stays flat whatever their size.
#pragma once

#include <cstdint>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace cloud::aws::s3 {

// The largest object one PutObject stores (5 GiB).
inline constexpr std::uintmax_t kMaxSinglePutBytes = 5ULL << 30;

// A non-empty expectedOwner makes S3 refuse the call unless that account owns the bucket.

// Stores the file under the key (one PutObject whose body is read from disk). ValueError
// when the file cannot be read or is larger than kMaxSinglePutBytes; ClientError from S3.
base::Dict uploadFile(Client& s3, const std::string& path, const std::string& bucket, const std::string& key,
                      const std::string& expectedOwner = {});

// Writes the object to path. The content lands in a temporary file beside it that replaces
// path only once complete, so a failed download leaves no partial file (and an existing file
// as it was).
void downloadFile(Client& s3, const std::string& bucket, const std::string& key, const std::string& path,
                  const std::string& expectedOwner = {});

}  // namespace cloud::aws::s3
