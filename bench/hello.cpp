// The yardstick for start-up time: the smallest C++ program that prints,
// built with the same compiler and flags as orvane.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
