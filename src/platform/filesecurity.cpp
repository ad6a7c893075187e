#include "platform/filesecurity.h"

#include "platform/handle.h"
#include "platform/oserror.h"

namespace platform {

namespace {

std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = sid.size();
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
    raiseOSError("Cannot create a well-known SID", GetLastError());
  // Trimmed to the real length, which the constructor counts into the list's size.
  sid.resize(size);
  return sid;
}

}  // namespace

std::vector<BYTE> processUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
    raiseOSError("Cannot open the process token", GetLastError());
  UniqueHandle token(raw);
  DWORD size = 0;
  // This call is expected to fail and only reports the size needed; a size still 0 is caught
  // below.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(), size, &size))
    raiseOSError("Cannot read the process user", GetLastError());
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  auto* first = static_cast<BYTE*>(sid);
  // The SID lies inside info, so its bytes are copied out before info is freed.
  return std::vector<BYTE>(first, first + GetLengthSid(sid));
}

PrivateFileSecurity::PrivateFileSecurity(const std::vector<BYTE>& userSid) {
  std::vector<std::vector<BYTE>> sids{userSid};
  for (auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    auto sid = wellKnownSid(type);
    if (!EqualSid(sid.data(), const_cast<BYTE*>(userSid.data()))) sids.push_back(std::move(sid));
  }
  DWORD aclSize = sizeof(ACL);
  // The entry structure already holds the SID's first DWORD, hence the subtraction: a 12-byte SID
  // takes 12 - 4 + 12 = 20 bytes.
  for (auto& sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size();
  acl_.resize((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!InitializeAcl(dacl(), aclSize, ACL_REVISION))
    raiseOSError("Cannot build the access list", GetLastError());
  for (auto& sid : sids) {
    if (!AddAccessAllowedAce(dacl(), ACL_REVISION, FILE_ALL_ACCESS, sid.data()))
      raiseOSError("Cannot build the access list", GetLastError());
  }
  if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl(), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    raiseOSError("Cannot build the security descriptor", GetLastError());
  attributes_ = {sizeof attributes_, &descriptor_, FALSE};
}

bool volumeKeepsAccessLists(const std::string& path) {
  char root[MAX_PATH + 1];
  DWORD flags = 0;
  // GetVolumeInformation wants a volume's root, so the path is first reduced to its mount point.
  if (!GetVolumePathNameA(path.c_str(), root, sizeof root) ||
      !GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return true;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

}  // namespace platform
