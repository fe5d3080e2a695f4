// Client of the controller's HTTPS form API: the request routine with its attempts, login, and
// one class-level operation per controller action the migration needs.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/http/http.hpp"

namespace kelvo::arm {

// Raised when no attempt of a controller request got status 200.
class NorvalisException : public std::runtime_error {
public:
    explicit NorvalisException(const std::string& message) : std::runtime_error(message), message_(message) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// The controller gave no list of its spoke gateways, which tells nothing of any of them: its
// listing was refused, or its answer carries no list of results. The text is "the controller
// did not list its spoke gateways: " and why ("refused: <reason>", "its answer has no list of
// results").
class SpokesUnlisted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the request routine hands back: the response of the first attempt with status 200, the
// failure text of an unsupported method, or nothing when no attempt was allowed.
using SendResult = std::variant<std::monostate, cloud::http::Response, std::string>;

class Norvalis {
public:
    Norvalis() = delete;

    static inline const std::string kLogMarker = "nrv-migration-function---";
    static inline const std::string kIndent = "    ";
    static inline const std::string kPlaceholderV1Url = "https://<controller_ip>/v1/api";
    static inline const std::string kPlaceholderV2Url = "https://<controller_ip>/v2/api";
    // Environment variable naming a PEM file of extra CAs trusted for the controller.
    static inline const std::string kCaBundleVariable = "NORVALIS_CA_BUNDLE";

    static bool DryRun() { return DryRun_; }
    static void setDryRun();

    // Connection settings. The CA bundle set here wins over NORVALIS_CA_BUNDLE; certificate and
    // host-name checks stay on whatever is set.
    static void setCaBundle(const std::string& path);

    // Time limits of one attempt, in seconds. A changing action has no total limit, only the
    // read-inactivity one, as creating or attaching a gateway can take many minutes; a query
    // (login, get_*, list_*) has a total limit.
    struct Limits {
        double connect = 10;
        double query = 60;
        double actionRead = 1800;
    };
    static inline const std::string kConnectTimeoutVariable = "NORVALIS_CONNECT_TIMEOUT";
    static inline const std::string kQueryTimeoutVariable = "NORVALIS_QUERY_TIMEOUT";
    static inline const std::string kActionReadTimeoutVariable = "NORVALIS_ACTION_READ_TIMEOUT";
    // The limits set here win over those variables; a variable that is not a number of seconds
    // above 0 is a ValueError at the first request.
    static void setLimits(const Limits& limits);
    static Limits limits();

    // One controller request with up to retry_count attempts (waits of 1, 2, 4, ... seconds).
    static SendResult _send_norvalis_api(const std::string& api_endpoint_url = kPlaceholderV1Url,
                                         const std::string& request_method = "POST",
                                         const base::Dict& payload = base::Dict::object(),
                                         const base::Dict& headers = nullptr, int retry_count = 5,
                                         const std::string& keyword_for_log = kLogMarker,
                                         const std::string& indent = "");

    // Spoke-to-transit attachments.
    static cloud::http::Response detach_spoke_from_transit_gw(const std::string& api_endpoint_url = "",
                                                              const std::string& CID = "",
                                                              const std::string& spoke_gw = "",
                                                              const std::string& transit_gw = "",
                                                              const std::string& keyword_for_log = kLogMarker,
                                                              const std::string& indent = kIndent);
    static cloud::http::Response attach_spoke_to_transit_gw(
        const std::string& api_endpoint_url = "", const std::string& CID = "",
        const std::string& spoke_gw = "", const std::string& transit_gw = "",
        const std::string& route_table_list = "",
        const std::optional<std::string>& no_max_performance = std::nullopt,
        const std::string& keyword_for_log = kLogMarker, const std::string& indent = kIndent);
    // The reason of an answer whose return is false; nullopt for any other answer.
    static std::optional<std::string> refusalOf(const cloud::http::Response& response);
    // Whether the refusal of an undo says that what it undoes is not there any more, so that the
    // undo counts as done (any letter case). subject names what the undo is about, and the
    // reason must name it whole: Remove "does not exist"; LeaveDomain "is not in <domain>" or
    // "<domain> does not exist"; Detach "not attached to <transit>" or "already detached from
    // <transit>"; Attach (a revert's re-attach of the attachment staging made) "already attached
    // to <transit>"; JoinDomain (the spoke attachment into its domain, either direction) "already
    // in <domain>"; DisableSnat "SNAT is not enabled", "SNAT not enabled", "SNAT is already
    // disabled" or "SNAT already disabled". Any other reason (a gateway "not in up state", say)
    // is a refusal that stays owed: the controller can be asked for none of these states.
    enum class Undo { Remove, LeaveDomain, Detach, DisableSnat, Attach, JoinDomain };
    static bool refusalSaysUndone(const std::string& reason, Undo undo, const std::string& subject = "");

    // The whole spoke under the firewall inspection of transit_gw; spoke_gw is "SPOKE:<gw>".
    static cloud::http::Response add_spoke_to_transit_scrutix_inspection(
        const std::string& api_endpoint_url = "", const std::string& CID = "", const std::string& spoke_gw = "",
        const std::string& transit_gw = "", const std::string& keyword_for_log = kLogMarker,
        const std::string& indent = kIndent);
    // The spoke's transit attachment into, or out of, a network domain.
    static cloud::http::Response associate_attachment_to_multi_cloud_security_domain(
        const std::string& api_endpoint_url = "", const std::string& CID = "", const std::string& spoke_gw = "",
        const std::string& domain = "", const std::string& keyword_for_log = kLogMarker,
        const std::string& indent = kIndent);
    static cloud::http::Response disassociate_attachment_from_multi_cloud_security_domain(
        const std::string& api_endpoint_url = "", const std::string& CID = "", const std::string& spoke_gw = "",
        const std::string& domain = "", const std::string& keyword_for_log = kLogMarker,
        const std::string& indent = kIndent);
    // The names of the spoke gateways attached to transit_gw; a refusal ends the command (exit 1).
    static base::Dict list_attached_spoke(const std::string& api_endpoint_url = "",
                                          const std::string& CID = "", const std::string& transit_gw = "",
                                          const std::string& keyword_for_log = kLogMarker,
                                          const std::string& indent = kIndent);
    static cloud::http::Response attach_vpc_to_nrv_tgw(const std::string& api_endpoint_url = "",
                                                       const std::string& CID = "",
                                                       const std::string& nrv_tgw_name = "",
                                                       const std::string& gw_name = "",
                                                       const std::string& route_table_list = "",
                                                       const std::string& keyword_for_log = kLogMarker,
                                                       const std::string& indent = kIndent);

    // Gateway and account queries.
    static cloud::http::Response norvalis_post(const std::string& api_endpoint_url = "",
                                               const base::Dict& payload = base::Dict::object(),
                                               const std::string& keyword_for_log = kLogMarker,
                                               const std::string& indent = kIndent);
    static cloud::http::Response get_gateway_info(const std::string& api_endpoint_url = "",
                                                  const std::string& CID = "",
                                                  const std::optional<std::string>& gw_name = std::nullopt,
                                                  const std::string& keyword_for_log = kLogMarker);
    static cloud::http::Response list_gateway_info(const std::string& api_endpoint_url = "",
                                                   const std::string& CID = "",
                                                   const std::string& vpc_access_account_name = "",
                                                   const std::string& acx_gw_only = "no",
                                                   const std::optional<std::string>& gw_name = std::nullopt,
                                                   const std::string& keyword_for_log = kLogMarker);
    static cloud::http::Response list_accounts(const std::string& api_endpoint_url = "",
                                               const std::string& CID = "", const std::string& iam_based = "",
                                               const std::string& keyword_for_log = kLogMarker);
    // The whole answer when its return is true, else null.
    static base::Dict list_spoke_gateways(const std::string& api_endpoint_url = "",
                                          const std::string& CID = "",
                                          const std::string& keyword_for_log = kLogMarker);
    // The spoke gateways the controller lists (the results of its listing, each with its name);
    // SpokesUnlisted when it gives no list. Logs nothing of its own.
    static base::Dict listSpokeGateways(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                        const std::string& keyword_for_log = kLogMarker);
    // Gateway name -> that gateway's include_cidr_list, as the controller gave it;
    // SpokesUnlisted when it gives no list (listSpokeGateways).
    static base::Dict get_spoke_gw_adv_cidr(const std::string& api_endpoint_url = "",
                                            const std::string& CID = "",
                                            const std::string& keyword_for_log = kLogMarker);

    // Login. The password and the access key go into the request only, never into a log line.
    static cloud::http::Response login(const std::string& api_endpoint_url, const std::string& username,
                                       const std::string& password,
                                       const std::string& keyword_for_log = kLogMarker,
                                       const std::string& indent = kIndent);
    static cloud::http::Response loginV2(const std::string& api_endpoint_url, const std::string& username,
                                         const std::string& password, const base::Dict& api_token = nullptr,
                                         const std::string& keyword_for_log = kLogMarker,
                                         const std::string& indent = kIndent);
    // The API token, or null when the controller hands out none.
    static base::Dict getApiToken(const std::string& api_endpoint_url = kPlaceholderV2Url,
                                  const std::string& keyword_for_log = kLogMarker,
                                  const std::string& indent = kIndent);
    // The session id; a failed login ends the command (exit 1).
    static std::string getCid(const std::string& controller_ip, const std::string& ctrl_user,
                              const std::string& ctrl_pwd);
    static std::string getCidV2(const std::string& api_ep_url, const std::string& ctrl_user,
                                const std::string& ctrl_pwd, const base::Dict& api_token);

    // Advertised CIDRs and SNAT. edit_gw_adv_cidr and check_transit_received_cidr retry the
    // whole operation (30 and 10 tries, 30 s apart) and raise the last try's failure.
    static void edit_gw_adv_cidr(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                 const std::string& gw_name = "",
                                 const std::optional<std::string>& cidrs = std::string(),
                                 const std::string& keyword_for_log = kLogMarker);
    static void check_transit_received_cidr(const std::string& api_endpoint_url = "",
                                            const std::string& CID = "", const std::string& gateway_name = "",
                                            const std::string& aCidr = "",
                                            const std::string& keyword_for_log = kLogMarker);
    static void enable_snat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                            const std::string& gw_name = "",
                            const std::optional<std::string>& mode = std::nullopt,
                            const std::string& policy_list = "", bool sync_snat_to_ha = false,
                            const std::string& keyword_for_log = kLogMarker);
    // A refusal saying SNAT is off already (refusalSaysUndone) is an info line, not an error.
    static void disable_snat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                             const std::string& gw_name = "",
                             const std::string& keyword_for_log = kLogMarker);
    static void updateSpoke(const std::string& api_endpoint_url = "", const std::string& CID = "",
                            const std::string& gw_name = "", const std::string& keyword_for_log = kLogMarker);

    // What a revert knows of the removals it sent, kept in its record: a removal done is not
    // sent again. A removal counts as done once accepted, or once refused with a reason that
    // refusalSaysUndone(Undo::Remove) takes: the controller can be asked for no list of a
    // gateway's subnet groups or inspections, so only that answer tells they are gone. Any other
    // refusal is an error line, and a removal sent before whose answer never came stays sent.
    class RemovalLog {
    public:
        enum class State { Unsent, Sent, Done };
        virtual ~RemovalLog() = default;
        virtual State state(const std::string& removal) const = 0;
        virtual void set(const std::string& removal, State state) = 0;
    };

    // Subnet groups of a spoke gateway and their inspection, from a VNet's options
    // (subnet_grouping, subnet_grouping_inspected). In dry run they log and send nothing. The
    // removals take a revert's log: what it holds as done (a group's inspection too, once the
    // group is gone) is passed over with an info line.
    static void create_subnet_grouping(const base::Dict& yaml, const std::string& gw_name = "",
                                       const std::string& api_endpoint_url = "", const std::string& CID = "",
                                       const std::string& keyword_for_log = kLogMarker);
    static void delete_subnet_grouping(const base::Dict& yaml, const std::string& gw_name = "",
                                       const std::string& api_endpoint_url = "", const std::string& CID = "",
                                       const std::string& keyword_for_log = kLogMarker,
                                       RemovalLog* removals = nullptr);
    static void create_subnet_grouping_inspection(const base::Dict& yaml, const std::string& gw_name = "",
                                                  const std::string& transit_name = "",
                                                  const std::string& api_endpoint_url = "",
                                                  const std::string& CID = "",
                                                  const std::string& keyword_for_log = kLogMarker);
    static void delete_subnet_grouping_inspection(const base::Dict& yaml, const std::string& gw_name = "",
                                                  const std::string& transit_name = "",
                                                  const std::string& api_endpoint_url = "",
                                                  const std::string& CID = "",
                                                  const std::string& keyword_for_log = kLogMarker,
                                                  RemovalLog* removals = nullptr);

    // Spoke gateway creation. The subnets tagged nrv_spoke=true of a VPC, as EC2 lists them.
    static base::Dict get_public_spoke_gw_cidr(const std::string& vpcid, cloud::aws::Client& ec2);
    // Creates the gateway, its HA peer and, with spoke_routes, its custom routes; prints each
    // payload and answer. frenzo_subnet_1/2 are (CIDR, zone letter) pairs used when frenzo_mode
    // is true; otherwise the two tagged subnets of the VPC are looked up through ec2_resource.
    static cloud::http::Response create_spoke_gw(
        const std::string& api_endpoint_url = "", const std::string& CID = "",
        const std::string& vpc_access_account_name = "", const std::string& vpc_region_name = "",
        const std::string& vpc_id = "", const std::string& nrv_tgw_name = "", const std::string& gw_name = "",
        const std::string& gw_size = "", const base::Dict& frenzo_subnet_1 = "",
        const base::Dict& frenzo_subnet_2 = "", const std::string& spoke_routes = "",
        const base::Dict& frenzo_mode = "", const std::string& route_table_list = "",
        const std::string& keyword_for_log = kLogMarker, const std::string& indent = kIndent,
        cloud::aws::Client* ec2_resource = nullptr);

    // Transit-gateway attachments managed by the controller.
    static cloud::http::Response attach_vpc_to_aws_tgw(
        const std::string& api_endpoint_url = "", const std::string& CID = "",
        const std::string& vpc_access_account_name = "", const std::string& vpc_region_name = "",
        const std::string& vpc_id = "", const std::string& aws_tgw_name = "",
        const std::string& route_domain_name = "Default_Domain", const std::string& route_table_list = "",
        const std::string& customized_routes = "", const std::string& customized_route_advertisement = "",
        const std::string& keyword_for_log = kLogMarker, const std::string& indent = kIndent);
    // The decoded answer.
    static base::Dict detach_vpc_to_aws_tgw(const std::string& api_endpoint_url = "",
                                            const std::string& CID = "", const std::string& vpc_id = "",
                                            const std::string& aws_tgw_name = "",
                                            const std::string& keyword_for_log = kLogMarker,
                                            const std::string& indent = kIndent);
    // The transit gateway the VPC is attached to, empty when none; nullopt after an alert line
    // when the answer lists nothing (a refusal, an answer without its records).
    static std::optional<std::string> list_tgw_name(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                     const std::string& vpc_id = "",
                                     const std::string& keyword_for_log = kLogMarker);

    // Transit-gateway security domains. switch_tgw_security_domain runs until the controller
    // accepts (15 tries, 6 s apart).
    static cloud::http::Response create_tgw_security_domain(const std::string& api_endpoint_url = "",
                                                            const std::string& CID = "",
                                                            const std::string& tgw_name = "",
                                                            const std::string& keyword_for_log = kLogMarker);
    static cloud::http::Response delete_tgw_security_domain(const std::string& api_endpoint_url = "",
                                                            const std::string& CID = "",
                                                            const std::string& tgw_name = "",
                                                            const std::string& keyword_for_log = kLogMarker);
    static cloud::http::Response list_tgw_security_domain(const std::string& api_endpoint_url = "",
                                                          const std::string& CID = "",
                                                          const std::string& tgw_name = "",
                                                          const std::string& domain = "",
                                                          const std::string& keyword_for_log = kLogMarker);
    static cloud::http::Response switch_tgw_security_domain(
        const std::string& api_endpoint_url = "", const std::string& CID = "",
        const std::string& tgw_name = "", const std::string& domain = "", const std::string& gw_name = "",
        const std::string& vpc_name = "", const std::string& vpc_cidr = "",
        const std::string& keyword_for_log = kLogMarker);

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    static cloud::http::Options connectionOptions(bool changing);

    static inline bool DryRun_ = false;
    static inline std::optional<std::string> caBundle_;
    static inline std::optional<Limits> limits_;
};

}  // namespace kelvo::arm
