// The system's directory listing, NtQueryDirectoryFile, as every Windows walk asks it.
#pragma once

#include <windows.h>
#include <winternl.h>

#include "win32_layer.h"

namespace marrowby::win32 {

using NtQueryDirectoryFileFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID,
                                                PIO_STATUS_BLOCK, PVOID, ULONG,
                                                FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                                BOOLEAN);

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);

// The listing, looked up once in ntdll; null where the system has none.
inline NtQueryDirectoryFileFn QueryDirectory() {
  static const NtQueryDirectoryFileFn function =
      LookUp<NtQueryDirectoryFileFn>(L"ntdll.dll", "NtQueryDirectoryFile");
  return function;
}

// Whether a listing asked with file ids failed only because the volume keeps none.
inline bool RefusesIds(NTSTATUS result) {
  return result == static_cast<NTSTATUS>(0xC0000003) ||  // invalid information class
         result == static_cast<NTSTATUS>(0xC000000D) ||  // invalid parameter
         result == static_cast<NTSTATUS>(0xC00000BB) ||  // not supported
         result == static_cast<NTSTATUS>(0xC0000002);    // not implemented
}

}  // namespace marrowby::win32
