#include "support/agentstub.h"

#include <stdexcept>

namespace testing_support {

std::string programFolder() {
  char path[MAX_PATH];
  DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, len);
  // Cuts after the last backslash, so C:\t\a.exe gives C:\t\. Without a backslash, npos + 1 wraps
  // to 0 and the result is empty.
  return s.substr(0, s.find_last_of('\\') + 1);
}

std::string agentStubPath() { return programFolder() + "plimoX.exe"; }

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string& value)
    : name_(std::move(name)) {
  DWORD len = GetEnvironmentVariableA(name_.c_str(), nullptr, 0);
  if (len > 0) {
    std::string old(len, '\0');
    // The first call counts the terminating zero, this one does not: for abc they give 4 and 3,
    // and resize drops the extra byte. A variable that is set but empty gives 1 first, so it is
    // remembered as empty and not as unset.
    old.resize(GetEnvironmentVariableA(name_.c_str(), old.data(), len));
    previous_ = std::move(old);
  }
  SetEnvironmentVariableA(name_.c_str(), value.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  // A null value deletes the variable, which puts back the state of one that was not set before.
  SetEnvironmentVariableA(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

HostInheritableHandles::HostInheritableHandles() {
  // Not inheritable; they push the values of the handles below upwards.
  constexpr int kPadding = 512;
  for (int i = 0; i < kPadding; ++i) padding_.emplace_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  event_.reset(CreateEventA(&inheritable, TRUE, FALSE, nullptr));
  HANDLE read = nullptr, write = nullptr;
  if (!event_ || !CreatePipe(&read, &write, &inheritable, 0))
    throw std::runtime_error("cannot make inheritable handles");
  pipeRead_.reset(read);
  pipeWrite_.reset(write);
}

std::vector<unsigned long> HostInheritableHandles::values() const {
  std::vector<unsigned long> v;
  for (HANDLE h : {event_.get(), pipeRead_.get(), pipeWrite_.get()})
    v.push_back(static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(h)));
  return v;
}

std::string HostInheritableHandles::reportSteps() const {
  std::string steps;
  for (unsigned long v : values())
    steps += (steps.empty() ? "" : ";") + std::string("handle:") + std::to_string(v);
  return steps;
}

std::vector<std::string> HostInheritableHandles::notInheritedLines() const {
  std::vector<std::string> lines;
  for (unsigned long v : values()) lines.push_back("handle=" + std::to_string(v) + " invalid");
  return lines;
}

namespace {

class RecordReader {
 public:
  explicit RecordReader(const std::string& data) : data_(data) {}
  bool atEnd() const { return pos_ == data_.size(); }
  std::string line() {
    std::size_t end = data_.find('\n', pos_);
    if (end == std::string::npos) fail();
    std::string s = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }
  // "<keyword> <length>\n<bytes>\n"
  std::string block(const std::string& header, const std::string& keyword) {
    if (header.rfind(keyword + " ", 0) != 0) fail();
    std::size_t size = std::stoul(header.substr(keyword.size() + 1));
    // The block needs size + 1 bytes, the last being the newline. With size 5 and only 5 bytes
    // left the record was cut off, and fail() throws.
    if (data_.size() - pos_ < size + 1 || data_[pos_ + size] != '\n') fail();
    std::string s = data_.substr(pos_, size);
    pos_ += size + 1;
    return s;
  }
  [[noreturn]] static void fail() { throw std::runtime_error("malformed agent record"); }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<AgentRun> parseAgentRecord(const std::string& data) {
  std::vector<AgentRun> runs;
  RecordReader in(data);
  while (!in.atEnd()) {
    AgentRun run;
    // line() has moved past the header before block() reads, so the counted bytes start at pos_.
    run.commandLine = in.block(in.line(), "cmdline");
    std::string next = in.line();
    // This must come before the general config prefix, which it also matches; block() would then
    // try to read the word missing as a length.
    if (next == "config missing") {
      run.configNamed = true;
      next = in.line();
    } else if (next.rfind("config ", 0) == 0) {
      run.configNamed = true;
      run.config = in.block(next, "config");
      next = in.line();
    }
    if (next != "end") RecordReader::fail();
    runs.push_back(std::move(run));
  }
  return runs;
}

std::string longLinesScript(std::size_t count, const std::string& prefix, std::size_t length,
                            const std::string& fill) {
  std::string script;
  for (std::size_t i = 0; i < count; ++i)
    script += "out:" + prefix + ";bytes:" + std::to_string(length) + ":" + fill + ";out:\\n;";
  return script;
}

std::vector<Flood> floods() {
  const std::string line(99, 'x');
  constexpr std::size_t kMiB = 1024 * 1024;
  return {
      {"lines without end", "forever:" + line + "\\n"},
      {"one endless line", "forever:" + line},
      {"1.5 GB of lines, then exit code 0", "bytes:1500000000:" + line + "\\n;exit:0"},
      {"empty lines without end", "forever:\\n"},
      {"200 lines of 1 MiB of brackets", longLinesScript(200, "", kMiB, "[")},
      {"300 lines of 576 KiB", longLinesScript(300, "", 576 * 1024)},
      {"200 bracketed 1 MiB lines that match", longLinesScript(200, "[] [TXT] ", kMiB)},
  };
}

std::vector<KeptOutput> keptOutputs() {
  constexpr long long kMiB = 1024 * 1024;
  return {
      // Most of a 1 MiB block would be left over by each line.
      {"200 lines of 576 KiB", longLinesScript(200, "", 576 * 1024), 200 * (576 * 1024 + 2)},
      // A large index of lines.
      {"2^24 + 1 lines of one byte", "repeat:16777217:x\\n", 16777217LL * 3},
      {"120 bracketed 1 MiB lines that match", longLinesScript(120, "[] [TXT] ", kMiB), 120 * (kMiB + 9 + 2)},
  };
}

}  // namespace testing_support
