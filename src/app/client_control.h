#pragma once
// The control requests as a running client answers them, the window and
// the headless client alike: torrents by handle, settings by name, the
// list of command 4. What differs between the two (how the program ends,
// what else follows a torrent) goes through a ClientControlOwner.
//
// Threading: every member runs on the client's own thread (the window
// thread or the headless main loop); torrents are touched only inside the
// engine lock. The instance receiver's thread only waits for the answer
// (ControlQueue).
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/control_request.h"

namespace vx {

class ClientEngine;
class Torrent;

class ClientControlOwner {
 public:
  virtual ~ClientControlOwner() = default;
  // Command 1: end the program as its own exit does.
  virtual void exit_requested() = 0;
  // A torrent came in through command 2 (under no lock).
  virtual void torrent_added(Torrent& t, const std::u16string& path) = 0;
  // Command 3's remove, just before it happens (under the engine lock).
  virtual void torrent_removing(Torrent& t) = 0;
};

class ClientControl : public ControlTarget {
 public:
  ClientControl(ClientEngine& client, ClientControlOwner& owner) : client_(client), owner_(owner) {}

  void exit_program() override;
  uint32_t add_torrent(const std::u16string& path, const std::u16string& folder) override;
  bool torrent_operation(uint32_t handle, int operation) override;
  std::string list_torrents() override;
  std::optional<std::u16string> setting_text(const std::string& name) override;
  bool set_setting(const std::string& name, const std::u16string& value) override;
  void apply_settings() override;

 private:
  // Handles: small numbers given out in listing order, valid while the
  // torrent stays listed. Under the engine lock.
  uint32_t handle_of(const Torrent& t);
  Torrent* torrent_of(uint32_t handle);

  ClientEngine& client_;
  ClientControlOwner& owner_;
  std::unordered_map<const Torrent*, uint32_t> handles_;
  uint32_t next_handle_ = 1;
};

// Control requests from the instance receiver's thread, run by the
// client's thread: the receiver waits for each answer.
class ControlQueue {
 public:
  struct Item {
    ControlRecord record;
    std::promise<int32_t> result;
  };
  std::future<int32_t> push(ControlRecord r);
  std::deque<std::unique_ptr<Item>> take();

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<Item>> items_;
};

// How long the receiver waits for the client's thread to run a request.
inline constexpr auto kControlWait = std::chrono::seconds(4);

// The receiver's side of a control request: decodes it, hands it to
// `queue` and waits for the answer (kControlUnknown when none comes in
// time). None (close unanswered) for another tag or a record of the wrong
// size. `wake` tells the client's thread that a request waits.
template <typename Wake>
std::optional<std::vector<uint8_t>> queue_control_request(ControlQueue& queue, uint32_t tag,
                                                          std::span<const uint8_t> payload, Wake&& wake) {
  if (tag != kControlTag) return std::nullopt;
  std::optional<ControlRecord> r = decode_control_record(payload);
  if (!r) return std::nullopt;
  std::future<int32_t> answer = queue.push(std::move(*r));
  wake();
  int32_t result = kControlUnknown;
  if (answer.wait_for(kControlWait) == std::future_status::ready) result = answer.get();
  std::vector<uint8_t> out(4);
  for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(uint32_t(result) >> (8 * i));
  return out;
}

}  // namespace vx
