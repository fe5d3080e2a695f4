// Whole files to and from S3 objects, streamed so that memory stays flat whatever their size.
#include "cloud/aws/s3transfer.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"

namespace cloud::aws::s3 {
namespace {

// ExpectedBucketOwner is left out altogether when empty, so no owner condition is sent.
base::Dict objectParams(const std::string& bucket, const std::string& key, const std::string& expectedOwner) {
    base::Dict params = {{"Bucket", bucket}, {"Key", key}};
    if (!expectedOwner.empty()) params["ExpectedBucketOwner"] = expectedOwner;
    return params;
}

}  // namespace

// The size is checked before S3 is called, so an oversized or missing file fails without any
// request. The limit itself is allowed: exactly kMaxSinglePutBytes still goes through.
base::Dict uploadFile(Client& s3, const std::string& path, const std::string& bucket, const std::string& key,
                      const std::string& expectedOwner) {
    std::error_code ec;
    // The error_code overload does not throw its own filesystem error, so the failure can be
    // reported as a ValueError naming the path.
    auto size = std::filesystem::file_size(path, ec);
    if (ec) throw base::ValueError(fmt::format("cannot upload {}: {}", path, ec.message()));
    if (size > kMaxSinglePutBytes)
        throw base::ValueError(
            fmt::format("cannot upload {}: {} bytes is more than one S3 put takes", path, size));
    // The first Streams member names the file to send and the second the file to write;
    // downloadFile fills them the other way round.
    return s3.call("PutObject", objectParams(bucket, key, expectedOwner), Streams{path, ""});
}

void downloadFile(Client& s3, const std::string& bucket, const std::string& key, const std::string& path,
                  const std::string& expectedOwner) {
    s3.call("GetObject", objectParams(bucket, key, expectedOwner), Streams{"", path});
}

}  // namespace cloud::aws::s3
