/*
 * Checks three pure helpers on process data: the name and command line built from a ProcessInfo,
 * the masking of secrets in a command line, and the grade and trust derived from a Signing. The
 * masking and signing tests are tables, so a new rule is covered by adding a row.
 */
#include "events/process.h"

#include <gtest/gtest.h>

#include <string>

namespace velko::core::events {
namespace {

TEST(ProcessInfo, ImageNameAndCommandLine) {
  ProcessInfo p;
  p.path = "ls";
  EXPECT_EQ(p.image_name(), "ls");
  p.path = "/usr/bin/";
  // The name is what follows the last slash, so a path that ends in one gives an empty name.
  EXPECT_EQ(p.image_name(), "");
  p.path = "/usr/bin/ls";
  EXPECT_EQ(p.image_name(), "ls");
  EXPECT_EQ(p.command_line(), "");
  p.args = {"ls"};
  EXPECT_EQ(p.command_line(), "ls");
  p.args = {"cp", "a b", "c"};
  // Arguments are joined with single spaces and no quoting, so "a b" can't be told from two
  // arguments afterwards.
  EXPECT_EQ(p.command_line(), "cp a b c");
}

TEST(ProcessInfo, MasksSecrets) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Piped text is masked only after echo or printf, and one mask covers several words. A tight
  // "|sudo -S" gains a space before the bar. An option's value ends at white space, so an empty
  // value, as in "--api-key= y", is still replaced and the y survives.
  const Row rows[] = {
      {"echo hunter2 | sudo -S rm -rf /x", "echo ***** | sudo -S rm -rf /x"},
      {"echo hunter2|sudo -S id", "echo ***** |sudo -S id"},
      {"hunter2 | sudo -S id", "hunter2 | sudo -S id"},
      {"cat pw | sudo -S id", "cat pw | sudo -S id"},
      {"echo pw pw | sudo -S id", "echo ***** | sudo -S id"},
      {"echo a | sudo -S x; printf b | sudo -S y", "echo ***** | sudo -S x; printf ***** | sudo -S y"},
      {"printf '%s' pw\t | sudo -S id", "printf '%s' ***** | sudo -S id"},
      {"tool --token=abc rest", "tool --token=***** rest"},
      {"tool --token abc rest", "tool --token ***** rest"},
      {"tool --token=abc", "tool --token=*****"},
      {"tool --password=pw", "tool --password=*****"},
      {"x--secret=s y", "x--secret=***** y"},
      {"tool --api-key= y", "tool --api-key=***** y"},
      {"tool --passwd p --token t", "tool --passwd ***** --token *****"},
      {"no secrets here", "no secrets here"},
      // A spaced marker anywhere ahead is taken before a tight one.
      {"echo a|sudo -S x; echo b | sudo -S y", "echo a|sudo -S x; echo ***** | sudo -S y"},
      {"echo a | sudo -S x; echo b|sudo -S y", "echo ***** | sudo -S x; echo ***** |sudo -S y"},
      {"echo a|sudo -S x|sudo -S y", "echo ***** |sudo -S x|sudo -S y"},
      {"echo p|sudo -S a | sudo -S b|sudo -S c", "echo p|sudo -S ***** | sudo -S b|sudo -S c"},
      {"printf x|sudo -S|sudo -S| sudo -S", "printf x|sudo -S|sudo ***** | sudo -S"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(redact_command_line(r.in), r.out);
  }
}

TEST(ProcessInfo, ManyTightSudoMarkersAreNotSearchedPastOverAndOver) {
  // Every tight marker used to cost a search of the whole rest for a spaced
  // one: this 1 MiB command line (the size the live source reads) took 85 s
  // of a detection's time.
  std::string text;
  while (text.size() < (1u << 20)) text += "|sudo -S";
  // The marker is 8 bytes long, so the text holds exactly 131072 of them. With no echo or printf
  // ahead there is nothing to mask.
  EXPECT_EQ(redact_command_line(text), text);
  // One echo in front causes one replacement, at the first marker; the others pass through
  // unchanged.
  EXPECT_EQ(redact_command_line("echo pw" + text), "echo ***** " + text);
}

TEST(Signing, GradeAndTrust) {
  struct Row {
    Signing s;
    SigningGrade grade;
    bool trusted;
  };
  // Platform wins over the flags, even with 0x2 set. Otherwise 0x2 outranks a team: alone it gives
  // Invalid, together with 0x1 AdHoc. Flags of 0 don't rule out a team, which still gives
  // Developer. Only Platform and Developer count as trusted.
  const Row rows[] = {
      {{std::nullopt, std::nullopt, 0, true}, SigningGrade::Platform, true},
      {{std::nullopt, std::nullopt, 0x2, true}, SigningGrade::Platform, true},
      {{std::nullopt, "TEAM", 0, false}, SigningGrade::Developer, true},
      {{std::nullopt, std::nullopt, 0, false}, SigningGrade::Unsigned, false},
      {{"id", "TEAM", 0x2, false}, SigningGrade::Invalid, false},
      {{"id", "TEAM", 0x3, false}, SigningGrade::AdHoc, false},
      {{"id", "TEAM", 0x1, false}, SigningGrade::Developer, true},
      {{"id", std::nullopt, 0x1, false}, SigningGrade::SignedNoTeam, false},
      {{std::nullopt, std::nullopt, 0x1, false}, SigningGrade::Unsigned, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].s.grade(), rows[i].grade);
    EXPECT_EQ(rows[i].s.trusted_identity(), rows[i].trusted);
  }
  EXPECT_EQ(signing_grade_name(SigningGrade::SignedNoTeam), "SignedNoTeam");
}

}  // namespace
}  // namespace velko::core::events
