// Base services: message texts, committed memory, tick count and pause,
// threads and their handles, the per-thread last error.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/nt.h"

namespace {

// Polls `done` for up to ten seconds.
template <class Predicate>
bool WaitFor(Predicate done) {
  // Polls every millisecond. On timeout it returns false, so the caller's ASSERT_TRUE fails
  // instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(FormatMessage, TextOfTheCodeIntoTheBuffer) {
  char buffer[80];
  // The 'x' fill makes any byte the call did not write visible to the checks.
  std::memset(buffer, 'x', sizeof buffer);
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ENOENT, 0, buffer,
                                      sizeof buffer, nullptr);
  const std::string expected = std::strerror(ENOENT);
  // The returned length counts the text without its terminating NUL.
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(std::string(buffer), expected);
}

TEST(FormatMessage, TextMustFitWithItsNul) {
  const std::string text = std::strerror(EACCES);
  std::string buffer(text.size() + 8, 'x');
  // The error is cleared so that the ERANGE checked below can only come from the refused call.
  SetLastError(0);
  // Exactly room for the text and its NUL.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, EACCES, 0, buffer.data(),
                           static_cast<DWORD>(text.size() + 1), nullptr),
            text.size());
  EXPECT_EQ(std::string(buffer.c_str()), text);

  // One byte short: refused with ERANGE, nothing written past the size.
  std::string small(text.size() + 8, 'x');
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, EACCES, 0, small.data(),
                           static_cast<DWORD>(text.size()), nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERANGE));
  // Index text.size() is the first byte past the size that was passed, so it must still hold the
  // fill.
  EXPECT_EQ(small[text.size()], 'x');
}

TEST(FormatMessage, OnlyTheSystemsMessagesAreOffered) {
  char buffer[80];
  // Without FORMAT_MESSAGE_FROM_SYSTEM the call returns 0 and sets EINVAL.
  EXPECT_EQ(FormatMessageA(0, nullptr, ENOENT, 0, buffer, sizeof buffer, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

TEST(VirtualMemory, ZeroedPageAlignedAndReleased) {
  // The size is not a page multiple, so the last partial page must also come back zeroed and
  // writable.
  const std::size_t size = 3 * 4096 + 100;
  auto* memory =
      static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(memory, nullptr);
  // The returned address must be aligned to the system page size, as reported by sysconf.
  EXPECT_EQ(
      reinterpret_cast<std::uintptr_t>(memory) % static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)),
      0u);
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(memory[i], 0) << i;
  std::memset(memory, 0xA5, size);  // writable all through
  EXPECT_EQ(VirtualFree(memory, 0, MEM_RELEASE), 1);
  // A region is released once.
  EXPECT_EQ(VirtualFree(memory, 0, MEM_RELEASE), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

TEST(VirtualMemory, ZeroBytesRefused) {
  SetLastError(0);
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

// The 50 ms lower bound checks that Sleep waits at least its time. The 60 s upper bound catches a
// difference that wrapped negative.
TEST(TickCount, AdvancesAtLeastByThePause) {
  const DWORD before = GetTickCount();
  Sleep(50);
  const DWORD after = GetTickCount();
  // Unsigned difference: correct across a wrap of the 32-bit count.
  EXPECT_GE(static_cast<DWORD>(after - before), 50u);
  EXPECT_LT(static_cast<DWORD>(after - before), 60000u);
}

TEST(TickCount, MillisecondsOfTheMonotonicClock) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Truncating the 64-bit milliseconds to DWORD reproduces the 32-bit wrap of the tick count. The
  // 1000 ms margin covers the time between the two reads.
  const auto expected = static_cast<DWORD>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
  EXPECT_LT(static_cast<DWORD>(GetTickCount() - expected), 1000u);
}

void OnSignal(int) {}

// A signal that interrupts the pause does not shorten it.
TEST(Sleep, LastsItsTimeThroughSignals) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = OnSignal;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // The thread id is captured so that pthread_kill hits the sleeping thread itself, not whichever
  // thread the process signal would be delivered to.
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    // Five signals about 20 ms apart all land inside the 300 ms pause, and each one interrupts
    // nanosleep.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Sleep(300);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  interrupter.join();
  // The previous handler is restored only after the interrupter has joined, so no signal arrives
  // under the old disposition.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

struct ThreadProbe {
  // ran is the flag the main thread waits on. The other fields are written before it, and
  // closedOwn starts at -1 so "never closed" differs from both 0 and 1.
  std::atomic<int> ran{0};
  std::atomic<std::size_t> stackSize{0};
  void* argumentSeen = nullptr;
  std::atomic<HANDLE> ownHandle{nullptr};
  std::atomic<BOOL> closedOwn{-1};
};

// Reads the thread's actual stack size with pthread_getattr_np. ran is stored last with release,
// so the main thread's acquire load also sees argumentSeen and stackSize.
DWORD RecordArgument(void* argument) {
  auto* probe = static_cast<ThreadProbe*>(argument);
  probe->argumentSeen = argument;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    probe->stackSize = size;
    pthread_attr_destroy(&attr);
  }
  probe->ran.store(1, std::memory_order_release);
  return 0;
}

TEST(Threads, RunsAtOnceWithItsArgumentAndABigStack) {
  ThreadProbe probe;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, RecordArgument, &probe, 0, &id);
  ASSERT_NE(thread, nullptr);
  ASSERT_NE(thread, INVALID_HANDLE_VALUE);
  EXPECT_NE(id, 0u);
  ASSERT_TRUE(WaitFor([&] { return probe.ran.load(std::memory_order_acquire) == 1; }));
  EXPECT_EQ(probe.argumentSeen, &probe);
  // The stack must be at least 8 MiB even though a size of 0 was requested.
  EXPECT_GE(probe.stackSize.load(), std::size_t{8} << 20);
  EXPECT_EQ(CloseHandle(thread), 1);
}

DWORD CloseOwnHandle(void* argument) {
  auto* probe = static_cast<ThreadProbe*>(argument);
  HANDLE self = nullptr;
  // Spins until the main thread stores the handle, since the thread may start running before
  // CreateThread has returned it.
  while ((self = probe->ownHandle.load()) == nullptr) {
  }
  probe->closedOwn = CloseHandle(self);
  probe->ran = 1;
  return 0;
}

TEST(Threads, AThreadClosesItsOwnHandle) {
  ThreadProbe probe;
  HANDLE thread = CreateThread(nullptr, 0, CloseOwnHandle, &probe, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The main thread never closes this handle; the thread itself closes it.
  probe.ownHandle = thread;
  ASSERT_TRUE(WaitFor([&] { return probe.ran.load() == 1; }));
  EXPECT_EQ(probe.closedOwn.load(), 1);
}

TEST(Threads, ManyThreadsStartAndEnd) {
  constexpr int kCount = 64;
  // All 64 threads are started before any is waited on, so they run at the same time, each with
  // its own probe.
  ThreadProbe probes[kCount];
  HANDLE handles[kCount];
  for (int i = 0; i < kCount; ++i) {
    handles[i] = CreateThread(nullptr, 0, RecordArgument, &probes[i], 0, nullptr);
    ASSERT_NE(handles[i], nullptr) << i;
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(WaitFor([&] { return probes[i].ran.load(std::memory_order_acquire) == 1; }));
    EXPECT_EQ(probes[i].argumentSeen, &probes[i]);
    EXPECT_EQ(CloseHandle(handles[i]), 1);
  }
}

TEST(Threads, NoStartRoutineIsRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

DWORD SetOwnError(void* argument) {
  auto* seen = static_cast<std::atomic<DWORD>*>(argument);
  const DWORD inherited = GetLastError();
  // The error the thread starts with is read before the thread sets its own.
  SetLastError(77);
  seen[0] = inherited;
  // seen[1] is written last, after seen[0], and the main thread waits on it. The default
  // sequentially consistent stores make seen[0] visible once seen[1] is.
  seen[1] = GetLastError();
  return 0;
}

TEST(LastError, KeptPerThread) {
  SetLastError(5);
  // 0xFFFFFFFF marks "not yet written", a value the thread never stores.
  std::atomic<DWORD> seen[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  HANDLE thread = CreateThread(nullptr, 0, SetOwnError, seen, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitFor([&] { return seen[1].load() != 0xFFFFFFFFu; }));
  // A new thread starts with error 0, not its creator's 5, and its own 77 leaves the creator's
  // value unchanged.
  EXPECT_EQ(seen[0].load(), 0u);
  EXPECT_EQ(seen[1].load(), 77u);
  EXPECT_EQ(GetLastError(), 5u);
  CloseHandle(thread);
}

}  // namespace
