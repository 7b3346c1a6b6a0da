// The POSIX stream writer on real pipes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "posix_layer.h"

namespace marrowby::posix {
namespace {

// Pushes text through a StreamWriter into real descriptors and checks what arrives and which errno
// the writer keeps. The first test sends some 700 kB to a non-blocking pipe in pieces of 1000
// bytes while a second thread reads. The second writes to descriptors that refuse: a pipe without
// a reader, then a full device. Text may wait in the writer, so an error shows only after Flush.
TEST(StreamWriter, NonBlockingPipeReadLateLosesNothing) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  std::string expected;
  for (int i = 0; i < 60000; ++i) {
    expected += "/name/" + std::to_string(i) + "\n";
  }
  std::string received;
  std::thread reader([&] {
    // Late, so that the writer finds the pipe full many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  {
    StreamWriter writer(ends[1]);
    for (std::size_t at = 0; at < expected.size(); at += 1000) {
      writer.Write(std::string_view(expected).substr(at, 1000));
    }
    writer.Flush();
    EXPECT_EQ(writer.Error(), 0u);
  }
  // The reader's loop ends when read returns 0, which needs the write end closed; joining before
  // this would hang.
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(StreamWriter, RefusedWriteIsKeptAndWhatFollowsDropped) {
  // By default SIGPIPE would end the process before the writer could see EPIPE.
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  StreamWriter writer(ends[1]);
  writer.Write("first\n");
  EXPECT_EQ(writer.Error(), 0u);
  writer.Flush();
  EXPECT_EQ(writer.Error(), static_cast<std::uint32_t>(EPIPE));
  writer.Write("second\n");
  writer.Flush();
  EXPECT_EQ(writer.Error(), static_cast<std::uint32_t>(EPIPE));
  close(ends[1]);

  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  StreamWriter disk(full);
  disk.Write("x");
  disk.Flush();
  EXPECT_EQ(disk.Error(), static_cast<std::uint32_t>(ENOSPC));
  close(full);
}

}  // namespace
}  // namespace marrowby::posix
