#pragma once
// The relay's route across a real link: two network namespaces made for one test and joined by a
// veth pair. On the program's side the build's loopback relay ports lead across the pair; on the
// relay's side they arrive at the stand-in, which listens on its own loopback as everywhere else.
// Packets cross a link on the way, so a rule that drops them leaves TCP retransmitting into
// silence, as when a NAT forgets a connection or a laptop leaves its Wi-Fi.
//
//   RelayRoute route;
//   ASSERT_TRUE(route.made());
//   auto inside = route.enterProgramSide();   // this thread, and what it starts, on that side
//   RelayStandin relay({.tokens = {...}, .launcher = route.relaySide()});
//   route.blackHole(true);

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hv::test {

class RelayRoute {
 public:
  // Makes both namespaces, the pair (10.213.0.2 on the program's side, 10.213.0.1 on the relay's)
  // and the translation of the relay ports; made() says whether all of it worked.
  RelayRoute();
  ~RelayRoute();
  RelayRoute(const RelayRoute&) = delete;
  RelayRoute& operator=(const RelayRoute&) = delete;

  testing::AssertionResult made() const;

  // The words that start a program on the relay's side ("ip netns exec NAME").
  std::vector<std::string> relaySide() const;

  // While it lives, the calling thread is on the program's side: the sockets it opens and the
  // programs it starts are there. Back where it was when it ends.
  class Inside {
   public:
    explicit Inside(int target);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    bool entered() const { return entered_; }

   private:
    int home_ = -1;
    bool entered_ = false;
  };
  Inside enterProgramSide() const;

  // Drops every packet arriving on either end of the pair, or stops dropping them.
  testing::AssertionResult blackHole(bool on) const;

 private:
  std::string program_;  // the namespaces' names
  std::string relay_;
  std::string programLink_;  // the pair's ends
  std::string relayLink_;
  testing::AssertionResult made_ = testing::AssertionSuccess();
};

}  // namespace hv::test
