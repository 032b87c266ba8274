// Faults end to end: peers that die, reset or stall, and running out of
// descriptors, with the real binary.
#include <gtest/gtest.h>
