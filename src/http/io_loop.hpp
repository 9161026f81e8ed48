#pragma once
// How an IO thread runs its io_context.
//
// A thread that goes to sleep whenever it has nothing to do pays for every wake-up. While it
// waits for a database answer (see util/answer_expected.hpp), that answer usually comes within a
// fraction of a millisecond, and waking a sleeping core costs about as much: an inter-processor
// interrupt and, on a virtual machine whose idle cores halt, an exit to the hypervisor and a wait
// until the host runs that core again. So an IO thread with such an answer outstanding and
// nothing else to do first keeps looking for a short while, and learns from its recent waits how
// long that while should be, as the kernel's halt polling does: a wait that ended within the
// longest spin grows the window, a longer one shrinks it (a slow database closes it). A thread
// that waits only for new requests sleeps at once, an idle server burns nothing, and at most half
// of the cores spin at any moment, so spinning threads never crowd out the database or the
// threads they wait for.
#include <chrono>
#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace http {

// Longest spin of an IO thread before it sleeps; 0 turns spinning off.
inline constexpr std::chrono::microseconds kIoSpinDefault{1000};
// Environment variable (microseconds) that replaces kIoSpinDefault; 0 turns spinning off.
inline constexpr const char* kIoSpinEnv = "IO_SPIN_MICROSECONDS";

// kIoSpinEnv when it holds a number from 0 to 100000, otherwise kIoSpinDefault.
std::chrono::microseconds IoSpinFromEnvironment();

// The spin window of one IO thread.
class SpinWindow {
 public:
  // The window opens at this length once a wait shows that spinning would have paid.
  static constexpr std::chrono::microseconds kFirst{50};

  explicit SpinWindow(std::chrono::microseconds longest) : longest_(longest) {}

  std::chrono::microseconds Current() const { return current_; }
  // The thread found nothing for `waited` in all (the spin that failed plus its sleep): a wait
  // within the longest spin doubles the window (up to the longest), a longer one halves it
  // (down to closed).
  void Waited(std::chrono::nanoseconds waited);

 private:
  std::chrono::microseconds longest_;
  std::chrono::microseconds current_{0};
};

// Runs the context until it is stopped. With nothing to do but an answer expected, the thread
// spins for its window (see SpinWindow; never when longestSpin is 0 or `spinners` threads of
// the process already spin) before it sleeps.
void RunIoLoop(boost::asio::io_context& ctx, std::chrono::microseconds longestSpin, std::size_t spinners);

// IO threads of the process spinning right now.
std::size_t SpinningNow();

// How many IO threads of the process may spin at once on this machine: half the cores, at
// least one.
std::size_t DefaultSpinners();

}  // namespace http
