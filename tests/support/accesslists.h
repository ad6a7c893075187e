/*
 * Helpers that read a file's discretionary access list into plain values that tests can compare,
 * and one that replaces it with a list granting everyone full access. readDacl opens the file,
 * copies the entries with entriesOf and sums up the rights per SID; worldMayWrite looks up one SID
 * in that sum. openToEveryone ends by reading its own change back the same way.
 */
#pragma once
// Reading and opening up file access lists in tests. Wine keeps no lists: it
// maps one onto the Unix mode bits and reads back a list made from them.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace testing_support {

using Sid = std::vector<BYTE>;

inline Sid sidOf(WELL_KNOWN_SID_TYPE type) {
  Sid sid(SECURITY_MAX_SID_SIZE);
  // Goes in as the buffer size and comes back as the SID's real length. Cutting the vector to it
  // lets SIDs be compared byte by byte and used as map keys.
  DWORD size = sid.size();
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

inline bool runningOnWine() {
  // Wine's ntdll exports this function, that of Windows does not.
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// One entry of an access list.
struct AclEntry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  Sid sid;
  bool operator==(const AclEntry&) const = default;
};

// A null list gives no entries. Entries other than the plain allowed type keep mask 0 and an empty
// SID, as their layout may differ.
inline std::vector<AclEntry> entriesOf(const ACL* acl) {
  std::vector<AclEntry> out;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, reinterpret_cast<void**>(&ace))) break;
    AclEntry entry{ace->AceType, ace->AceFlags, 0, {}};
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      // SidStart is only the first part of the SID, which runs on past the struct; its length has
      // to be asked for.
      auto* sid = reinterpret_cast<BYTE*>(&allowed->SidStart);
      entry.mask = allowed->Mask;
      entry.sid.assign(sid, sid + GetLengthSid(sid));
    }
    out.push_back(entry);
  }
  return out;
}

struct Dacl {
  bool isProtected = false;
  std::map<Sid, ACCESS_MASK> allowed;  // SID -> rights
  int otherAces = 0;
};

inline Dacl readDacl(const std::string& path) {
  Dacl out;
  platform::UniqueHandle f(
      CreateFileA(path.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(f);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetSecurityInfo(f.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd),
            (DWORD)ERROR_SUCCESS);
  if (sd == nullptr) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // Several entries for one SID are combined: masks 0x1 and 0x2 give 0x3.
  for (const auto& entry : entriesOf(dacl)) {
    if (entry.type == ACCESS_ALLOWED_ACE_TYPE)
      out.allowed[entry.sid] |= entry.mask;
    else
      ++out.otherAces;
  }
  // The list lies inside this descriptor, so it is freed only after the entries have been copied.
  LocalFree(sd);
  return out;
}

inline bool worldMayWrite(const std::string& path) {
  // A SID without an entry gets the value 0 from the map and so counts as not allowed to write.
  return (readDacl(path).allowed[sidOf(WinWorldSid)] & FILE_WRITE_DATA) != 0;
}

// Gives the file a DACL that lets everyone in.
inline void openToEveryone(const std::string& path) {
  platform::UniqueHandle f(CreateFileA(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(f);
  auto everyone = sidOf(WinWorldSid);
  // DWORDs rather than bytes, because an ACL must be aligned to four bytes. The 256 bytes easily
  // hold the single entry.
  DWORD aclBuf[64];
  auto* acl = reinterpret_cast<ACL*>(aclBuf);
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuf, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, everyone.data()));
  ASSERT_EQ(
      SetSecurityInfo(f.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
      (DWORD)ERROR_SUCCESS);
  // Confirms that the rights really took effect, also where the system only maps the list onto
  // mode bits.
  ASSERT_TRUE(worldMayWrite(path));
}

}  // namespace testing_support
