#pragma once
// Marks, on the current thread, a wait for an answer that usually comes within a fraction of a
// millisecond: a database statement in flight on an IO thread. An IO thread spins for a while
// before it sleeps only while such a wait is open (http/io_loop.hpp); a thread waiting only for
// new requests goes to sleep at once.
//
//   util::AnswerExpected expecting;  // for as long as the statement is in flight
namespace util {

namespace detail {
inline thread_local int answersExpected = 0;
}

class AnswerExpected {
 public:
  AnswerExpected() { ++detail::answersExpected; }
  ~AnswerExpected() { --detail::answersExpected; }
  AnswerExpected(const AnswerExpected&) = delete;
  AnswerExpected& operator=(const AnswerExpected&) = delete;

  // Whether the current thread has such a wait open.
  static bool Open() { return detail::answersExpected > 0; }
};

}  // namespace util
