// The AWS account folders: module folder, common files, VPC files, import scripts and state files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "kelvo/res/Igw.hpp"
#include "kelvo/routingtables.hpp"
#include "kelvo/subnets.hpp"

namespace kelvo {

class Terraform {
public:
    Terraform() = delete;

    // From now on no file or folder is changed; readers still read. The process-wide dry run
    // of Globals counts as well.
    static void setDryRun();
    static bool getDryRun();

    // The data folder with the templates and the module; Common's data path unless set.
    static void setDataPath(const std::filesystem::path& path);
    static std::filesystem::path getDataPath();

    // Takes the account folder and temporary folder last set in Globals, creating both (in dry
    // run too: the run's resource logs go there). Files of a discovery that finished the folder
    // but was stopped while moving them into place are moved in first (not in dry run).
    static void setupAccountPath();
    // Discovery builds the account folder beside it: from here on every file written to the
    // account folder (its temporary folder included) goes to a folder being built, and only
    // finishAccountFolder moves them into place. A run that stops before (a failure, Ctrl-C, a
    // kill) leaves the account folder as the last finished run left it.
    static void buildAccountFolderBeside();
    static void finishAccountFolder();
    // Drops what was built: the account folder stays as it was.
    static void abandonAccountFolder();
    // For a VPC whose files this run does not write: its sections of the subnet import and undo
    // scripts in place go into the scripts being built.
    static void keepSubnetImports(const std::string& vpcId);
    static const std::string& getAccountPath();
    static const std::string& getTmpPath();

    // The format when the data folder holds its templates; ValueError otherwise.
    static std::string terraformTemplateExist(const std::string& format);

    // The shared module folder "<terraform_output>/module_aws_brownfield_spoke_vpc".
    static bool isModuleFilesExist(const std::string& terraform_output, const base::Dict& yaml);
    static void generateModuleFolder(const std::string& terraform_output, const base::Dict& yaml);
    static void generateModuleVersionsTf(const std::string& terraform_output, const base::Dict& yaml);

    // The account's common files: providers.tf, variables.tf, versions.tf, terraform.tfvars
    // and, when required, main.tf.
    static bool isCommonVpcFilesExist(const std::string& accountFolder, const base::Dict& isMainTfRequired);
    static void setupAccountFolder(const base::Dict& accYaml);
    static void generateVersionTf(const base::Dict& accYaml);
    // Writes tmpFolder/discovery.yaml.
    static void copyYaml(const std::string& tmpFolder, const std::string& yamlPath);
    static void generateTfVars(const base::Dict& vars);

    // Restart the subnet import script and its undo script empty.
    static void deleteTfImport();
    static void deleteUndoSubnetsTfImport();

    // "aws-<region>-<vpc id>.tf" (module call, route-table variable, imported internet gateway)
    // and "aws-<region>-provider.tf" (the region's provider alias).
    static void generateVpcTf(const base::Dict& vpcYaml);
    // "aws-<region>-<vpc id>.auto.tfvars" (HCL) or ".auto.tfvars.json".
    static void routingTablesToHcl(const std::string& region, const std::string& vpcId,
                                   const RoutingTables& rtbs);
    static void routingTablesWithAzAffinityToHcl(const std::string& region, const std::string& vpcId,
                                                 const RoutingTables& rtbs);
    static void routingTablesToDict(const std::string& region, const std::string& vpcId,
                                    const RoutingTables& rtbs);
    // "aws-<region>-<vpc id>-subnets.tf" and the lines of the two subnet scripts.
    static void subnetsToHcl(const std::string& region, const std::string& vpcId, const Subnets& subnets);
    static void subnetsToTfImport(const Subnets& subnets, const res::Igw* igw);
    static void undoSubnetsToTfImport(const std::string& vpcId, const Subnets& subnets, const res::Igw* igw);

    // discovery.json in the temporary folder; the three empty maps when there is none.
    static void storeDiscoveryInfo(const base::Dict& info);
    static base::Dict readDiscoveryInfo();

    // revert.json in the temporary folder; gw_adv_cidr, static and propagated are always there.
    // The store first takes up what another process wrote to the file since this one last read
    // or wrote it (refreshRevertInfo), so info ends as what the file holds.
    static void storeRevertInfo(base::Dict& info);
    static base::Dict readRevertInfo();
    static void deleteRevertInfo();
    // The record this process holds, brought up to date with revert.json: when another process
    // changed the file since this one last read or wrote it, the file is read again and this
    // process's changes since then are applied on what it holds now (key by key, a changed list
    // whole). Costs a stat while nobody else writes.
    static void refreshRevertInfo(base::Dict& info);
    // "<account id>-<region>-<vpc id>": the start of the keys of a VPC's static routes and the
    // key of its propagations.
    static std::string vpcRecordKey(const std::string& accountId, const std::string& region,
                                    const std::string& vpcId);
    // Takes one VPC's entries out of the record: its static routes and propagations, its
    // gateway's advertised CIDRs and domain associations (when the gateway is known), the size
    // of its VPC file and its release mark.
    static void dropVpcEntries(base::Dict& revertInfo, const std::string& accountId, const std::string& region,
                               const std::string& vpcId, const std::optional<std::string>& gwName);
    // Whether the record holds no entry of any VPC.
    static bool recordsNothing(const base::Dict& revertInfo);
    // The mark of a VPC whose revert is not finished: "revert_owed" holds its record key from
    // before the revert's first change until a revert of it meets no refusal. While it is set
    // the next revert takes the VPC up whatever its file says, and neither a forward run nor a
    // clean-up touches it. Its value notes the restores that cannot be read back afterwards:
    // restore name -> "sent" (on its way) or "done" (accepted). Records without the key owe
    // nothing.
    static bool revertOwed(const base::Dict& revertInfo, const std::string& recordKey);
    // Sets the mark (keeping what it notes already) and gives its notes.
    static base::Dict& markRevertOwed(base::Dict& revertInfo, const std::string& recordKey);
    // The notes of the mark; an empty map when the VPC is not marked.
    static base::Dict revertOwedNotes(const base::Dict& revertInfo, const std::string& recordKey);
    // Takes the mark off; the key goes with the last mark.
    static void clearRevertOwed(base::Dict& revertInfo, const std::string& recordKey);
    // The mark of a VPC released by hand from a revert that had not finished: "revert_released"
    // holds its record key (value true) from before the forward run that lets it in empties its
    // memento slots, which were the only other sign of the release, until a revert of it
    // finishes or its entries are dropped. While it is set a forward run keeps the VPC's entries,
    // since they are still owed, and a revert takes up its switch stage.
    static bool revertReleased(const base::Dict& revertInfo, const std::string& recordKey);
    static void markRevertReleased(base::Dict& revertInfo, const std::string& recordKey);
    // Takes the mark off; the key goes with the last mark.
    static void clearRevertReleased(base::Dict& revertInfo, const std::string& recordKey);

    // "aws-<region>-<vpc id>.tf", the VPC file in the account folder; ValueError for a region
    // or VPC id that is no plain name.
    static std::string vpcFileName(const std::string& region, const std::string& vpcId);
    // Rewrites the switch_traffic line of "aws-<region>-<vpc id>.tf" (keys vpc_id, region,
    // switch_traffic).
    static void updateSwitchTraffic(const base::Dict& info);
    // Puts the size that file will have once updateSwitchTraffic(info) rewrote it into the
    // record, under "file_sizes" and the file's name, so the record can be stored before the
    // file changes. ValueError for a missing file or one without the line.
    static void storeSwitchedFileSize(const base::Dict& info, base::Dict& revertInfo);
    // Cuts the file (relative to the account folder) back to the size the record holds.
    static void revertFile(const std::string& fileName, const base::Dict& revertInfo);
    // Whether the record holds a size of the file: a forward run got as far as its VPC file.
    static bool recordsFileSize(const std::string& fileName, const base::Dict& revertInfo);

    // What switch traffic brings under Terraform goes to the end of the VPC file, so that a
    // revert cutting the file back drops it; the import and state-removal lines go to the
    // switch-traffic scripts. Subnet records: region, vpc_id, rname, subnet_id_ref,
    // route_table_id_ref, subnet_id, route_table_id, provider, import_resources; main records
    // the same without the subnet keys.
    static void createSubnetAssociationTf(const base::Dict& record);
    static void createMainRtbAssociationTf(const base::Dict& record);
    // Start the VPC's section of the switch-traffic import script, and of its undo script,
    // afresh; the sections of the account's other VPCs stay as they are.
    static void deleteSubnetAssociationTf(const std::string& vpcId);
    static void deleteUndoSubnetAssociationTf(const std::string& vpcId);

    // Controller objects of the switch, found by the VPC id's file.
    static void createImportAttachment(const std::string& vpcId, const std::string& gwName,
                                       const std::string& transitName);
    static void createImportScrutixPolicy(const std::string& vpcId, const std::string& gwName,
                                          const std::string& transitName);
    static void createImportNetworkDomain(const std::string& vpcId, const std::string& domain,
                                          const std::string& gwName);
    // index names the module's gateway, such as "ha1[0]".
    static void createImportSpokeTf(const std::string& vpcId, const std::string& index,
                                    const std::string& gwName);
    static void updateImportTfWithSnat(const std::string& vpcId, const std::string& gwName, int index = 1);

    // "spoke_<region with _ for ->": the alias of the region's AWS provider.
    static std::string regionAlias(const std::string& region);

    static void resetForTest();

private:
    static inline bool dryRun_ = false;
    static inline std::optional<std::filesystem::path> dataPath_;
    static inline std::string accountPath_;
    static inline std::string tmpPath_;
};

}  // namespace kelvo
