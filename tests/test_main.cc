// The entry point of every test binary.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // The tests' own servers, clients and relays write to sockets whose peer
  // (often vantrel, stopped at the end of a case) may have closed: that write
  // must fail with EPIPE, not end the whole binary with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
