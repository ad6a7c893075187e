// Replacing whole files: the private access list, hidden and system files,
// and files that another program holds for a moment.
//
// Wine keeps no access lists and lets any attributes replace a hidden file,
// so what it does not do is played by file system calls of the test's own
// (a refused replace, a volume without access lists, Windows' rule for
// hidden files) around the real ones.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/filesecurity.h"
#include "platform/filewriter.h"
#include "platform/stringlist.h"
#include "platform/xmldoc.h"
#include "support/accesslists.h"
#include "support/agentstub.h"
#include "support/testfiles.h"

using namespace testing_support;
using platform::EOSError;
using platform::FileSystemCalls;
using platform::PrivateFileSecurity;
using platform::TFileWriter;

namespace {

void writeWhole(const std::string& path, const std::string& bytes, bool privateToUser,
                const FileSystemCalls& calls = FileSystemCalls::system(),
                const platform::BusyFilePause& pause = {}) {
  TFileWriter file(path, {.privateToUser = privateToUser, .busyPause = pause}, calls);
  file.write(bytes);
  file.commit();
}

// --- the private descriptor ---

std::vector<AclEntry> allowedAll(const std::vector<Sid>& sids) {
  // Keeps the order of sids. Vectors compare element by element, so a test against this list
  // checks the order of the entries as well as their content.
  std::vector<AclEntry> entries;
  for (const auto& sid : sids) entries.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, sid});
  return entries;
}

TEST(PrivateFileSecurity, AdmitsTheUserSystemAndAdministratorsOnlyAndInheritsNothing) {
  const Sid system = sidOf(WinLocalSystemSid), admins = sidOf(WinBuiltinAdministratorsSid);
  struct Case {
    const char* user;
    Sid sid;
    std::vector<AclEntry> entries;
  };
  // The user comes first, then SYSTEM and Administrators. A user who is one of those two is not
  // listed twice: for Administrators the list is admins, system, two entries instead of three.
  const std::vector<Case> cases = {
      {"the process's user", platform::processUserSid(),
       allowedAll({platform::processUserSid(), system, admins})},
      {"a user of its own", sidOf(WinLocalServiceSid),
       allowedAll({sidOf(WinLocalServiceSid), system, admins})},
      {"SYSTEM", system, allowedAll({system, admins})},
      {"Administrators", admins, allowedAll({admins, system})},
  };
  for (const auto& c : cases) {
    PrivateFileSecurity security(c.sid);
    EXPECT_EQ(entriesOf(security.dacl()), c.entries) << c.user;
    EXPECT_TRUE(IsValidSecurityDescriptor(security.descriptor())) << c.user;
    EXPECT_TRUE(IsValidAcl(security.dacl())) << c.user;

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(security.descriptor(), &control, &revision));
    // A protected list takes no inheritable entries from the folder; without this bit the folder
    // could admit further accounts beside the ones listed.
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << c.user;
    EXPECT_TRUE(control & SE_DACL_PRESENT) << c.user;
    EXPECT_FALSE(control & SE_DACL_DEFAULTED) << c.user;
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(security.descriptor(), &present, &dacl, &defaulted));
    // The descriptor points at the very list that dacl() returns, so the entries compared above
    // are the ones that take effect.
    EXPECT_EQ(dacl, security.dacl()) << c.user;

    const SECURITY_ATTRIBUTES* attributes = security.attributes();
    EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(attributes->lpSecurityDescriptor, security.descriptor());
    // The attributes also decide whether the file handle can be inherited; FALSE keeps the open
    // private file out of child processes.
    EXPECT_FALSE(attributes->bInheritHandle);
  }
}

// --- how a private file is written ---

// What the writer asked of CreateFile, the access list it handed over
// included.
struct CreateCall {
  std::string path;
  DWORD disposition;
  DWORD access;
  // False when CreateFile got no security attributes, in which case a new file takes its list from
  // the folder.
  bool withSecurity;
  // Copied out during the call, because the descriptor belongs to the writer and may be gone when
  // the test looks.
  std::vector<AclEntry> entries;
  bool protectedList;
};

struct ReplaceCall {
  std::string from, to;
  std::string fromBytes, toBytes;  // the contents of both as the move began
};

// The real calls, with each one recorded; a test changes what it needs.
struct RecordingCalls {
  std::vector<CreateCall> creates;
  std::vector<ReplaceCall> replaces;
  FileSystemCalls fs{
      [this](const std::string& path, DWORD disposition, DWORD access, SECURITY_ATTRIBUTES* security,
             DWORD attributes) { return create(path, disposition, access, security, attributes); },
      [this](const std::string& from, const std::string& to) { return replace(from, to); },
      [](const std::string&) { return true; }};
  // The answer of a refused move, 0: the real move.
  DWORD refuseReplace = 0;

  HANDLE create(const std::string& path, DWORD disposition, DWORD access, SECURITY_ATTRIBUTES* security,
                DWORD attributes) {
    CreateCall call{path, disposition, access, security != nullptr, {}, false};
    if (security != nullptr) {
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      GetSecurityDescriptorDacl(security->lpSecurityDescriptor, &present, &dacl, &defaulted);
      call.entries = entriesOf(dacl);
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorControl(security->lpSecurityDescriptor, &control, &revision);
      call.protectedList = (control & SE_DACL_PROTECTED) != 0;
    }
    creates.push_back(call);
    return FileSystemCalls::system().create(path, disposition, access, security, attributes);
  }

  bool replace(const std::string& from, const std::string& to) {
    replaces.push_back({from, to, readFile(from), fileExists(to) ? readFile(to) : ""});
    if (refuseReplace != 0) {
      SetLastError(refuseReplace);
      return false;
    }
    return FileSystemCalls::system().replace(from, to);
  }
};

std::vector<AclEntry> privateList() {
  return allowedAll(
      {platform::processUserSid(), sidOf(WinLocalSystemSid), sidOf(WinBuiltinAdministratorsSid)});
}

// The names in the folder.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return names;
}

class PrivateWrite : public ::testing::Test {
 protected:
  // An existing file that everyone may write: another account's, or one
  // with the folder's list.
  void existingOpenToEveryone() {
    writeFile(path, old);
    openToEveryone(path);
  }
  // The content was written only into a new file beside the target, made
  // with the private list, and moved over the target once it was whole.
  void expectWrittenAsideAndMoved() {
    ASSERT_EQ(fake.creates.size(), 1u);
    const CreateCall& made = fake.creates[0];
    EXPECT_NE(made.path, path);
    EXPECT_EQ(folderOf(made.path), folderOf(path));
    EXPECT_EQ(made.disposition, (DWORD)CREATE_NEW) << "a file someone put there first could be taken";
    ASSERT_TRUE(made.withSecurity) << "created with the folder's inherited list";
    EXPECT_TRUE(made.protectedList);
    EXPECT_EQ(made.entries, privateList());
    ASSERT_EQ(fake.replaces.size(), 1u);
    EXPECT_EQ(fake.replaces[0].from, made.path);
    EXPECT_EQ(fake.replaces[0].to, path);
    EXPECT_EQ(fake.replaces[0].fromBytes, secret);
  }
  static std::string folderOf(const std::string& p) { return p.substr(0, p.rfind('\\')); }

  ScratchFolder dir;
  const std::string path = dir.file("private.xml");
  const std::string old = "old content, longer than the new";
  // Past the writer's buffer, so that it reaches the file in several writes.
  const std::string secret = "<Password>s3cret</Password>" + std::string(200000, 'x');
  RecordingCalls fake;
};

TEST_F(PrivateWrite, NewFileGetsItsListAtCreation) {
  writeWhole(path, secret, true, fake.fs);
  EXPECT_EQ(readFile(path), secret);
  // Wine turns the list into mode bits: the world may not write.
  EXPECT_FALSE(worldMayWrite(path));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"private.xml"});
  expectWrittenAsideAndMoved();
}

TEST_F(PrivateWrite, ExistingFileIsReplacedWholeByOneWithOurList) {
  // Open to everyone: whether its list is ours to change or not (another
  // account's file), the content never goes into it.
  existingOpenToEveryone();
  writeWhole(path, secret, true, fake.fs);
  EXPECT_EQ(readFile(path), secret);
  EXPECT_FALSE(worldMayWrite(path)) << "the content lies under the old file's list";
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"private.xml"});
  ASSERT_NO_FATAL_FAILURE(expectWrittenAsideAndMoved());
  EXPECT_EQ(fake.replaces[0].toBytes, old) << "the old file was written before the move";
}

TEST_F(PrivateWrite, RefusedReplaceFailsTheSaveAndLeavesTheOldFileAlone) {
  // Denied: a delete the old file's list does not allow; sharing: another
  // program holds it for the whole bound.
  for (DWORD refusal :
       {(DWORD)ERROR_ACCESS_DENIED, (DWORD)ERROR_SHARING_VIOLATION, (DWORD)ERROR_FILE_EXISTS}) {
    existingOpenToEveryone();
    fake.refuseReplace = refusal;
    fake.replaces.clear();
    int pauses = 0;
    try {
      writeWhole(path, secret, true, fake.fs, [&](DWORD) { return ++pauses, true; });
      ADD_FAILURE() << "saved where the move was refused: " << refusal;
    } catch (const EOSError& e) {
      EXPECT_EQ(e.code(), refusal);
    }
    const bool busy = refusal != ERROR_FILE_EXISTS;
    EXPECT_EQ(fake.replaces.size(), busy ? platform::kBusyFileRetries + 1u : 1u) << refusal;
    EXPECT_EQ(pauses, busy ? platform::kBusyFileRetries : 0) << refusal;
    EXPECT_EQ(readFile(path), old) << refusal;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"private.xml"}) << "the new file stays behind";
  }
}

TEST_F(PrivateWrite, FailedWriteLeavesNoNewFile) {
  existingOpenToEveryone();
  // A handle that cannot write: the write fails as on a full disk.
  fake.fs.create = [](const std::string& p, DWORD disposition, DWORD, SECURITY_ATTRIBUTES* security,
                      DWORD attributes) {
    return FileSystemCalls::system().create(p, disposition, GENERIC_READ, security, attributes);
  };
  EXPECT_THROW(writeWhole(path, secret, true, fake.fs), EOSError);
  EXPECT_TRUE(fake.replaces.empty());
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"private.xml"});
}

TEST_F(PrivateWrite, NameSomeoneTookFirstIsPassedOver) {
  // Every name the writer tries is already there, until the third.
  int tries = 0;
  fake.fs.create = [&](const std::string& p, DWORD disposition, DWORD access, SECURITY_ATTRIBUTES* security,
                       DWORD attributes) {
    if (++tries < 3) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    return fake.create(p, disposition, access, security, attributes);
  };
  writeWhole(path, secret, true, fake.fs);
  EXPECT_EQ(readFile(path), secret);
  expectWrittenAsideAndMoved();
}

TEST_F(PrivateWrite, VolumeWithoutAccessListsGetsAPlainFile) {
  fake.fs.volumeKeepsAccessLists = [](const std::string&) { return false; };
  for (bool existing : {false, true}) {
    if (existing) existingOpenToEveryone();
    fake.creates.clear();
    writeWhole(path, secret, true, fake.fs);
    EXPECT_EQ(readFile(path), secret) << existing;
    ASSERT_EQ(fake.creates.size(), 1u) << existing;
    EXPECT_EQ(fake.creates[0].path, path) << existing;
    EXPECT_EQ(fake.creates[0].disposition, (DWORD)CREATE_ALWAYS) << existing;
    EXPECT_FALSE(fake.creates[0].withSecurity) << existing;
    EXPECT_TRUE(fake.replaces.empty()) << existing;
    if (existing) {
      EXPECT_TRUE(worldMayWrite(path));
    }
  }
}

// --- hidden and system files ---

std::string listText(const std::string& path) {
  platform::TJclStringList lines;
  lines.Add("line one");
  lines.Add("line two");
  lines.SaveToFile(path);
  // Every line ends with CR LF, the last one included, 20 bytes in all. The savers return the
  // exact bytes they should have produced, so one loop can check them all.
  return "line one\r\nline two\r\n";
}

std::string documentText(const std::string& path, bool privateToUser) {
  auto doc = platform::CreateXmlDocument("r");
  doc->DocumentElement()->SetValues("Password", "pw");
  doc->Save(path, {.privateToUser = privateToUser, .busyPause = {}});
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\n\t<Password>pw</Password>\r\n</r>";
}

TEST(HiddenFiles, ReplacedFileKeepsItsHiddenAndSystemAttributes) {
  ScratchFolder dir;
  const std::string path = dir.file("kept");
  struct Save {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    std::string (*save)(const std::string& path);
  };
  const Save saves[] = {
      {"log", listText},
      {"plain document", [](const std::string& p) { return documentText(p, false); }},
      {"private document", [](const std::string& p) { return documentText(p, true); }},
  };
  const DWORD kinds[] = {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const auto& save : saves) {
    for (DWORD kind : kinds) {
      // Longer than anything saved here, 20 bytes for the list and 75 for the document, so an old
      // tail left in the file would show.
      writeFile(path, std::string(200, 'o'));
      ASSERT_TRUE(SetFileAttributesA(path.c_str(), kind));
      std::string expected;
      ASSERT_NO_THROW(expected = save.save(path)) << save.name << " " << kind;
      EXPECT_EQ(readFile(path), expected) << save.name << " " << kind;
      // Masked, because the system may set other attributes, such as archive, on a written file.
      EXPECT_EQ(GetFileAttributesA(path.c_str()) & kKept, kind) << save.name << " " << kind;
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
}

// Windows' rule, which Wine does not enforce: CREATE_ALWAYS on an existing
// hidden or system file fails unless the attributes ask for the same.
HANDLE createAsWindows(const std::string& path, DWORD disposition, DWORD access,
                       SECURITY_ATTRIBUTES* security, DWORD attributes) {
  constexpr DWORD kRuled = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DWORD existing = GetFileAttributesA(path.c_str());
  if (disposition == CREATE_ALWAYS && existing != INVALID_FILE_ATTRIBUTES &&
      (existing & kRuled & ~attributes) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return FileSystemCalls::system().create(path, disposition, access, security, attributes);
}

TEST(HiddenFiles, ReplacingAHiddenSystemFileAsksToKeepItsAttributes) {
  ScratchFolder dir;
  const std::string path = dir.file("hidden");
  const FileSystemCalls asWindows{createAsWindows, FileSystemCalls::system().replace,
                                  [](const std::string&) { return true; }};
  for (bool privateToUser : {false, true}) {
    writeFile(path, "old");
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_NO_THROW(writeWhole(path, "new", privateToUser, asWindows)) << privateToUser;
    EXPECT_EQ(readFile(path), "new");
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  // A new file is a plain one.
  DeleteFileA(path.c_str());
  writeWhole(path, "new", false, asWindows);
  EXPECT_EQ(GetFileAttributesA(path.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u);
}

// --- files held by another program ---

TEST(BusyFiles, OnlySharingAndLockViolationsAreTriedAgainUpToTheBound) {
  ScratchFolder dir;
  const std::string path = dir.file("busy");
  struct Case {
    DWORD error;
    int failures;  // before the real open; -1: for ever
    int opens;     // expected
    bool written;
  };
  const int all = platform::kBusyFileRetries + 1;
  const std::vector<Case> cases = {
      {ERROR_SHARING_VIOLATION, 3, 4, true},         {ERROR_LOCK_VIOLATION, 2, 3, true},
      {ERROR_SHARING_VIOLATION, all - 1, all, true}, {ERROR_SHARING_VIOLATION, -1, all, false},
      {ERROR_LOCK_VIOLATION, -1, all, false},        {ERROR_ACCESS_DENIED, -1, 1, false},
      {ERROR_PATH_NOT_FOUND, -1, 1, false},
  };
  for (const auto& c : cases) {
    int opens = 0;
    FileSystemCalls flaky{[&](const std::string& p, DWORD disposition, DWORD access,
                              SECURITY_ATTRIBUTES* security, DWORD attributes) {
                            if (++opens <= c.failures || c.failures < 0) {
                              SetLastError(c.error);
                              return INVALID_HANDLE_VALUE;
                            }
                            return FileSystemCalls::system().create(p, disposition, access, security,
                                                                    attributes);
                          },
                          FileSystemCalls::system().replace, [](const std::string&) { return true; }};
    DeleteFileA(path.c_str());
    try {
      writeWhole(path, "x", false, flaky);
      EXPECT_TRUE(c.written) << c.error << "/" << c.failures;
    } catch (const EOSError& e) {
      EXPECT_FALSE(c.written) << c.error << "/" << c.failures;
      EXPECT_EQ(e.code(), c.error);
    }
    EXPECT_EQ(opens, c.opens) << c.error << "/" << c.failures;
    EXPECT_EQ(fileExists(path), c.written) << c.error << "/" << c.failures;
  }
}

// Another process that opens the file without sharing and lets it go when
// it ends.
class Holder {
 public:
  // Returns only once the child has reported that it holds the file, so a save started afterwards
  // is sure to meet the hold. What the child does next, and so how long it holds on, is given by
  // then.
  Holder(const std::string& path, const std::string& then) {
    std::string escaped;
    // Doubles each backslash, because the script reads a backslash as the start of an escape such
    // as \n.
    for (char ch : path) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    // The process id keeps test programs that run at the same time from signalling each other's
    // event.
    const std::string event = "iplimox-held-" + std::to_string(GetCurrentProcessId());
    platform::UniqueHandle held(CreateEventA(nullptr, FALSE, FALSE, event.c_str()));
    ScopedAgentScript script("lock:" + escaped + ";signal:" + event + ";" + then);
    std::string cmd = "\"" + agentStubPath() + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      throw std::runtime_error("cannot start the holder");
    process_.reset(pi.hProcess);
    platform::UniqueHandle thread(pi.hThread);
    // The process is waited for too, so a child that dies early ends the wait at once with index
    // 1, which is reported as a failure. The event comes first because the lowest index wins: a
    // child that has signalled and already ended still counts as having held the file.
    HANDLE waits[] = {held.get(), process_.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0)
      throw std::runtime_error("the holder did not take the file");
  }
  ~Holder() {
    TerminateProcess(process_.get(), 0);
    // TerminateProcess only starts the end. The file is free once the process is gone, and the
    // test reads it right after this destructor.
    WaitForSingleObject(process_.get(), 30000);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  platform::UniqueHandle process_;
};

TEST(BusyFiles, AHoldByAnotherProcessIsWaitedOutUpToTheBound) {
  ScratchFolder dir;
  const std::string path = dir.file("held.log");
  for (bool privateToUser : {false, true}) {
    {
      // Let go during the third pause: the next try takes the file.
      std::optional<Holder> holder(std::in_place, path, "hang");
      int pauses = 0;
      auto releaseAtThird = [&](DWORD ms) {
        EXPECT_EQ(ms, platform::kBusyFileRetryDelayMs);
        if (++pauses == 3) holder.reset();
        return true;
      };
      ASSERT_NO_THROW(
          writeWhole(path, "after the hold", privateToUser, FileSystemCalls::system(), releaseAtThird))
          << privateToUser;
      EXPECT_EQ(pauses, 3) << privateToUser;
    }
    EXPECT_EQ(readFile(path), "after the hold");
    {
      Holder holder(path, "hang");
      DWORD begun = GetTickCount();
      try {
        writeWhole(path, "never", privateToUser);
        ADD_FAILURE() << "saved over a lasting hold";
      } catch (const EOSError& e) {
        // A held file refuses to be replaced by a move as access denied.
        EXPECT_EQ(e.code(), privateToUser ? (DWORD)ERROR_ACCESS_DENIED : (DWORD)ERROR_SHARING_VIOLATION);
      }
      DWORD waited = GetTickCount() - begun;
      std::printf("a lasting hold failed the save after %lu ms\n", waited);
      EXPECT_GE(waited, platform::kBusyFileWaitMs - 50);  // tick granularity
    }
    EXPECT_EQ(readFile(path), "after the hold");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"held.log"}) << privateToUser;
  }
}

TEST(BusyFiles, APauseCutShortEndsTheSaveAtOnce) {
  ScratchFolder dir;
  const std::string path = dir.file("held.xml");
  for (bool privateToUser : {false, true}) {
    writeFile(path, "old");
    auto held = holdWithoutSharing(path);
    int pauses = 0;
    try {
      writeWhole(path, "never", privateToUser, FileSystemCalls::system(),
                 [&](DWORD) { return ++pauses, false; });
      ADD_FAILURE() << "saved over a hold";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.code(), (DWORD)ERROR_OPERATION_ABORTED);
    }
    EXPECT_EQ(pauses, 1) << privateToUser;
    held.reset();
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"held.xml"}) << privateToUser;
  }
}

}  // namespace
