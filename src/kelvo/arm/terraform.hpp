// The Azure Terraform writer: the account folder of each subscription (common files, spoke
// module folder, VNet files, route-table variables, subnet import scripts, the discovery
// record) and what switch traffic adds to it.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/jinja.hpp"
#include "base/value.hpp"
#include "cloud/azure/models.hpp"

namespace kelvo::arm {

class RoutingTables;

// What the writer asks of the discovery side's subnet collection of one VNet. Each operation
// writes whole lines, each ended by "\n", into the stream it is given.
class SubnetCollection {
public:
    virtual ~SubnetCollection() = default;
    virtual void toHcl(std::ostream& outfile) const = 0;
    virtual void toTfImport(std::ostream& outfile) const = 0;
    virtual void toUndoTfimport(std::ostream& outfile) const = 0;
};

// Never instantiated. Paths are text joins: the account folder, the temporary folder or the
// template folder, "/" and a file name; a name from outside that would leave its folder ("..",
// "/" where a plain name is meant) is a base::ValueError. Files written whole are replaced
// atomically; nothing here catches an error but the record readers.
class Terraform {
public:
    Terraform() = delete;

    // ---- Frame ---------------------------------------------------------------------------

    // From now on the operations that honour the dry run leave their change out; nothing sets
    // it back.
    static void setDryRun();
    static bool getDryRun();
    // The template folder: the data folder (crosscloud::Common::get_data_path) joined with
    // "vnet_template". Found on first use and kept for the process; kelvo::FileNotFoundError
    // when there is no data folder.
    static const std::filesystem::path& getKelvoPath();
    // The account folder ("" until set).
    static const std::string& getBase();
    // The temporary folder; base::ValueError while no target-folder setter has run.
    static const std::string& getTmp();

    // The account folder alone; tmp keeps its value.
    static void setOutputBase(const std::string& base);
    // base and tmp from kelvo::arm::res::Globals; tmp is made (with its parents) when missing.
    static void setDiscoveryTargetFolder();
    // The template file (relative to the template folder, "/" between sub-folders), read and
    // parsed anew: base::jinja::TemplateNotFound, base::jinja::TemplateSyntaxError.
    static base::jinja::Template loadTemplate(const std::string& file);

    // <base>/discovery.yaml, a byte copy of yaml: a relative path is taken from the working
    // folder, an absolute one as given. base is made when missing.
    static void copyYaml(const std::string& base, const std::string& yaml);
    // <base>/variables.tf from its template (and one newline) and, when YAML's
    // isMainTfRequired is true, <base>/main.tf from its template. base::KeyError without
    // isMainTfRequired, after variables.tf was written.
    static void initAccountFolder(const base::Dict& YAML);

    // ---- Common account files --------------------------------------------------------------

    // <base>/providers.tf (and one newline) and <base>/versions.tf from their templates.
    static void generateProviderTf(const base::Dict& YAML);
    static void generateVersionTf(const base::Dict& data);
    // <base>/<module_name>, made when nothing is there, with main.tf and variables.tf (each
    // with one newline added); versions.tf by $-substitution of its template with data.
    static void generateModuleFolder(const std::string& base, const base::Dict& data);
    static void generateModuleVersionsTf(const std::string& base, const base::Dict& data);
    // Makes base the account folder, then tells whether it holds variables.tf, versions.tf,
    // providers.tf, terraform.tfvars and, when asked, main.tf (a folder of the name counts).
    static bool isAllCommonFilesExist(const std::string& base, bool isMainTfRequired);

    // ---- Variables, onboarding and JSON files -------------------------------------------------

    // The rendered "terraform.tfvars" as <base>/terraform.tfvars when data's tf_cloud is null,
    // else as <base>/terraform.auto.tfvars; the other of the two is removed. Skipped in dry run.
    static void generateTfVars(const base::Dict& data);
    // Appends `variable "<name>" {}` to <base>/variables.tf.
    static void updateVariablesTf(const std::string& name);
    // <base>/main.tf: the template "main.tf" with $count as 1 or 0.
    static void generateOnboardAccountTf(bool isGenerate);
    // <tmp>/<fname> as JSON text (indent 2, no final newline); tmp is made when missing.
    static void storeJsonInfo(const std::string& fname, const base::Dict& info);
    // The value of <tmp>/<fname>, or {} when there is no such file; invalid JSON is an error.
    static base::Dict readJsonInfo(const std::string& fname);

    // ---- VNet file -------------------------------------------------------------------------

    // <base>/<vnet_name>.tf: the rendered "vnet_id.tf" and two newlines.
    static void generateVnetTf(const base::Dict& data);
    // Appends the VNet's azurerm_virtual_network block (keys vnet_name, region,
    // resource_group, vnet_cidr, tags, dns_servers, provider, all read before anything is
    // written).
    static void generateVnetResourceTf(const base::Dict& data);
    // Appends what the collection's toHcl writes to <base>/<vnetName>.tf.
    static void subnetsToHcl(const std::string& vnetName, const SubnetCollection& subnets);

    // ---- Route tables ------------------------------------------------------------------------

    // <base>/<vnetName>.auto.tfvars from the collection's toHcl; nothing when it has no table.
    static void routingTablesToHcl(const std::string& vnetName, const RoutingTables& routingTables);
    // The same, also for a collection without a table: the VNet file reads its variable
    // whatever it holds, and Terraform wants a value for it (an empty map then).
    static void routeTablesVariableToHcl(const std::string& vnetName, const RoutingTables& routingTables);
    // The replicated copies (res::RoutingTableGwGroupManager) as route_tables_<vnetName>; each
    // subnet record gets the name of its copy here.
    static void routingTablesReplicationToHcl(const std::string& vnetName, RoutingTables& routingTables);
    // The replicated copies the registry holds as it stands, as route_tables_<vnetName>.
    static void replicatedTablesVariableToHcl(const std::string& vnetName);
    // <base>/aws-<region>-<vpcId>.auto.tfvars.json: the collection's toDict() as JSON.
    static void routingTablesToDict(const std::string& region, const std::string& vpcId,
                                    const RoutingTables& routingTables);

    // ---- Discovery record ------------------------------------------------------------------

    // <tmp>/discovery.json (tmp made when missing), logged at DETAIL first; skipped in dry run.
    static void storeDiscoveryInfo(const base::Dict& stInfo);
    // The record, or {"rtbSubnetGwGroupInfos": {}} when the file is missing or unreadable (then
    // with an ERROR line "**Alert** incorrect discovery.json format - <reason>").
    static base::Dict readDiscoveryInfo();

    // ---- Subnet import scripts ---------------------------------------------------------------

    // Appends the VNet's import line and the collection's lines to
    // <base>/terraform-import-subnets.sh, then copies that script into tmp.
    static void subnetsToTfImport(const cloud::azure::VirtualNetwork& vnet, const SubnetCollection& subnets);
    // Appends the VNet's state-removal line and the collection's to
    // <tmp>/terraform-undo-import-subnets[-<tag>].sh; a null tag gives the plain name.
    static void undoSubnetsToTfImport(const cloud::azure::VirtualNetwork& vnet, const SubnetCollection& subnets,
                                      const base::Dict& tag = nullptr);
    // Remove the account folder's import script, or that tag's undo script, when present.
    static void deleteTfImport();
    static void deleteUndoSubnetsTfImport(const base::Dict& tag = nullptr);

    // ==== switch-traffic share ===============================================================
    // (the revert record, the switch_traffic line, file-size revert, association import
    // scripts and their runs; defined in the switch-traffic sources)

    // base and tmp from Globals, in the form they give (the revert record's file keys are
    // "<base>/<file name>"); creates no folder.
    static void setSwitchTrafficTargetFolder();

    // "<tmp>/revert.json": whether anything (a file, a folder) is there.
    static bool isRevertInfoExist();
    // The stored record as it is, or the default record: on a missing file silently, on a file
    // that is no JSON with the "**Alert** incorrect revert.json format - ..." error line. A file
    // that cannot be read at all is an error.
    static base::Dict readRevertInfo();
    // The same, telling the caller which of the three it found.
    enum class RecordFile { Missing, Read, Corrupt };
    struct RevertRecord {
        base::Dict record;
        RecordFile file;
    };
    // quiet: a file that is no JSON logs nothing.
    static RevertRecord readRevertRecord(bool quiet = false);
    // The same for a record kept elsewhere (a copy of the bucket's, read in a dry run).
    static RevertRecord readRevertRecordAt(const std::string& path, bool quiet = false);
    // The five keys, each with a new empty map.
    static base::Dict defaultRevertInfo();
    // Writes the record whole and atomically, with its DETAIL line; nothing in dry run.
    static void storeRevertInfo(const base::Dict& stInfo);
    // The same without the log line: the command saves the record after every change.
    static void saveRevertInfo(const base::Dict& stInfo);
    // Logs the removal; outside dry run removes the file, an error when there is none.
    static void deleteRevertInfo();

    // Records under "vnetid-tf-size" of revertInfo the size of "<base>/<vnet_name>.tf" as
    // updateSwitchTraffic will write it for data (keys vnet_name, switch_traffic), and the
    // SHA-256 of that text under "vnetid-tf-sha256": saved before the flip, the record holds
    // what a revert cuts back to whenever the run stops. A missing file is recorded as empty
    // and, outside a dry run, made so.
    static void storeSwitchedFileSize(const base::Dict& data, base::Dict& revertInfo);
    // Whether revertInfo holds a size for "<base>/<filename>": a key that names the file of the
    // account folder however its path was spelled (its lexically normal form ends in
    // "<account folder name>/<filename>") counts too.
    static bool isFileSizeStored(const std::string& filename, const base::Dict& revertInfo);
    // The names of the account folder's files ("<vnet>.tf") that revertInfo holds a size of,
    // each once, in the record's order.
    static std::vector<std::string> recordedFileNames(const base::Dict& revertInfo);
    // Takes every size and digest that names "<base>/<filename>" out of revertInfo.
    static void forgetFileSize(const std::string& filename, base::Dict& revertInfo);
    // Cuts "<base>/<filename>" back to its recorded size (removes it for 0). A file that no
    // longer starts with the recorded part (shorter, or other bytes where the record has their
    // digest) is left as it is, after an error line naming it: false then, else true. Without
    // a recorded size a file holding subnet association blocks is left too, after its error
    // line (false); one without them needs no cut (true).
    static bool revertFile(const std::string& filename, const base::Dict& revertInfo);
    // Turns the switch_traffic line of "<base>/<vnet_name>.tf" (keys vnet_name, switch_traffic).
    static void updateSwitchTraffic(const base::Dict& data);

    // The association import script "<base>/terraform-import-associations.sh", its copy in tmp
    // and the undo script "<tmp>/terraform-undo-import-associations.sh". Every value in their
    // lines is one single-quoted shell word. Each VNet's lines follow a head "# <vnet name>" in
    // all three, written when a writer's lines are of another VNet than the scripts' last.
    static void createSubnetAssociationTf(const base::Dict& data);
    // Raises what createSubnetAssociationTf would raise for the record (base::ValueError for a
    // value that cannot go into the VNet file or the scripts, base::KeyError for a missing
    // key), in a dry run too; writes nothing.
    static void checkSubnetAssociationTf(const base::Dict& data);
    static void deleteSubnetAssociationTf();
    static void deleteUndoSubnetAssociationTf();
    static void createImportSubnetGroup(const base::Dict& data, const std::string& gw_name);
    static void createImportSubnetGroupPolicy(const base::Dict& data, const std::string& gw_name,
                                              const std::string& transit_name);
    static void createImportAttachment(const base::Dict& data);
    static void createDomainAssociation(const base::Dict& data);
    // Appends the filled "main-rtb-associations.tf" to "<base>/aws-<region>-<vpc_id>.tf".
    static void createMainRtbAssociationTf(const base::Dict& data);

    // Both runners refuse (one error line, nothing run) a script holding a line that none of
    // the writers above writes (a head "# <vnet>" is one of theirs): the script on disk may have
    // been fetched from the bucket.
    static void runImportAssociationScript();
    // The undo script as its run starts, after the two info lines: Missing (after its alert
    // line), Refused (a line no writer writes: its error line), DryRun, or Ready to run.
    enum class UndoScript { Missing, Refused, DryRun, Ready };
    static UndoScript openUndoImportAssociationScript();
    // The sections of the undo script in their order: the VNet of each head, and "" first when
    // lines come before the first head (a script of an earlier release has none).
    static std::vector<std::string> undoImportSections();
    // What a revert knows of the undo lines it ran (the lines themselves are the keys).
    struct UndoNotes {
        std::function<bool(const std::string& line)> done;
        std::function<void(const std::string& line)> noteDone;
    };
    // Runs the undo script's lines of a section (vnet, or "" for those before the first head)
    // one at a time in the account folder, passing over those notes.done tells, and noting each
    // once it is undone. A line whose removal fails while `terraform state list` of its address
    // shows it no more counts as undone; any other failure is an error line, and false: no line
    // after it runs.
    static bool runUndoImportSection(const std::string& vnet, const UndoNotes& notes);
    // Takes the sections of those VNets ("" for lines before the first head) out of the import
    // script and its copy in tmp, and with undo out of the undo script too; a script left without
    // a line is removed. Nothing in dry run.
    static void removeImportSections(const std::vector<std::string>& vnets, bool undo);
    // Runs cmds[0] with bash -c in cdpath; a non-zero status logs " " + standard error. Whether
    // the status was 0.
    static bool exec_cmd(const std::string& cdpath, const std::vector<std::string>& cmds);
    // ==== end of switch-traffic share =========================================================

    // Tests only: back to the state at start-up; basePaths, when given, are the installation
    // bases searched for the data folder in place of kelvo::BASE_PATHS.
    static void resetForTest(std::optional<std::vector<std::filesystem::path>> basePaths = std::nullopt);

private:
    static inline bool DryRun_ = false;
    static inline std::optional<std::filesystem::path> KelvoPath_;
    static inline std::string base_;
    static inline std::optional<std::string> tmp_;
    static inline std::optional<std::vector<std::filesystem::path>> basePathsForTest_;
};

}  // namespace kelvo::arm
