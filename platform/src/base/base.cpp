// Base services: last error, tick count, pause, committed memory, threads,
// message texts.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "handle.h"

namespace {

// Kept per thread, so an error set by one thread never shows up in another thread's GetLastError.
thread_local DWORD lastError = 0;

// The CPU probe keeps about a megabyte on its stack; a test thread gets at
// least this much whatever the default is.
constexpr std::size_t kMinThreadStack = 8u << 20;

// Sizes of the regions VirtualAlloc handed out, for VirtualFree.
struct Regions {
  // Guards `sizes`, since any thread may allocate or free.
  std::mutex mutex;
  // Keyed by the start address that VirtualAlloc returned; VirtualFree accepts only those exact
  // addresses.
  std::map<void*, std::size_t> sizes;
};

// The function-local static is built on first use, so the registry exists before any allocation
// needs it.
Regions& AllocatedRegions() {
  static platform::NoDestructor<Regions> regions;
  return regions.get();
}

struct ThreadStart {
  LPTHREAD_START_ROUTINE start;
  void* argument;
};

// Copies the start block and frees it before running the routine, so the routine never depends on
// the heap block; its return value is dropped.
void* ThreadTrampoline(void* raw) {
  std::unique_ptr<ThreadStart> owned(static_cast<ThreadStart*>(raw));
  const ThreadStart start = *owned;
  owned.reset();
  start.start(start.argument);
  return nullptr;
}

// Ids start at 1 and only need to be unique, so relaxed ordering is enough; they are counters, not
// kernel thread ids.
std::atomic<DWORD> nextThreadId{1};

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Milliseconds of the monotonic clock, e.g. 5 s and 250000000 ns give 5250; the cast to DWORD
  // wraps the count after 2^32 ms.
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

void Sleep(DWORD milliseconds) {
  // 1500 ms becomes {1 s, 500000000 ns}; on EINTR nanosleep leaves the unslept rest in `left`, so
  // the loop sleeps only what remains.
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void* VirtualAlloc(void* address, std::size_t size, DWORD allocationType, DWORD protect) {
  // Only fresh committed read-write memory is offered.
  if (address != nullptr || size == 0 || (allocationType & MEM_COMMIT) == 0 ||
      protect != PAGE_READWRITE) {
    SetLastError(EINVAL);
    return nullptr;
  }
  void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    SetLastError(static_cast<DWORD>(errno));
    return nullptr;
  }
  Regions& regions = AllocatedRegions();
  // If recording the size fails, the fresh mapping is unmapped so no region is left without an
  // entry.
  try {
    std::lock_guard lock(regions.mutex);
    regions.sizes[region] = size;
  } catch (const std::bad_alloc&) {
    munmap(region, size);
    SetLastError(ENOMEM);
    return nullptr;
  }
  return region;
}

BOOL VirtualFree(void* address, std::size_t /*size*/, DWORD freeType) {
  // A release frees the whole region whatever size is given.
  if (freeType != MEM_RELEASE) {
    SetLastError(EINVAL);
    return 0;
  }
  Regions& regions = AllocatedRegions();
  // Taken from the map, not from the caller, because munmap needs the exact length that was
  // mapped.
  std::size_t length = 0;
  {
    std::lock_guard lock(regions.mutex);
    auto it = regions.sizes.find(address);
    if (it == regions.sizes.end()) {
      SetLastError(EINVAL);
      return 0;
    }
    length = it->second;
    regions.sizes.erase(it);
  }
  if (munmap(address, length) != 0) {
    SetLastError(static_cast<DWORD>(errno));
    return 0;
  }
  return 1;
}

HANDLE CreateThread(void* /*security*/, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* argument, DWORD creationFlags, DWORD* threadId) {
  // Threads start at once; suspended creation is not offered.
  if (start == nullptr || creationFlags != 0) {
    SetLastError(EINVAL);
    return nullptr;
  }
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) {
    SetLastError(static_cast<DWORD>(err));
    return nullptr;
  }
  std::size_t defaultStack = 0;
  pthread_attr_getstacksize(&attr, &defaultStack);
  // Largest of the default, the request and 8 MiB: a request of 0 or 64 KiB still gets at least 8
  // MiB.
  const std::size_t stack = std::max({defaultStack, stackSize, kMinThreadStack});
  err = pthread_attr_setstacksize(&attr, stack);
  if (err != 0) {
    pthread_attr_destroy(&attr);
    SetLastError(static_cast<DWORD>(err));
    return nullptr;
  }

  std::unique_ptr<platform::ThreadHandle> handle;
  std::unique_ptr<ThreadStart> startBlock;
  try {
    handle = std::make_unique<platform::ThreadHandle>();
    startBlock = std::make_unique<ThreadStart>(ThreadStart{start, argument});
  } catch (const std::bad_alloc&) {
    pthread_attr_destroy(&attr);
    SetLastError(ENOMEM);
    return nullptr;
  }
  // Until pthread_create succeeds, the unique_ptrs still own the handle and the start block, so
  // every failure path frees both.
  err = pthread_create(&handle->thread, &attr, ThreadTrampoline, startBlock.get());
  pthread_attr_destroy(&attr);
  if (err != 0) {
    SetLastError(static_cast<DWORD>(err));
    return nullptr;
  }
  startBlock.release();  // the thread owns it now
  handle->id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
  if (threadId != nullptr) *threadId = handle->id;
  // Ownership passes to the returned HANDLE; CloseHandle detaches the thread.
  return platform::ReleaseAsHandle(std::move(handle));
}

DWORD FormatMessageA(DWORD flags, const void* /*source*/, DWORD messageId, DWORD /*languageId*/,
                     char* buffer, DWORD size, void* /*arguments*/) {
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
    SetLastError(EINVAL);
    return 0;
  }
  char scratch[256];
  // GNU strerror_r: the text may or may not land in scratch.
  const char* text = strerror_r(static_cast<int>(messageId), scratch, sizeof scratch);
  const std::size_t length = std::strlen(text);
  // `size` must also hold the terminator: a 10-character text needs 11 bytes, and 10 is returned.
  if (length + 1 > size) {
    SetLastError(ERANGE);
    return 0;
  }
  std::memcpy(buffer, text, length + 1);
  return static_cast<DWORD>(length);
}
