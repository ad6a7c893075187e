#pragma once
// Driving the agent stand-in (plimoX.exe, tools/agentstub): where it lies,
// its script in the environment, and the record it keeps of its runs.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"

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

// Inheritable handles of this process, made before the agent is started: an
// event and both ends of an anonymous pipe. Their values lie above those of a
// freshly started stand-in's own handles, so a valid handle of such a value
// in the agent can only be an inherited one.
class HostInheritableHandles {
 public:
  HostInheritableHandles();
  // The stand-in's steps that report on each of them ("handle:VALUE;...").
  std::string reportSteps() const;
  // The lines that those steps write when none of them was inherited.
  std::vector<std::string> notInheritedLines() const;

 private:
  std::vector<platform::UniqueHandle> padding_;
  platform::UniqueHandle event_, pipeRead_, pipeWrite_;
  std::vector<unsigned long> values() const;
};

// One run of the stand-in as it recorded it (AGENTSTUB_RECORD).
struct AgentRun {
  std::string commandLine;
  bool configNamed = false;           // the command line held configFile="..."
  std::optional<std::string> config;  // its content, when it could be read
};

// A script for `count` lines, each `prefix` and then `length` bytes of
// `fill`. The script stays short: Wine cuts an environment variable's value
// to the low 16 bits of its length, so a long text cannot be in it.
std::string longLinesScript(std::size_t count, const std::string& prefix, std::size_t length,
                            const std::string& fill = "a");

// Scripts of agents whose output is far more than a run may keep, by name.
struct Flood {
  const char* name;
  std::string script;
};
std::vector<Flood> floods();

// Scripts of agents whose output stays just under what a run may keep, by
// name, with the size of the log written from it (CR LF line ends).
struct KeptOutput {
  const char* name;
  std::string script;
  long long logSize;
};
std::vector<KeptOutput> keptOutputs();

// Parses a record file's content; throws std::runtime_error when malformed.
std::vector<AgentRun> parseAgentRecord(const std::string& data);

}  // namespace testing_support
