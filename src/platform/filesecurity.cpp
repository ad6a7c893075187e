#include "platform/filesecurity.h"

#include <aclapi.h>

#include <vector>

#include "platform/handle.h"
#include "platform/oserror.h"

namespace platform {

namespace {

// The SID of the user the process runs as, in a buffer of its own.
std::vector<BYTE> processUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    raiseOSError("Cannot open the process token", GetLastError());
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(), size, &size))
    raiseOSError("Cannot read the process user", GetLastError());
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  auto* first = static_cast<BYTE*>(sid);
  return std::vector<BYTE>(first, first + GetLengthSid(sid));
}

std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = sid.size();
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
    raiseOSError("Cannot create a well-known SID", GetLastError());
  sid.resize(size);
  return sid;
}

}  // namespace

void makePrivateToUser(HANDLE file) {
  std::vector<std::vector<BYTE>> sids{processUserSid(), wellKnownSid(WinLocalSystemSid),
                                      wellKnownSid(WinBuiltinAdministratorsSid)};
  DWORD aclSize = sizeof(ACL);
  for (auto& sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size();
  std::vector<DWORD> acl((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));  // ACLs are DWORD-aligned
  auto* dacl = reinterpret_cast<ACL*>(acl.data());
  if (!InitializeAcl(dacl, aclSize, ACL_REVISION))
    raiseOSError("Cannot build the access list", GetLastError());
  for (std::size_t i = 0; i < sids.size(); ++i) {
    // A process that runs as SYSTEM needs its entry once.
    if (i > 0 && EqualSid(sids[i].data(), sids[0].data())) continue;
    if (!AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, sids[i].data()))
      raiseOSError("Cannot build the access list", GetLastError());
  }
  DWORD rc =
      SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) raiseOSError("Cannot restrict access to the file", rc);
}

}  // namespace platform
