// The connections every front holds, by client address, in memory the
// fronts share (mapped by the supervisor before it starts them): the bounds
// on connections in all and from one address then hold across the fronts
// exactly, whichever front a connection reaches, and each front can see
// how many the others hold so that they take turns accepting from one
// listening socket.
#ifndef QUARN_HOST_FRONT_CONNECTION_COUNTS_H_
#define QUARN_HOST_FRONT_CONNECTION_COUNTS_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <memory>

namespace quarn_front {

class ConnectionCounts {
 public:
  // Room for `slots` fronts holding up to `per_slot` connections each, in
  // a memfd (fd()) that a front's program maps with Map. Null when the
  // memory cannot be had.
  static std::unique_ptr<ConnectionCounts> Create(int slots, unsigned per_slot);
  // The counts behind `fd`, as Create made them; null when it is not such
  // a memfd. The descriptor is not kept.
  static std::unique_ptr<ConnectionCounts> Map(int fd);
  ~ConnectionCounts();
  ConnectionCounts(const ConnectionCounts&) = delete;
  ConnectionCounts& operator=(const ConnectionCounts&) = delete;

  // Counts a connection from `address` for the front in `slot` when the
  // fronts then hold at most `max_total` in all and `max_per_address` from
  // that address: its entry, or -1 when it is over a bound.
  int Take(int slot, const struct sockaddr* address, socklen_t length,
           unsigned max_total, unsigned max_per_address);
  // The connection of `entry` has closed.
  void Give(int slot, int entry);

  // What the front in `slot` holds; the fewest any front in use holds.
  unsigned Held(int slot) const;
  unsigned Fewest() const;
  // Grows with every connection any front takes or gives back.
  unsigned Changes() const;

  // Whether the front in `slot` watches the listening socket. It may stop
  // only while another one watches it (HandOff is false when it is the
  // only one, and it goes on), so that a new connection never waits for a
  // front to look again; Leave stops it anyway (the front stops).
  void StartAccepting(int slot);
  bool HandOff(int slot);
  void Leave(int slot);

  // The supervisor's: a front starts in `slot`, or the one there ended
  // (what it held is given back).
  void Open(int slot);
  void Close(int slot);
  // The front in `slot` has begun to serve (it watches the listening
  // socket when its turn comes); the supervisor waits for every front's
  // before it says it is ready, so that none of them is still starting.
  void Serving(int slot);
  bool IsServing(int slot) const;

  int slots() const;
  int fd() const { return fd_; }

 private:
  ConnectionCounts() = default;
  struct Shared;
  Shared* shared_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;  // Create's; -1 once mapped from a handed one
};

}  // namespace quarn_front

#endif  // QUARN_HOST_FRONT_CONNECTION_COUNTS_H_
