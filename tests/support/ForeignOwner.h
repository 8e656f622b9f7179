// ForeignOwner.h - gives a test's file to another user, for the tests of
// what the runtime does with files that are not its own.
//
// POSIX: the file is given to uid 65534 ("nobody"), which needs root.
// Windows: the file's owner SID becomes LocalSystem's, which needs the
// restore privilege (an elevated administrator holds it). Wine keeps no owner
// SID of its own (it accepts a new owner and drops it) but shows a file of
// another Unix user as owned by Anonymous Logon: there the file is given to
// uid 65534 by the Unix chown, which needs the wine server to run as root.
#ifndef OXAPLW_TESTS_FOREIGN_OWNER_H
#define OXAPLW_TESTS_FOREIGN_OWNER_H

#include <string>

#if defined(_WIN32)
#include <chrono>
#include <thread>

#include "Win32.h"
// After <windows.h>.
#include <aclapi.h>
#else
#include <unistd.h>
#endif

namespace foreignowner {

#if defined(_WIN32)
// True when the owner SID of the file at `path` is neither the user's nor
// the token's default owner.
inline bool ownedByAnother(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  bool another = owner != nullptr;
  HANDLE token = nullptr;
  if (another && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    union {
      TOKEN_USER user;
      TOKEN_OWNER owner;
      unsigned char bytes[256];
    } buffer;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &size))
      another = !EqualSid(owner, buffer.user.User.Sid);
    if (another && GetTokenInformation(token, TokenOwner, &buffer, sizeof buffer, &size))
      another = !EqualSid(owner, buffer.owner.Owner);
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return another;
}

// Enables the restore privilege where the token holds it: it lets the owner
// SID be set to any SID.
inline void enableRestorePrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueA(nullptr, "SeRestorePrivilege", &privileges.Privileges[0].Luid))
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
}

// Under wine: gives the file to uid 65534 with the Unix chown (wine starts
// Unix programs too) and waits for wine to show it as another's.
inline bool chownUnderWine(const std::string& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  const UnixName unixName = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  wchar_t wide[MAX_PATH];
  wchar_t full[MAX_PATH];
  if (!unixName || !MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) ||
      !GetFullPathNameW(wide, MAX_PATH, full, nullptr))
    return false;
  char* unixPath = unixName(full);
  if (!unixPath) return false;
  std::string command = std::string("/bin/chown 65534:65534 \"") + unixPath + "\"";
  HeapFree(GetProcessHeap(), 0, unixPath);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return false;
  // A Unix program gives no exit status to wait for.
  if (process.hProcess) CloseHandle(process.hProcess);
  if (process.hThread) CloseHandle(process.hThread);
  for (int i = 0; i < 100; ++i) {
    if (ownedByAnother(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
#endif

// Gives the existing regular file `path` to another user; false, with the
// reason in `why`, where this process cannot.
inline bool give(const std::string& path, std::string& why) {
#if defined(_WIN32)
  enableRestorePrivilege();
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION, system, nullptr, nullptr, nullptr);
    FreeSid(system);
  }
  if (ownedByAnother(path)) return true;
  const bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  // Once refused, refused for good: each try waits for wine to show it.
  static bool chownRefused = false;
  if (wine && !chownRefused) {
    if (chownUnderWine(path)) return true;
    chownRefused = true;
  }
  why = wine ? "wine keeps no owner SID of its own, and giving the file to another Unix user "
               "needs the wine server to run as root"
             : "setting another owner SID needs the restore privilege (an elevated "
               "administrator)";
  return false;
#else
  if (geteuid() != 0 || chown(path.c_str(), 65534, 65534) != 0) {
    why = "giving a file to another user needs root";
    return false;
  }
  return true;
#endif
}

}  // namespace foreignowner

#endif  // OXAPLW_TESTS_FOREIGN_OWNER_H
