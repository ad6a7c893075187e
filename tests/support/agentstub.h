#pragma once
// Driving the agent stand-in (plimoX.exe, tools/agentstub): where it lies,
// its script in the environment, and the record it keeps of its runs.
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The folder of the running program, with a trailing backslash.
std::string programFolder();
// plimoX.exe beside the running program.
std::string agentStubPath();

// Sets an environment variable for the scope and restores it afterwards;
// children started meanwhile inherit it.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::string& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The stand-in's script for the scope (AGENTSTUB_SCRIPT).
class ScopedAgentScript : public ScopedEnvironmentVariable {
 public:
  explicit ScopedAgentScript(const std::string& script)
      : ScopedEnvironmentVariable("AGENTSTUB_SCRIPT", script) {}
};

// One run of the stand-in as it recorded it (AGENTSTUB_RECORD).
struct AgentRun {
  std::string commandLine;
  bool configNamed = false;           // the command line held configFile="..."
  std::optional<std::string> config;  // its content, when it could be read
};

// Scripts of agents whose output is far more than a run may keep, by name.
struct Flood {
  const char* name;
  std::string script;
};
std::vector<Flood> floods();

// Parses a record file's content; throws std::runtime_error when malformed.
std::vector<AgentRun> parseAgentRecord(const std::string& data);

}  // namespace testing_support
