// The transfer lines tests expect.
#include "tests/support/console_texts.h"

namespace test_support {

namespace {

const std::string& mark(int size) { return size == 7968 ? kMark8k : kMark6k; }

std::string clearing(int spaces) { return "\r" + std::string(spaces, ' ') + "\r"; }

}  // namespace

std::string saving(int size) { return "Saving current personality   " + mark(size) + clearing(46); }

std::string comparing(int size) {
  return "Comparing current personality   " + mark(size) + clearing(37);
}

std::string reprogramming(int size) {
  return "Reprogramming current personality   " + mark(size) + clearing(37);
}

}  // namespace test_support
