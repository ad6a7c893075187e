// plimoX.exe stand-in: an upload agent that does what its script says.
//
// It takes its orders from its environment, which it inherits from the
// program that starts it.
//
// AGENTSTUB_SCRIPT: steps separated by ';', run in order; after the last
// step the stub exits with code 0. A TEXT may hold the escapes \r \n \t \0
// \\ \; and \xHH (two hex digits, any byte). Steps:
//   out:TEXT        writes TEXT to standard output (one write)
//   err:TEXT        writes TEXT to standard error (one write)
//   repeat:N:TEXT   writes TEXT N times to standard output, in large writes
//   bytes:N:TEXT    writes N bytes (up to 2^64 - 1) of TEXT repeated, the last
//                   copy cut short, to standard output in 1 MB writes
//   forever:TEXT    writes TEXT repeated to standard output without end, in
//                   1 MB writes, until the stub is ended or the writes fail
//   sleep:MS        sleeps MS milliseconds
//   pid             writes "pid=<its process id>\n" to standard output
//   cmdline         writes its command line and "\n" to standard output
//   grandchild:MS   starts a copy of itself that inherits its handles (its
//                   standard output and error included) and sleeps MS
//                   milliseconds; writes "grandchild=<its id>\n"
//   signal:NAME     signals the named event NAME (created when missing)
//   handle:VALUE    looks at the handle VALUE (decimal), one that the test
//                   made before it started the stub; writes
//                   "handle=VALUE flags=<GetHandleInformation's flags>\n",
//                   or "handle=VALUE invalid\n" when it is no handle here
//   console         writes "console window=yes\n" or "console window=no\n"
//                   (GetConsoleWindow), then "console shared with=<ids>\n":
//                   the other processes attached to its console, if any
//   stdin           reads standard input to its end when it is a pipe or a
//                   file and writes "stdin=<the bytes read>\n"; otherwise
//                   (no handle, or a console) writes "stdin none\n"
//   stdoutname      writes "stdout=<the name of the pipe that is its
//                   standard output>\n", or "stdout unnamed\n"
//   wait:NAME       waits for the named auto-reset event NAME
//   lock:PATH       opens PATH (a TEXT; created when missing) without any
//                   sharing and holds it open until the stub ends
//   crash           an access violation (exit code 3221225477)
//   hang            sleeps for ever
//   exit:CODE       exits with CODE, an unsigned decimal (0 to 4294967295)
// A step it does not understand is reported on standard error and ends the
// stub with exit code 2.
//
// AGENTSTUB_RECORD=<path>: before the script runs, the stub appends one
// record of its run to that file, in one write:
//   cmdline <N>\n<the N bytes of its command line>\n
//   config <M>\n<the M bytes of the file>\n   when the command line holds
//                                             configFile="PATH" and PATH
//                                             can be read
//   config missing\n                          when it holds configFile="PATH"
//                                             and PATH cannot be read
//   end\n
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"

namespace {

using platform::UniqueHandle;

std::string environment(const char* name) {
  DWORD len = GetEnvironmentVariableA(name, nullptr, 0);
  if (len == 0) return std::string();
  std::string value(len, '\0');
  value.resize(GetEnvironmentVariableA(name, value.data(), len));
  return value;
}

void writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) || done == 0) return;
    bytes.remove_prefix(done);
  }
}

void out(std::string_view bytes) { writeAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes); }

[[noreturn]] void fail(const std::string& why) {
  writeAll(GetStdHandle(STD_ERROR_HANDLE), "agentstub: " + why + "\n");
  ExitProcess(2);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      s += text[i];
      continue;
    }
    if (++i == text.size()) fail("escape at the end of a text");
    switch (text[i]) {
      case 'r':
        s += '\r';
        break;
      case 'n':
        s += '\n';
        break;
      case 't':
        s += '\t';
        break;
      case '0':
        s += '\0';
        break;
      case '\\':
        s += '\\';
        break;
      case ';':
        s += ';';
        break;
      case 'x': {
        int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) fail("bad \\x escape");
        s += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        fail(std::string("unknown escape \\") + text[i]);
    }
  }
  return s;
}

// Splits at every ';' that no backslash escapes; escapes stay in the steps.
std::vector<std::string> splitSteps(std::string_view script) {
  std::vector<std::string> steps;
  std::string step;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\\' && i + 1 < script.size()) {
      step += script[i];
      step += script[++i];
    } else if (script[i] == ';') {
      steps.push_back(std::move(step));
      step.clear();
    } else {
      step += script[i];
    }
  }
  if (!step.empty()) steps.push_back(std::move(step));
  return steps;
}

unsigned long number(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v > 0xFFFFFFFFull) fail("bad number '" + s + "'");
  return static_cast<unsigned long>(v);
}

void repeat(unsigned long count, const std::string& text) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::string block;
  block.reserve(kBlock + text.size());
  for (unsigned long i = 0; i < count; ++i) {
    block += text;
    if (block.size() >= kBlock) {
      out(block);
      block.clear();
    }
  }
  out(block);
}

// Writes `total` bytes of text repeated, or without end when total is none.
void writeRepeated(const std::string& text, const unsigned long long* total) {
  if (text.empty()) fail("an empty text to repeat");
  constexpr std::size_t kBlock = 1024 * 1024;
  std::string block;
  while (block.size() < kBlock) block += text;
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  for (unsigned long long left = total ? *total : ~0ull; left > 0;) {
    const DWORD n = static_cast<DWORD>(std::min<unsigned long long>(left, block.size()));
    DWORD done = 0;
    if (!WriteFile(h, block.data(), n, &done, nullptr) || done == 0) return;
    if (total) left -= done;
  }
}

std::string selfPath() {
  char path[MAX_PATH];
  DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, len);
}

void startGrandchild(unsigned long sleepMs) {
  std::string script = "sleep:" + std::to_string(sleepMs);
  SetEnvironmentVariableA("AGENTSTUB_SCRIPT", script.c_str());
  SetEnvironmentVariableA("AGENTSTUB_RECORD", nullptr);
  std::string cmd = "\"" + selfPath() + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    fail("cannot start a grandchild");
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  out("grandchild=" + std::to_string(pi.dwProcessId) + "\n");
}

void reportHandle(unsigned long value) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
  DWORD flags = 0;
  std::string text = "handle=" + std::to_string(value);
  text += GetHandleInformation(h, &flags) ? " flags=" + std::to_string(flags) : std::string(" invalid");
  out(text + "\n");
}

void reportConsole() {
  out(GetConsoleWindow() != nullptr ? "console window=yes\n" : "console window=no\n");
  DWORD ids[64];
  const DWORD count = GetConsoleProcessList(ids, 64);
  std::string others;
  for (DWORD i = 0; i < count && i < 64; ++i)
    if (ids[i] != GetCurrentProcessId()) others += (others.empty() ? "" : " ") + std::to_string(ids[i]);
  out("console shared with=" + others + "\n");
}

void reportStandardInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  // A console (one of its own, when it was given none) would wait for typing.
  const DWORD type = GetFileType(in);
  if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) {
    out("stdin none\n");
    return;
  }
  std::string bytes;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  out("stdin=" + bytes + "\n");
}

void reportStandardOutputName() {
  // FILE_NAME_INFO with room for the name.
  alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR)];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  if (!GetFileInformationByHandleEx(GetStdHandle(STD_OUTPUT_HANDLE), FileNameInfo, info, sizeof buffer)) {
    out("stdout unnamed\n");
    return;
  }
  std::string name;
  for (DWORD i = 0; i < info->FileNameLength / sizeof(WCHAR); ++i)
    name += static_cast<char>(info->FileName[i]);
  out("stdout=" + name + "\n");
}

UniqueHandle namedEvent(const std::string& name) {
  UniqueHandle e(CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
  if (!e) fail("cannot open event " + name);
  return e;
}

void runStep(const std::string& step) {
  std::string_view s = step;
  std::size_t colon = s.find(':');
  std::string_view verb = s.substr(0, colon);
  std::string_view arg = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
  if (verb == "out") {
    out(unescape(arg));
  } else if (verb == "err") {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), unescape(arg));
  } else if (verb == "repeat") {
    std::size_t sep = arg.find(':');
    if (sep == std::string_view::npos) fail("repeat needs N:TEXT");
    repeat(number(arg.substr(0, sep)), unescape(arg.substr(sep + 1)));
  } else if (verb == "bytes") {
    std::size_t sep = arg.find(':');
    if (sep == std::string_view::npos) fail("bytes needs N:TEXT");
    std::string n(arg.substr(0, sep));
    char* end = nullptr;
    const unsigned long long total = std::strtoull(n.c_str(), &end, 10);
    if (n.empty() || *end != '\0') fail("bad number '" + n + "'");
    writeRepeated(unescape(arg.substr(sep + 1)), &total);
  } else if (verb == "forever") {
    writeRepeated(unescape(arg), nullptr);
  } else if (verb == "sleep") {
    Sleep(number(arg));
  } else if (verb == "pid") {
    out("pid=" + std::to_string(GetCurrentProcessId()) + "\n");
  } else if (verb == "cmdline") {
    out(std::string(GetCommandLineA()) + "\n");
  } else if (verb == "grandchild") {
    startGrandchild(number(arg));
  } else if (verb == "signal") {
    SetEvent(namedEvent(std::string(arg)).get());
  } else if (verb == "handle") {
    reportHandle(number(arg));
  } else if (verb == "console") {
    reportConsole();
  } else if (verb == "stdin") {
    reportStandardInput();
  } else if (verb == "stdoutname") {
    reportStandardOutputName();
  } else if (verb == "wait") {
    WaitForSingleObject(namedEvent(std::string(arg)).get(), INFINITE);
  } else if (verb == "lock") {
    std::string path = unescape(arg);
    static std::vector<UniqueHandle> held;  // until the stub ends
    held.emplace_back(
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
    if (!held.back()) fail("cannot lock " + path);
  } else if (verb == "crash") {
    *static_cast<volatile int*>(nullptr) = 0;
  } else if (verb == "hang") {
    for (;;) Sleep(INFINITE);
  } else if (verb == "exit") {
    ExitProcess(number(arg));
  } else {
    fail("unknown step '" + step + "'");
  }
}

bool readFile(const std::string& path, std::string& content) {
  UniqueHandle f(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  if (!f) return false;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got > 0) content.append(buf, got);
  return true;
}

std::string configFileArgument(const std::string& commandLine, bool& named) {
  static constexpr std::string_view key = "configFile=\"";
  std::size_t start = commandLine.find(key);
  named = start != std::string::npos;
  if (!named) return std::string();
  start += key.size();
  std::size_t end = commandLine.find('"', start);
  return commandLine.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void record(const std::string& path) {
  std::string commandLine = GetCommandLineA();
  std::string entry = "cmdline " + std::to_string(commandLine.size()) + "\n" + commandLine + "\n";
  bool named = false;
  std::string config = configFileArgument(commandLine, named);
  if (named) {
    std::string content;
    if (readFile(config, content))
      entry += "config " + std::to_string(content.size()) + "\n" + content + "\n";
    else
      entry += "config missing\n";
  }
  entry += "end\n";
  // Agents of several workers may append at the same time.
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueHandle f(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, 0, nullptr));
    if (f) {
      writeAll(f.get(), entry);
      return;
    }
    Sleep(20);
  }
  fail("cannot append to " + path);
}

}  // namespace

int main() {
  std::string recordPath = environment("AGENTSTUB_RECORD");
  if (!recordPath.empty()) record(recordPath);
  for (const std::string& step : splitSteps(environment("AGENTSTUB_SCRIPT"))) runStep(step);
  return 0;
}
