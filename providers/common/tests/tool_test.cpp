// The shared helpers on their own.
#include "core/tests/support.hpp"
#include "zantu/providers/common/tool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantu::providers::common {
namespace {

using core::testing::bytes_of;

// One JSON value, as both providers ask their tools for: its kind, and for a
// string the decoded text.
TEST(Tool, ReadJsonAnswer) {
  using Kind = JsonAnswer::Kind;
  // Each case pairs a tool's raw output with the kind and text expected; the text is expected
  // empty for every kind but String.
  struct Case {
    std::string_view out;
    Kind kind;
    std::string_view text;
  };
  // Whitespace and a final newline around the one value are accepted, but anything after it (a
  // word, a second null) makes the answer Other. So do a bare word, an array that holds a string,
  // an unterminated string and empty output. JSON escapes such as \r\n are expected decoded to
  // their own bytes.
  const Case cases[] = {
      {"\"v\"\n", Kind::String, "v"},
      {"\"a\\r\\nb\\n\"\n", Kind::String, "a\r\nb\n"},
      {"\"\"", Kind::String, ""},
      {" null \n", Kind::Null, ""},
      {"None\n", Kind::Other, ""},
      {"\"v\" x", Kind::Other, ""},
      {"null null", Kind::Other, ""},
      {"\"unterminated", Kind::Other, ""},
      {"[\"v\"]", Kind::Other, ""},
      {"", Kind::Other, ""},
  };
  for (const Case& c : cases) {
    const JsonAnswer got = read_json_answer(bytes_of(c.out));
    // The loop runs every case in one test, so the output is streamed to name the case that
    // failed.
    EXPECT_EQ(got.kind, c.kind) << c.out;
    EXPECT_EQ(got.text.view(), c.text) << c.out;
  }
}

// The patterns are searched in the tool's error output as it wrote it, and a
// match that lies wholly inside one of the reference's names, where the name
// stands alone, is passed over: a name never chooses the hint, nor takes away
// the hint of a pattern that holds it.
TEST(Tool, ChooseHintLooksPastTheNames) {
  // One pattern here, "unable to locate credentials", holds the shorter pattern "credential", so
  // cases can tell a match of the long pattern from a match of the short one inside it.
  static constexpr std::array kFirst = {std::string_view("credential"), std::string_view("a--b"),
                                        std::string_view("unable to locate credentials")};
  static constexpr std::array kSecond = {std::string_view("not found")};
  // Groups are tried in their order, not by where they match. In "not found, then bad credential"
  // the kFirst match comes later and still wins. "fallback" comes back only when every match of
  // every group lies inside a name that stands alone.
  static constexpr std::array<HintGroup, 2> kGroups = {{{kFirst, "first"}, {kSecond, "second"}}};
  struct Case {
    std::string_view err;
    // Names are compared without regard to case on either side, and an empty name takes nothing
    // out of the text.
    std::vector<std::string_view> names;
    std::string_view hint, why;
  };
  // Traced: in "secret db-credential was not found" with the name "db-credential", the one
  // "credential" lies wholly inside the name, which has a space on each side. It is passed over,
  // and "not found" chooses "second". With no names the same text gives "first". With
  // "credentialx", the name runs on into a letter, so it is not alone and its "credential" counts.
  const Case cases[] = {
      {"secret db-credential was not found", {"kv1", "db-credential"}, "second", "a name holding a pattern"},
      {"secret DB-Credential was not found", {"kv1", "db-credential"}, "second", "without regard to case"},
      {"secret db-credential was not found", {"KV1", "DB-CREDENTIAL"}, "second", "the names' case neither"},
      {"secret db-credential was not found", {}, "first", "no names, as before"},
      {"at db-credential, db-credential: not found", {"db-credential"}, "second", "every occurrence"},
      {"secret db-credential was not found", {"db", "db-credential"}, "second",
       "the longer name first, though it comes later"},
      {"secret db-credential was not found", {"credential", "db-credential"}, "second",
       "a shorter name inside the longer"},
      {"a-kv-b", {"kv"}, "fallback", "the text is searched as written: no pattern forms where a name stood"},
      {"credentialx failed", {"credential"}, "first", "inside a word of the tool's own it is not the name"},
      {"xcredential failed", {"credential"}, "first", "nor at a word's end"},
      {"'credential': bad credential", {"credential"}, "fallback",
       "standing alone, the tool's own word cannot be told from the name"},
      {"Unable to locate credentials. You can configure credentials by running \"aws configure\".",
       {"eu-west-1", "credentials"}, "first", "a name that is one of the tool's words leaves a pattern holding it"},
      {"Unable to locate credentials.", {"unable", "locate"}, "first", "nor do several such names"},
      {"Secret not found", {"kv1", "not"}, "second", "a pattern that begins with the name"},
      {"Secret not found", {"found"}, "second", "a pattern that ends with the name"},
      {"vault kv1-not found", {"kv1-not"}, "second", "a match that reaches past the name"},
      {"db-credential, db-credential: bad credential", {"db-credential"}, "first",
       "a later match outside the name, after matches inside it"},
      {"not found", {""}, "second", "an empty name takes nothing out"},
      {"db-credential and db-credential-old", {"db-credential-old", "db-credential"}, "fallback",
       "matches inside names of which one begins inside the other"},
      {"db-credential-old, then bad credential", {"db-credential-old", "db-credential"}, "first",
       "a match after places that ended before it"},
      {"\xff" "credential" "\xfe", {"kv"}, "first", "bytes that are not UTF-8 around a pattern"},
      {"not found, then bad credential", {}, "first", "an earlier group wins though its match comes later"},
      {"db-credential: not found; bad credential", {"db-credential"}, "first",
       "a later group's match does not end the search for an earlier group's"},
      {"bad a--b, db-credential", {"db-credential"}, "first",
       "a match before a place that a match of an earlier pattern reached"},
      {"credential-unable to locate credentials", {"credential-unable to locate", "locate credentials"}, "first",
       "a match across two overlapping places, inside neither"},
      {"db-credential-old-credential-new: not found", {"db-credential-old-credential-new", "credential-old"},
       "second", "a place that reaches past a later, shorter one"},
      {"db-credential-old, credential-old, db-credential-old, credential-old: not found",
       {"credential-old", "db-credential-old"}, "second", "names of different lengths, interleaved"},
      {"Unable to locate credentials for db-credential: not found",
       {"unable to locate credentials for db-credential"}, "second", "a name longer than every pattern"},
      {"a--b-a--b", {"a--b-a"}, "first", "a match that begins inside a place and ends past it"},
      {"vault kv1-not found", {"kv1-not found"}, "fallback", "a name that holds only a later group's pattern"},
      {"db-credential: not found", {"", "db-credential"}, "second", "an empty name beside another"},
      {"credential/credential/credential/credential", {"credential/credential"}, "fallback",
       "a name with a short period, alone at every place, each overlapping the last"},
      {"credentialcredentialcredential", {"credentialcredential"}, "first", "the same name never alone"},
      {"credential/credentia/credential/credential/x", {"credential/credential/credential"}, "first",
       "a place that breaks off one byte short"},
      {"................................................ db-credential was not found", {"db-credential"}, "second",
       "a place after a long stretch of text with no part of the name"},
  };
  for (const Case& c : cases) {
    // Each case carries its own reason, which is streamed so that a failure says which rule broke.
    EXPECT_EQ(choose_hint(bytes_of(c.err), c.names, kGroups, "fallback"), c.hint) << c.why;
  }
}

// Each failure of a run takes its own text: only a tool that is missing or
// cannot be executed is blamed on the install.
TEST(Tool, FailureMessageTakesTheTextOfTheFailure) {
  using Kind = ToolFailureKind;
  // The expected messages show how these texts are used, in this order. "{}" in the first is
  // filled for a tool that is missing or not executable, in the second for a failed wait, the
  // third for the time limit and the fourth for output size. The fifth is used as written, and the
  // sixth takes every other start failure: E2BIG, /dev/null and size faults.
  const ToolFailureTexts texts = {"run({})", "wait({})", "limit({})", "large({})", "helper", "start({})"};
  struct Case {
    ToolFailure failure;
    std::string_view message, why;
  };
  // The 131072 in the size-fault message is 32 pages of 4096 bytes, the kMaxEnvStringLen that the
  // runner header documents. With program_ended left at its default the limit text stands alone;
  // set to false, it gains the warning that the tool may still run.
  const Case cases[] = {
      {{.kind = Kind::CouldNotStart, .errnum = ENOENT}, "run(No such file or directory (os error 2))", "no tool"},
      {{.kind = Kind::CouldNotStart, .errnum = EACCES}, "run(Permission denied (os error 13))", "not executable"},
      {{.kind = Kind::CouldNotStart, .errnum = E2BIG},
       "start(exec refused its arguments and environment as too large, with what a `#!` launcher may add to them "
       "(Argument list too long (os error 7)))",
       "exec's refusal for size is not a missing tool"},
      {{.kind = Kind::CouldNotStart, .errnum = ENOENT, .null_device = true},
       "start(cannot open /dev/null for its standard input (No such file or directory (os error 2)))",
       "no /dev/null"},
      {{.kind = Kind::TooLargeToStart,
        .size_fault = core::ExecSizeFault{.kind = core::ExecSizeFaultKind::VariableTooLong, .name = "BIG",
                                          .inherited = true}},
       "start(variable `BIG` of the host's environment is too long to be passed: one environment string holds at "
       "most 131072 bytes, `BIG=` and the final NUL included)",
       "refused before the run"},
      {{.kind = Kind::WaitFailed, .errnum = EINTR}, "wait(Interrupted system call (os error 4))", "wait"},
      {{.kind = Kind::TimedOut}, "limit(15)", "limit"},
      {{.kind = Kind::TimedOut, .program_ended = false},
       "limit(15); it could not be ended and may still be running", "a tool that may outlive the run"},
      {{.kind = Kind::OutputTooLarge}, "large(16777216)", "output"},
      {{.kind = Kind::SupervisorEnded}, "helper", "helper"},
  };
  for (const Case& c : cases) {
    // Worked number: the 15'900 ms limit appears as "limit(15)", so the time is shown in whole
    // seconds, cut down rather than rounded.
    EXPECT_EQ(failure_message(c.failure, std::chrono::milliseconds(15'900), texts), c.message) << c.why;
  }
}

// A launcher that found no command to run exits with 127 and says so; the
// tools themselves never exit with 127.
TEST(Tool, FoundNoCommandNeedsBothTheExitCodeAndThePhrase) {
  struct Case {
    // Absent when no exit code exists, such as a child ended by a signal. The case with nullopt
    // expects false even with the phrase.
    std::optional<std::int32_t> status;
    std::string_view err;
    bool found_none;
  };
  // Both must hold. Exit 127 with "No such file or directory" is false, and the phrase with exit 1
  // is false. The phrase matches in any case, as in "Command Not Found", and can sit anywhere in
  // longer text, such as a launcher's multi-line message.
  const Case cases[] = {
      {127, "pyenv: aws: command not found\n\nThe `aws' command exists in these Python versions:\n  3.11.7\n", true},
      {127, "/usr/local/bin/az: line 2: /opt/az/bin/python3: No such file or directory", false},
      {127, "/usr/local/bin/az: line 2: python3: Command Not Found", true},
      {1, "pyenv: aws: command not found", false},
      {std::nullopt, "command not found", false},
      {127, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(found_no_command(c.status, bytes_of(c.err)), c.found_none) << c.err;
}

// mentions ignores case on the text's side, finds the phrase after bytes that are not UTF-8, needs
// the whole phrase (a match one letter short fails), and answers false for empty text.
TEST(Tool, MentionsWithoutRegardToCase) {
  EXPECT_TRUE(mentions(bytes_of("WARNING: Unable to encode the output with cp1252"), "unable to encode the output"));
  EXPECT_TRUE(mentions(bytes_of("UNABLE TO ENCODE THE OUTPUT"), "unable to encode the output"));
  EXPECT_TRUE(mentions(bytes_of("x\xffunable to encode the output"), "unable to encode the output"));
  EXPECT_FALSE(mentions(bytes_of("Unable to encode the outpu"), "unable to encode the output"));
  EXPECT_FALSE(mentions(bytes_of(""), "unable to encode the output"));
}

}  // namespace
}  // namespace zantu::providers::common
