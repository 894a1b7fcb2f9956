// The handful of base services the benchmark calls, in the shape it was
// designed against, implemented with Linux facilities.  Declared here by us;
// numbers and semantics are our own (error codes are errno values).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using BOOLEAN = std::uint8_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;

// Every open object (device, file, thread) is one of these; the pointer is the handle.
struct PlatformHandle;
using HANDLE = PlatformHandle*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Access, share, disposition and flag words of CreateFileA.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2u;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr DWORD FILE_BEGIN = 0;

inline constexpr DWORD MEM_COMMIT = 0x1000u;
inline constexpr DWORD MEM_RELEASE = 0x8000u;
inline constexpr DWORD PAGE_READWRITE = 0x4u;

inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000u;

// Opens a device path (OPEN_EXISTING) or creates a new file (CREATE_NEW).
// Device paths are always opened read-only, whatever `access` asks for.
// FILE_FLAG_NO_BUFFERING opens with O_DIRECT.
// A new file appears at `path` complete or not at all, and never in place of
// an existing file: it is made under a temporary name beside `path` (mode
// 0666 less the umask), filled with WriteFile, written through with
// FlushFileBuffers and given `path` by PublishNewFile. Closing its handle
// before that removes it.
HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, void* security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead, void* overlapped);
// New files only: device handles are never written (EBADF). A write that
// moves nothing ends early, with `*bytesWritten` short and success.
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten,
               void* overlapped);
// Syncs a new file's data to the disk (fsync).
BOOL FlushFileBuffers(HANDLE file);
// Closes a new file and links it to the path it was created for (renameat2
// RENAME_NOREPLACE where the filesystem has no hard links), then syncs the
// directory. The handle is gone either way; on failure the temporary file is
// removed and GetLastError() tells why (EEXIST: a file of that name has
// appeared meanwhile).
BOOL PublishNewFile(HANDLE file);
// Whether a new file can be created at `path` now: nothing of that name
// exists (file, directory or symbolic link) and the directory takes a new
// file. Leaves nothing behind. When not, `why` (of `whySize` bytes) says why.
BOOL NewFileCanBeCreated(const char* path, char* why, std::size_t whySize);
// Absolute positioning only (FILE_BEGIN); returns the low half of the new position.
DWORD SetFilePointer(HANDLE handle, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod);

// Size of the volume that a drive name designates (block device size or file size).
// The drive name maps to a path as the device path does: "/dev/" + name, or the name
// itself when it contains a '/'. An sg device answers for its block device.
BOOL GetDiskFreeSpaceExA(const char* driveName, ULONGLONG* freeBytesToCaller, ULONGLONG* totalBytes,
                         ULONGLONG* totalFreeBytes);

// What a drive name of the Drives key of the settings hive stands for (a
// path, or an iSCSI URL without its credentials), into `targetPath` with its
// NUL. Returns the bytes stored, or 0 with ENOENT (the name is not in the
// key) or ERANGE (it does not fit in `size` bytes) in GetLastError().
DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD size);

// Zeroed, page-aligned memory; refused (nullptr, EINVAL) for 0 bytes.
void* VirtualAlloc(void* address, std::size_t size, DWORD allocationType, DWORD protect);
BOOL VirtualFree(void* address, std::size_t size, DWORD freeType);

using LPTHREAD_START_ROUTINE = DWORD (*)(void* argument);
// Starts the thread at once; returns its handle, or nullptr with the reason in GetLastError().
// Closing the handle (also from the thread itself) detaches the thread.
HANDLE CreateThread(void* security, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* argument, DWORD creationFlags, DWORD* threadId);

// Milliseconds of CLOCK_MONOTONIC as a wrapping 32-bit count.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);

// The errno of this thread's last failed platform call.
DWORD GetLastError();
void SetLastError(DWORD code);

// strerror text of `messageId` into `buffer`; returns its length, or 0 with
// ERANGE in GetLastError() when it does not fit in `size` bytes with its NUL.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     char* buffer, DWORD size, void* arguments);

// ---- settings hive ------------------------------------------------------
struct RegistryKey;
using HKEY = RegistryKey*;
using REGSAM = DWORD;
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});
inline constexpr REGSAM KEY_READ = 0x20019u;
inline constexpr LONG ERROR_SUCCESS = 0;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// The hive is a text file in the regedit export format, at $KELVARIN_REGISTRY or
// /etc/kelvarin/registry.reg. Results are 0 or an errno value.
LONG RegOpenKeyExA(HKEY parent, const char* subKey, DWORD options, REGSAM desired, HKEY* result);
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
// RegQueryValueExA for a value that must hold a number. A string value
// (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is refused with EINVAL whatever its
// size, after one line on standard output naming the hive file, the value's
// line and the fault, as a malformed hive is.
LONG RegQueryNumberValueA(HKEY key, const char* valueName, DWORD* type, BYTE* data,
                          DWORD* dataSize);
LONG RegCloseKey(HKEY key);
// What the last open under HKEY_LOCAL_MACHINE found of the hive file: the
// path it looked at, and the errno of reading the file (0 when it was read,
// whether or not it parsed).
const char* RegSettingsFilePath();
int RegSettingsFileError();
// The line the last RegOpenKeyExA or RegQueryNumberValueA printed about the
// hive file (a malformed file, a string for a number), or "".
const char* RegLastFault();
