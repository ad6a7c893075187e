#include "plugin/plimoxthread.h"

#include <cstdint>
#include <string>
#include <utility>

#include "platform/oserror.h"
#include "platform/paths.h"
#include "platform/stringlist.h"
#include "plugin/configdoc.h"
#include "runner/smplexec.h"

namespace plugin {

using platform::folderOf;

namespace {

// A reference to the module that holds an address, released unless handed on.
class ModuleRef {
 public:
  explicit ModuleRef(const void* address) {
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module_))
      platform::raiseOSError("Cannot hold the module loaded", GetLastError());
  }
  ModuleRef(const ModuleRef&) = delete;
  ModuleRef& operator=(const ModuleRef&) = delete;
  ~ModuleRef() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE get() const { return module_; }
  HMODULE release() { return std::exchange(module_, nullptr); }

 private:
  HMODULE module_ = nullptr;
};

// Creates the folder and every missing folder above it. Failures are left to
// the first use of the folder.
void createFolderWithParents(const std::string& folder) {
  std::string path = platform::withoutTrailingBackslashes(folder);
  if (path.empty()) return;
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  createFolderWithParents(folderOf(path));
  CreateDirectoryA(path.c_str(), nullptr);
}

std::string quoted(const std::string& name, const std::string& value) { return name + "=\"" + value + "\""; }

}  // namespace

void WorkerStop::killSelfAndChild() {
  if (fEnded.load()) return;
  // The flag first: a worker woken by the event always finds it set.
  fTerminated.store(true);
  fAbortChild.SetEvent();
}

TPlimoXThread::TPlimoXThread(platform::IXmlDocumentPtr aConfigData, std::shared_ptr<WorkerStop> stop,
                             DWORD pauseMs, HMODULE module)
    : fConfigData(std::move(aConfigData)), fStop(std::move(stop)), fPauseMs(pauseMs), fModule(module) {}

std::shared_ptr<WorkerStop> TPlimoXThread::CreateWithConfig(platform::IXmlDocumentPtr aConfigData,
                                                            DWORD pauseMs, BeforeStart beforeStart) {
  auto stop = std::make_shared<WorkerStop>();
  ModuleRef module(reinterpret_cast<const void*>(&threadMain));
  std::unique_ptr<TPlimoXThread> worker(
      new TPlimoXThread(std::move(aConfigData), stop, pauseMs, module.get()));
  DWORD id = 0;
  stop->fThreadHandle.reset(CreateThread(nullptr, 0, &threadMain, worker.get(), CREATE_SUSPENDED, &id));
  if (!stop->fThreadHandle) platform::raiseOSError("Cannot create the worker thread", GetLastError());
  if (beforeStart != nullptr) beforeStart(*stop);
  if (ResumeThread(stop->threadHandle()) == static_cast<DWORD>(-1)) {
    DWORD error = GetLastError();
    TerminateThread(stop->threadHandle(), 0);  // it never ran
    WaitForSingleObject(stop->threadHandle(), INFINITE);
    platform::raiseOSError("Cannot start the worker thread", error);
  }
  // The running thread owns these now.
  worker.release();
  module.release();
  return stop;
}

DWORD WINAPI TPlimoXThread::threadMain(void* self) {
  HMODULE module = static_cast<TPlimoXThread*>(self)->fModule;
  {
    std::unique_ptr<TPlimoXThread> worker(static_cast<TPlimoXThread*>(self));
    try {
      worker->execute();
    } catch (...) {
      // The first failure ends the supervision; nobody is told.
    }
    worker->fStop->fEnded.store(true);
  }
  // Everything of ours is destroyed; our code may go once this returns.
  FreeLibraryAndExitThread(module, 0);
}

void TPlimoXThread::execute() {
  if (Terminated()) return;
  auto root = fConfigData->DocumentElement();
  // A stop request ends the waits on a busy file, and with them the save.
  // The flag, too: the runner may have used up the event's signal.
  const platform::BusyFilePause busyPause = [this](DWORD ms) {
    return !Terminated() &&
           platform::WaitForMultipleObjects({&fStop->fAbortChild}, ms) == platform::WaitResult::Timeout;
  };
  for (;;) {
    completeConfig(*fConfigData, hostExecutableFolder());
    const std::string selfPath = root->Values(kSelfPath);
    const std::string execFile = selfPath + kAgentFileName;
    const std::string confFile = selfPath + kAgentConfigFileName;
    // It holds the upload password in clear.
    fConfigData->Save(confFile, {.privateToUser = true, .busyPause = busyPause});

    platform::TJclStringList exeParam;
    exeParam.AddArgs(quoted("configFile", confFile),
                     quoted("parentProcID", std::to_string(static_cast<int32_t>(GetCurrentProcessId()))));
    if (Terminated()) return;
    auto execData = runner::TSmplFileExec::doExec(execFile, exeParam.Join(" "), nullptr, &fStop->fAbortChild);

    // Moved, not copied: the output may be large, in the host's memory.
    platform::TJclStringList textData = execData->takeOutputLines();
    const std::string logsFile = root->Values(kLogsFile);
    createFolderWithParents(folderOf(logsFile));
    textData.SaveToFile(logsFile, busyPause);
    if (Terminated()) return;

    platform::WaitForMultipleObjects({&fStop->fAbortChild}, fPauseMs);
    if (Terminated()) return;
  }
}

}  // namespace plugin
