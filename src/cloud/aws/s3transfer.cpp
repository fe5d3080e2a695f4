// Whole files to and from S3 objects, streamed so that memory stays flat whatever their size.
#include "cloud/aws/s3transfer.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"

namespace cloud::aws::s3 {

base::Dict uploadFile(Client& s3, const std::string& path, const std::string& bucket,
                      const std::string& key) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) throw base::ValueError(fmt::format("cannot upload {}: {}", path, ec.message()));
    if (size > kMaxSinglePutBytes)
        throw base::ValueError(
            fmt::format("cannot upload {}: {} bytes is more than one S3 put takes", path, size));
    return s3.call("PutObject", {{"Bucket", bucket}, {"Key", key}}, Streams{path, ""});
}

void downloadFile(Client& s3, const std::string& bucket, const std::string& key, const std::string& path) {
    s3.call("GetObject", {{"Bucket", bucket}, {"Key", key}}, Streams{"", path});
}

}  // namespace cloud::aws::s3
