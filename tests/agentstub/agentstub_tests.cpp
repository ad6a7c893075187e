/*
 * Runs the agent stub as a child process and checks what it leaves behind: a record file with one
 * entry per run, its output lines and its exit code.
 */
#include <gtest/gtest.h>

#include "platform/execute.h"
#include "support/agentstub.h"
#include "support/testfiles.h"

using namespace testing_support;

// The stand-in's record of its runs, as the supervisor's tests read it.
TEST(AgentStub, RecordsCommandLineAndConfiguration) {
  ScratchFolder dir;
  const std::string record = dir.file("record.bin");
  const std::string config = dir.file("plimoX.xml");
  // The length 8 takes in the zero byte, the x and the literal's own end zero, so a record cut at
  // a zero would fail the comparison.
  const std::string content = std::string("<a>\r\n\0x", 8);
  writeFile(config, content);
  ScopedEnvironmentVariable recordTo("AGENTSTUB_RECORD", record);
  ScopedAgentScript script("");
  const std::string stub = "\"" + agentStubPath() + "\"";
  const std::string withConfig = stub + " configFile=\"" + config + "\" parentProcID=\"12\"";
  const std::string missing = stub + " configFile=\"" + dir.file("none.xml") + "\"";
  for (const std::string& cmd : {withConfig, missing, stub})
    ASSERT_EQ(platform::Execute(cmd, [](std::string_view) {}), 0u) << cmd;

  auto runs = parseAgentRecord(readFile(record));
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].commandLine, withConfig);
  EXPECT_TRUE(runs[0].configNamed);
  EXPECT_EQ(runs[0].config, content);
  EXPECT_EQ(runs[1].commandLine, missing);
  EXPECT_TRUE(runs[1].configNamed);
  // A named file that does not exist leaves config without a value, while configNamed stays true.
  EXPECT_FALSE(runs[1].config);
  EXPECT_EQ(runs[2].commandLine, stub);
  EXPECT_FALSE(runs[2].configNamed);
}

TEST(AgentStub, BadStepEndsWithCodeTwo) {
  ScopedAgentScript script("out:a\\n;jump");
  std::vector<std::string> lines;
  EXPECT_EQ(
      platform::Execute("\"" + agentStubPath() + "\"", [&](std::string_view l) { lines.emplace_back(l); }),
      2u);
  // The step before the bad one still runs, so the message is the second line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "agentstub: unknown step 'jump'");
}
