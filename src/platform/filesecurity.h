#pragma once
// Access control for files that hold secrets in clear.
#include <windows.h>

#include <string>
#include <vector>

namespace platform {

// The SID of the user the process runs as. Throws EOSError.
std::vector<BYTE> processUserSid();

// A security descriptor whose protected DACL (nothing inherited) allows
// FILE_ALL_ACCESS to one user, SYSTEM and Administrators; a user that is
// SYSTEM or Administrators has one entry. It points into itself, so it
// neither copies nor moves.
class PrivateFileSecurity {
 public:
  explicit PrivateFileSecurity(const std::vector<BYTE>& userSid);  // throws EOSError
  PrivateFileSecurity(const PrivateFileSecurity&) = delete;
  PrivateFileSecurity& operator=(const PrivateFileSecurity&) = delete;

  // For the current process's user.
  static PrivateFileSecurity forProcessUser() { return PrivateFileSecurity(processUserSid()); }

  PSECURITY_DESCRIPTOR descriptor() { return &descriptor_; }
  PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }
  // For a file's creation: it then never exists with an inherited list.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<DWORD> acl_;  // ACLs are DWORD-aligned
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Whether the volume that holds the path keeps access lists (not FAT, exFAT
// or some network shares). When that cannot be learnt it answers yes: the
// list is then tried.
bool volumeKeepsAccessLists(const std::string& path);

}  // namespace platform
