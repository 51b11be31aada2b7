#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "config/settings_folder.h"
#include "platform/local_socket.h"

// One running instance per settings channel. A second start hands its
// torrent (and save folder) to the running instance over a local socket and
// exits. The same socket carries other tagged requests (control requests).
//
// On the wire a request is: tag (4 bytes, little-endian), payload length
// (4 bytes, little-endian), payload. The answer is a few bytes whose size
// the tag decides (one byte, 1, for a hand-off).
namespace vx {

// The running instance is found under this name.
inline constexpr std::u16string_view instance_name = u"Vellox4823DF041B09";
inline constexpr uint32_t hand_off_tag = 0xDEADF00E;
inline constexpr int instance_request_timeout_ms = 5000;
// Bound on any request payload the receiver reads.
inline constexpr size_t max_request_payload = 64 * 1024;
// A hand-off payload larger than this is dropped by the receiver.
inline constexpr size_t max_hand_off_payload = 1024;

struct HandOff {
  std::optional<std::u16string> torrent;
  std::optional<std::u16string> directory;
};

// The torrent as UTF-16LE with its terminating zero, then, when a folder was
// given, the folder with its terminating zero. No torrent: empty payload.
std::vector<uint8_t> encode_hand_off(const std::optional<std::u16string>& torrent,
                                     const std::optional<std::u16string>& directory);

// The receiving rule: a payload over max_hand_off_payload bytes, or whose
// last whole UTF-16 unit is not zero, counts as no payload. The first string
// is the torrent; a second string follows when the payload holds more than
// the first one and its zero.
HandOff decode_hand_off(std::span<const uint8_t> payload);

std::vector<uint8_t> encode_instance_request(uint32_t tag, std::span<const uint8_t> payload);

struct InstanceChannel {
  std::u16string path;  // the socket file
  int error = 0;        // vx::err code; path is meaningless when non-zero
};

// Where the instance of this settings folder listens: $XDG_RUNTIME_DIR when
// it is a private folder of ours, else the private folder "run" under the
// settings folder. A folder chosen with --settings always uses its own "run"
// folder, so that instances with different settings do not meet.
InstanceChannel instance_channel(const SettingsFolder& folder);

struct InstanceAnswer {
  int error = 0;  // vx::err code
  std::vector<uint8_t> bytes;
};

// Sends one request and waits for an answer of `answer_size` bytes, all
// within timeout_ms.
InstanceAnswer send_instance_request(std::u16string_view channel, uint32_t tag,
                                     std::span<const uint8_t> payload, size_t answer_size,
                                     int timeout_ms = instance_request_timeout_ms);

// Hands the torrent and folder of `options` (or nothing) to the instance at
// `channel`. True when it accepted within 5000 ms: this process then exits.
bool find_running_instance_and_hand_off(std::u16string_view channel,
                                        const StartupOptions& options);

// Listens on the channel and serves requests one at a time on its own
// thread. Requests from another user are closed unanswered. Callbacks run on
// the receiver's thread.
class InstanceReceiver {
 public:
  using HandOffCallback = std::function<void(HandOff)>;
  // Other tags: the answer to send, or none to close without an answer.
  using RequestCallback =
      std::function<std::optional<std::vector<uint8_t>>(uint32_t tag, std::span<const uint8_t>)>;

  InstanceReceiver() = default;
  ~InstanceReceiver();
  InstanceReceiver(const InstanceReceiver&) = delete;
  InstanceReceiver& operator=(const InstanceReceiver&) = delete;

  // Starts listening; a vx::err code (os::local_address_in_use when another
  // instance already answers there).
  int start(std::u16string_view channel, HandOffCallback on_hand_off,
            RequestCallback on_request = {});
  // Stops the thread and removes the socket file. Waits for the request
  // being served, if any; an idle receiver stops at once.
  void stop();

  // Connections closed because they came from another user.
  size_t refused_peers() const { return refused_.load(); }

 private:
  void run();
  void serve(os::LocalSocket connection);

  os::LocalListener listener_;
  std::u16string channel_;
  HandOffCallback on_hand_off_;
  RequestCallback on_request_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> refused_{0};
  unsigned own_uid_ = 0;
  std::thread thread_;
};

}  // namespace vx
