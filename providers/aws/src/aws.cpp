#include "zantu/providers/aws/aws.hpp"

#include <array>
#include <utility>

#include "zantu/providers/common/tool.hpp"

namespace zantu::providers::aws {
namespace {

using common::fill;

constexpr std::string_view kPrefix = "aws-sm://";

// Each "{}" is filled in order with the values given to fill; kLeadingDash and kInvalidChar take
// the reference first and then the part's name, "region" or "secret name".
constexpr std::string_view kNotAwsUri = "reference `{}` is not an `aws-sm://<region>/<secret>` URI";
constexpr std::string_view kMissingSecret = "aws-sm reference `{}` is missing the `/<secret-name>` part";
constexpr std::string_view kEmptyRegion = "aws-sm reference `{}` has an empty region";
constexpr std::string_view kEmptySecret = "aws-sm reference `{}` has an empty secret name";
constexpr std::string_view kLeadingDash =
    "aws-sm reference `{}` has a {} starting with `-` (refused — it could be read as a CLI flag)";
constexpr std::string_view kInvalidChar = "aws-sm reference `{}` has an invalid character in the {}";
// These six run-failure texts go to common::failure_message together in SystemAwsRunner::run, in
// the order listed there.
constexpr std::string_view kCouldNotRun = "aws-sm: could not run `aws` — is the AWS CLI installed and on PATH? ({})";
constexpr std::string_view kWaitFailed = "aws-sm: waiting on `aws` failed ({})";
constexpr std::string_view kTimedOut = "aws-sm: `aws` timed out after {}s";
constexpr std::string_view kTooLarge = "aws-sm: `aws` printed more than {} bytes";
constexpr std::string_view kHelperEnded =
    "aws-sm: the helper process running `aws` was ended by another process before `aws` exited";
constexpr std::string_view kCannotStart = "aws-sm: `aws` cannot be started: {}";
// Used by parse_secret_string and filled with the secret name first and then the region;
// kUnexpectedOutput has no slot for the output itself.
constexpr std::string_view kEmptyValue = "aws-sm secret `{}` in region `{}` resolved to an empty value";
constexpr std::string_view kBinaryValue =
    "aws-sm secret `{}` in region `{}` is stored as binary (SecretBinary), which is not supported";
constexpr std::string_view kUnexpectedOutput =
    "aws-sm: `aws` printed something other than one JSON string or null for secret `{}` in region `{}` (output "
    "withheld)";
// The message for every failed run: hint, region, secret name, then exit text. With region
// eu-west-1, secret app/key and exit 1 the tests expect "aws-sm: the `aws` invocation failed
// [region=`eu-west-1`, secret=`app/key`, exit=1]".
constexpr std::string_view kFailed = "aws-sm: {} [region=`{}`, secret=`{}`, exit={}]";

// Written in lower case; the tests show they match the tool's text in any case ("aCcEsSdEnIeD"
// matches "accessdenied") and only as plain substrings.
constexpr std::array kEndpointPatterns = {
    std::string_view("could not connect to the endpoint"),
    std::string_view("endpointconnectionerror"),
    std::string_view("invalid region"),
    std::string_view("could not be found for the region"),
    std::string_view("failed to establish a new connection"),
    std::string_view("nodename nor servname"),
    std::string_view("name or service not known"),
    std::string_view("getaddrinfo"),
};
constexpr std::array kAccessPatterns = {
    std::string_view("unable to locate credentials"),
    std::string_view("expiredtoken"),
    std::string_view("token has expired"),
    std::string_view("the security token included in the request is expired"),
    std::string_view("invalidclienttokenid"),
    std::string_view("unrecognizedclientexception"),
    std::string_view("accessdenied"),
    std::string_view("not authorized to perform"),
    std::string_view("sso session associated"),
    std::string_view("forbidden"),
};
// "not found" is broad enough to match "command not found", which is why classify_failure looks
// for a missing command before it consults the table.
constexpr std::array kNotFoundPatterns = {
    std::string_view("resourcenotfoundexception"),
    std::string_view("can't find the specified secret"),
    std::string_view("can't find the resource"),
    std::string_view("was not found"),
    std::string_view("not found"),
};
// Order is priority: the earliest group with any matching pattern wins, wherever the match sits in
// the text, so "forbidden: getaddrinfo" gives the endpoint hint.
constexpr std::array<common::HintGroup, 3> kHintGroups = {{
    {kEndpointPatterns, "the region endpoint is unreachable or the region is invalid"},
    {kAccessPatterns,
     "aws is not authenticated or lacks access (refresh credentials, e.g. `aws sso login`; check the IAM "
     "permission for secretsmanager:GetSecretValue)"},
    {kNotFoundPatterns, "the secret was not found in the region (check the name and your access)"},
}};
// Used when no pattern matches, including when the error output is empty.
constexpr std::string_view kFallbackHint = "the `aws` invocation failed";
// For a launcher that found no command to run: the tool's install, as for
// an `aws` that is not on PATH at all.
constexpr std::string_view kNoCommandHint =
    "`aws` could not find a command to run (is the AWS CLI installed and on PATH?)";

// Bytes outside ASCII are never allowed, so checking bytes is the same as
// checking decoded characters.
bool is_region_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Letters of both cases, digits and the seven characters /_+=.@-; "/" has to be allowed because
// everything after the reference's first slash belongs to the secret name.
bool is_secret_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("/_+=.@-").find(c) != std::string_view::npos;
}

// Returns true for an empty string, but parse only calls it once both parts are known to be
// non-empty.
bool all_of(std::string_view s, bool (*allowed)(char)) {
  for (char c : s) {
    if (!allowed(c)) return false;
  }
  return true;
}

// Wraps a message as the error side of a Result, so each check in parse can return it directly.
std::unexpected<core::CoreError> provider_error(std::string text) {
  return std::unexpected(core::CoreError::provider(std::move(text)));
}

}  // namespace

core::Result<AwsRef> AwsRef::parse(std::string_view reference) {
  if (!reference.starts_with(kPrefix)) return provider_error(fill(kNotAwsUri, {reference}));
  const std::string_view rest = reference.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return provider_error(fill(kMissingSecret, {reference}));
  const std::string_view region = rest.substr(0, slash);
  const std::string_view secret = rest.substr(slash + 1);
  if (region.empty()) return provider_error(fill(kEmptyRegion, {reference}));
  if (secret.empty()) return provider_error(fill(kEmptySecret, {reference}));
  // Each part becomes an argument of its own right after --region or --secret-id, where a leading
  // "-" could be taken as an option.
  if (region.starts_with('-')) return provider_error(fill(kLeadingDash, {reference, "region"}));
  if (!all_of(region, is_region_char)) return provider_error(fill(kInvalidChar, {reference, "region"}));
  if (secret.starts_with('-')) return provider_error(fill(kLeadingDash, {reference, "secret name"}));
  if (!all_of(secret, is_secret_char)) return provider_error(fill(kInvalidChar, {reference, "secret name"}));
  return AwsRef{std::string(region), std::string(secret)};
}

// Each part is passed as a single argument. --query SecretString with --output json makes the tool
// print just that field as one JSON value.
std::vector<std::string> AwsRef::aws_args() const {
  return {"secretsmanager", "get-secret-value", "--secret-id", secret_name, "--region",
          region,           "--query",          "SecretString", "--output", "json"};
}

core::Result<AwsOutput> SystemAwsRunner::run(std::span<const std::string> args,
                                             std::chrono::nanoseconds limit) const {
  // Any failure that run_tool reports becomes one provider error worded by failure_message. A run
  // that finished, with any exit status, is passed on as an AwsOutput.
  auto ran = common::run_tool("aws", args, limit);
  if (!ran) {
    return provider_error(common::failure_message(
        ran.error(), limit, {kCouldNotRun, kWaitFailed, kTimedOut, kTooLarge, kHelperEnded, kCannotStart}));
  }
  return AwsOutput{std::move(ran->stdout_bytes), std::move(ran->stderr_bytes), ran->status};
}

AwsProvider::AwsProvider() : AwsProvider(kToolTimeout, std::make_unique<SystemAwsRunner>()) {}

AwsProvider::AwsProvider(std::chrono::nanoseconds timeout, std::unique_ptr<AwsRunner> runner)
    : timeout_(timeout), runner_(std::move(runner)) {}

// A parse error returns before the runner is called, so a malformed reference never starts the
// tool; runner errors are passed on unchanged.
core::Result<core::SecretValue> AwsProvider::materialize(std::string_view reference) const {
  auto ref = AwsRef::parse(reference);
  if (!ref) return std::unexpected(std::move(ref.error()));
  const std::vector<std::string> args = ref->aws_args();
  // The output (and with it the secret) is wiped when it leaves this scope.
  auto output = runner_->run(args, timeout_);
  if (!output) return std::unexpected(std::move(output.error()));
  // The exit status is checked before the output, so a failed run that still printed a valid
  // string or null is reported as a failure. A missing status, as after a signal, counts as a
  // failure too.
  if (!output->status || *output->status != 0) {
    return std::unexpected(classify_failure(*ref, output->status, output->stderr_bytes.as_bytes()));
  }
  // On success standard error is ignored, even when it holds warnings.
  return parse_secret_string(*ref, output->stdout_bytes.as_bytes());
}

core::Result<core::SecretValue> parse_secret_string(const AwsRef& ref, std::span<const std::uint8_t> stdout_bytes) {
  // read_json_answer sorts the output into String, Null or Other; only String carries decoded
  // text.
  common::JsonAnswer answer = common::read_json_answer(stdout_bytes);
  switch (answer.kind) {
    case common::JsonAnswer::Kind::String:
      // An empty string is refused instead of being returned as an empty secret.
      if (answer.text.empty()) return provider_error(fill(kEmptyValue, {ref.secret_name, ref.region}));
      return core::SecretValue(std::move(answer.text));
    // Null is what --query SecretString prints for a secret that holds only SecretBinary.
    case common::JsonAnswer::Kind::Null:
      return provider_error(fill(kBinaryValue, {ref.secret_name, ref.region}));
    case common::JsonAnswer::Kind::Other:
      break;
  }
  // Other falls out of the switch to here, so the message names the secret and region but never
  // quotes the bytes.
  return provider_error(fill(kUnexpectedOutput, {ref.secret_name, ref.region}));
}

core::CoreError classify_failure(const AwsRef& ref, std::optional<std::int32_t> status,
                                 std::span<const std::uint8_t> stderr_bytes) {
  // Both names go to choose_hint so that copies of them in the tool's error text cannot pick a
  // hint; in the tests a secret named "svc/forbidden" still gets the not-found hint.
  const std::array<std::string_view, 2> names = {ref.region, ref.secret_name};
  // Before the table: "command not found" holds "not found".
  const std::string_view hint = common::found_no_command(status, stderr_bytes)
                                    ? kNoCommandHint
                                    : common::choose_hint(stderr_bytes, names, kHintGroups, kFallbackHint);
  // exit_text gives the number, or "signal" when status is absent, as the tests show.
  return core::CoreError::provider(fill(kFailed, {hint, ref.region, ref.secret_name, common::exit_text(status)}));
}

}  // namespace zantu::providers::aws
