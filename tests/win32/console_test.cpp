// The Win32 stream writer on a pipe in no-wait mode, read late.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "win32_layer.h"

namespace marrowby::win32 {
namespace {

TEST(StreamWriter, NoWaitPipeReadLateLosesNothing) {
  const wchar_t* name = L"\\\\.\\pipe\\marrowby-no-wait";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE client = CreateFileW(name, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) << GetLastError();
  std::string expected;
  // About 289,000 bytes against a pipe buffer of 4096, so the writer meets a full pipe many times.
  // The expected text ends its lines in "\r\n" although the writer is given "\n".
  for (int i = 0; i < 20000; ++i) {
    expected += "x:\\name\\" + std::to_string(i) + "\r\n";
  }
  std::string received;
  std::thread reader([&] {
    // The late start lets the writer run into the full pipe before anything is read.
    Sleep(100);
    char buffer[4096];
    DWORD got = 0;
    while (received.size() < expected.size()) {
      if (ReadFile(server, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        received.append(buffer, got);
      } else if (GetLastError() != ERROR_NO_DATA) {
        // An empty no-wait pipe gives ERROR_NO_DATA and is polled again; another error, such as
        // the closed client end, stops the reader.
        break;
      } else {
        Sleep(1);
      }
    }
  });
  StreamWriter writer(client);
  for (int i = 0; i < 20000; ++i) {
    writer.Write("x:\\name\\" + std::to_string(i) + "\n");
  }
  writer.Flush();
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which terminates
  // the program.
  EXPECT_FALSE(writer.Broken()) << writer.Error();
  // Closed first, so that a reader left short sees the end rather than wait for more.
  CloseHandle(client);
  reader.join();
  CloseHandle(server);
  EXPECT_EQ(received.size(), expected.size());
  // EXPECT_EQ would print both long texts on a mismatch.
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace marrowby::win32
