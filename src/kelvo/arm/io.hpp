// Terraform files in the AWS layout for the Azure staging tools, and their small JSON files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "kelvo/routingtables.hpp"

namespace kelvo::arm {

// Class-level state, shared by everything in the process. The first call of any operation
// finds the data folder; when there is none, that call (and every later one) fails with
// "Kelvo data directory could not be found." before doing anything.
//
// Operations that write into the account folder refuse to run (ValueError naming the
// operation) until setupAccountFolder, copyYaml or initSwitchTrafficTf has set one: every
// path would otherwise start at the root. Region, VPC id and variable names must not hold
// "/" (they become file names) and a variable name must be an HCL identifier.
class ArmIO {
public:
    ArmIO() = delete;

    // Only storeTgwRouteInfo, checkTgwRouteInfo, initSwitchTrafficTf,
    // createSubnetAssociationTf and createMainRtbAssociationTf heed it (they return at once);
    // every other operation, storeJsonInfo and copyYaml included, works as without it.
    static void setDryRun();

    // "<base>/aws-<region>-<vpcId>.auto.tfvars" (HCL) and ".auto.tfvars.json", replaced.
    static void routingTablesToHcl(const base::Dict& region, const base::Dict& vpcId,
                                   const RoutingTables& routingTables);
    static void routingTablesToDict(const base::Dict& region, const base::Dict& vpcId,
                                    const RoutingTables& routingTables);

    // "aws-tgw-route-info.json" of the working folder: never the account folder.
    static void storeTgwRouteInfo(const base::Dict& tgwRtbInfo);
    // {"static": {}, "propagated": {}} when there is no file.
    static base::Dict readTgwRouteInfo();
    // While the file exists a traffic switch must not run again: logs so and ends the
    // command with status 1 (base::Exit).
    static void checkTgwRouteInfo();

    // fname as given (relative to the working folder); written in dry run too.
    static void storeJsonInfo(const std::string& fname, const base::Dict& info);
    // The parsed file, whatever JSON value it holds; {} when nothing is at fname. A file that
    // is no JSON is a ValueError naming it.
    static base::Dict readJsonInfo(const std::string& fname);

    // The account folder's files from the templates of "<KelvoPath>/vpc_template".
    // generateVpcTf reads vpc_id, region and route_tables itself; route_tables names the
    // variable it then declares through updateVariablesTf.
    static void generateVpcTf(const base::Dict& data);
    static void generateTfVars(const base::Dict& data);
    static void updateVariablesTf(const base::Dict& name);
    static void updateProvidersTf(const base::Dict& data);
    // Sets base, creates the folder when nothing is there, copies versions.tf, main.tf,
    // variables.tf and providers.tf.
    static void setupAccountFolder(const std::string& base);
    // Sets base, creates the folder when nothing is there, copies yaml (as given, relative to
    // the working folder or absolute) to "<base>/discovery.yaml"; in dry run too.
    static void copyYaml(const std::string& base, const std::string& yaml);

    // Sets base and empties subnet-associations.tf, main-rtb-associations.tf and
    // terraform_import.sh of that (existing) folder.
    static void initSwitchTrafficTf(const std::string& base);
    // Append one rendered block each; the import entry's values are shell-quoted.
    static void createSubnetAssociationTf(const base::Dict& data);
    static void createMainRtbAssociationTf(const base::Dict& data);

    static bool getDryRun();
    static const std::filesystem::path& getKelvoPath();
    static const std::string& getBase();

    // Tests only: back to the state at start-up, the data folder looked for again (under
    // basePaths when given, else the installation bases).
    static void resetForTest(std::optional<std::vector<std::filesystem::path>> basePaths = std::nullopt);

private:
    static inline bool DryRun_ = false;
    static inline std::optional<std::filesystem::path> KelvoPath_;
    static inline std::string base_;
    static inline std::optional<std::vector<std::filesystem::path>> basePathsForTest_;
};

}  // namespace kelvo::arm
