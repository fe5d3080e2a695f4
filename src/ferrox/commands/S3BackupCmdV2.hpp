// Copies a VPC backup folder to its place in the backup bucket and back.
#pragma once

#include "cloud/aws/client.hpp"
#include "ferrox/core/ConfigAdaptor.hpp"

namespace ferrox::commands {

// Every file of the folder, sub-folders included, is the object "<key prefix><relative
// path>". Without a configured bucket both directions only log that the folder stays local.
class S3BackupCmdV2 {
public:
    S3BackupCmdV2(cloud::aws::Client s3_client, core::BackupDescriptor backup_descriptor);

    // Puts every file of the folder (none in dry run). A missing folder uploads nothing.
    void upload();
    // Writes every object under the prefix into the folder, replacing the local file: the
    // bucket holds the copy of record. Reads only the bucket, so it runs in dry run too.
    // A key that would lead outside the folder is refused (ValueError) before any write.
    void download();

private:
    cloud::aws::Client s3_;
    core::BackupDescriptor descriptor_;
};

}  // namespace ferrox::commands
