// The VPC backup folder and its copy in the bucket: which keys, which owner, what is refused.
#include "ferrox/commands/S3BackupCmdV2.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "ferrox/core/Globals.hpp"
#include "support/tempdir.hpp"

namespace ferrox::commands {
namespace {

using base::Dict;

// Drives the backup command's upload and download against a scripted S3 and a temporary folder,
// and checks the requests that reach the backend. The fixture builds a new command for each call
// from a bucket description, where null stands for no bucket. Local files lie under account,
// region and VPC, and the object keys repeat that path behind a fixed prefix.
class S3BackupCmdV2Test : public ::testing::Test {
protected:
    // The dry-run switch is static and one test turns it on, so it has to be put back for the
    // tests that follow.
    void TearDown() override { core::Globals::resetForTest(); }
    S3BackupCmdV2 command(Dict s3) const {
        return S3BackupCmdV2(
            cloud::aws::Client("s3", "us-east-1", {}, backend),
            core::BackupDescriptor(dir.path(), "111111111111", "us-east-1", "vpc-1", std::move(s3)));
    }
    std::string folder() const { return dir.path() + "/111111111111/us-east-1/vpc-1"; }

    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    testsupport::TempDir dir;
    // The bucket's account differs from the VPC's, so the owner expected in the requests can only
    // come from here.
    const Dict bucket = {
        {"bucket", "bk"}, {"region", "us-east-1"}, {"account", "333333333333"}, {"role_name", nullptr}};
};

TEST_F(S3BackupCmdV2Test, UploadPutsEveryFileUnderThePrefixForTheExpectedOwner) {
    std::filesystem::create_directories(folder() + "/switch_traffic");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the upload reads it.
    std::ofstream(folder() + "/history.json") << "{}";
    std::ofstream(folder() + "/switch_traffic/memento.json") << "[]";
    backend->on("PutObject").reply(Dict::object());

    command(bucket).upload();
    const auto puts = backend->callsTo("PutObject");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].params, (Dict{{"Bucket", "bk"},
                                    {"Key", "ferrox/111111111111/us-east-1/vpc-1/history.json"},
                                    {"ExpectedBucketOwner", "333333333333"}}));
    EXPECT_EQ(puts[1].params["Key"], "ferrox/111111111111/us-east-1/vpc-1/switch_traffic/memento.json");

    // The recorded calls are dropped first, so that the empty record below speaks for the dry run
    // alone.
    backend->clearCalls();
    core::Globals::dry_run = true;
    command(bucket).upload();
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(S3BackupCmdV2Test, WithoutABucketNothingIsAsked) {
    command(nullptr).upload();
    command(nullptr).download();
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(S3BackupCmdV2Test, DownloadRefusesKeysLeadingOutOfTheFolderBeforeWritingAny) {
    backend->on("ListObjectsV2")
        .reply({{"Contents",
                 {{{"Key", "ferrox/111111111111/us-east-1/vpc-1/history.json"}},
                  {{"Key", "ferrox/111111111111/us-east-1/vpc-1/../vpc-2/history.json"}}}}});
    EXPECT_THROW(command(bucket).download(), base::ValueError);
    // The first key is a proper one, yet it is not fetched either: the whole listing is checked
    // before the first object is requested, so a refusal leaves no partial download.
    EXPECT_TRUE(backend->callsTo("GetObject").empty());
    EXPECT_EQ(backend->callsTo("ListObjectsV2")[0].params,
              (Dict{{"Bucket", "bk"},
                    {"Prefix", "ferrox/111111111111/us-east-1/vpc-1/"},
                    {"ExpectedBucketOwner", "333333333333"}}));
}

}  // namespace
}  // namespace ferrox::commands
