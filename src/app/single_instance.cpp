/*
 * Carries start-up requests between processes of one user over a local socket. A request is an
 * 8-byte header (tag and payload length, each a little-endian 32-bit number) then the payload; a
 * hand-off payload is one or two zero-terminated UTF-16LE strings. send_instance_request connects,
 * sends and reads a fixed-size answer within one deadline. InstanceReceiver's thread accepts
 * connections, checks the peer's uid, and answers a hand-off with the byte 1 or passes other tags
 * to on_request_.
 */
#include "app/single_instance.h"

#include <chrono>
#include <utility>

#include "platform/error_codes.h"
#include "platform/user_dirs.h"

namespace vx {
namespace {

using Clock = std::chrono::steady_clock;

// How long the receiver's thread waits in one accept before it looks at its
// stop flag again. stop() ends the wait with a connection of its own, so the
// slice only bounds a stop whose connection failed; a short one would wake
// an idle client several times a second.
constexpr int accept_slice_ms = 2000;

// Least significant byte first: 0x01020304 goes out as 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Low byte first, then a two-byte zero: u"ab" becomes 61 00 62 00 00 00.
void put_utf16z(std::vector<uint8_t>& out, std::u16string_view text) {
  for (char16_t c : text) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

int ms_left(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

}  // namespace

std::vector<uint8_t> encode_hand_off(const std::optional<std::u16string>& torrent,
                                     const std::optional<std::u16string>& directory) {
  std::vector<uint8_t> out;
  // Without a torrent the payload is empty; a directory is written only after the torrent's
  // terminator.
  if (!torrent) return out;
  put_utf16z(out, *torrent);
  if (directory) put_utf16z(out, *directory);
  return out;
}

HandOff decode_hand_off(std::span<const uint8_t> payload) {
  HandOff hand_off;
  size_t units = payload.size() / 2;
  // An odd trailing byte is dropped by the halving; an empty or oversized payload decodes to an
  // empty HandOff.
  if (units == 0 || payload.size() > max_hand_off_payload) return hand_off;
  auto unit = [&](size_t i) { return char16_t(payload[2 * i] | payload[2 * i + 1] << 8); };
  // The last whole unit must be 0, which bounds the first loop below.
  if (unit(units - 1) != 0) return hand_off;
  std::u16string first;
  size_t i = 0;
  for (; unit(i) != 0; ++i) first.push_back(unit(i));
  std::u16string second;
  // A second string is read only if units remain: 'a' 0 'b' 0 (4 units) gives torrent "a" and
  // directory "b".
  for (++i; i < units && unit(i) != 0; ++i) second.push_back(unit(i));
  // Empty strings name nothing: an empty torrent adds nothing and an empty
  // folder means the default one.
  if (!first.empty()) hand_off.torrent = std::move(first);
  if (!second.empty()) hand_off.directory = std::move(second);
  return hand_off;
}

std::vector<uint8_t> encode_instance_request(uint32_t tag, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(8 + payload.size());
  put_u32(out, tag);
  put_u32(out, uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

InstanceChannel instance_channel(const SettingsFolder& folder) {
  InstanceChannel channel;
  // Without own_folder the runtime folder is used when os::runtime_dir gives one; otherwise the
  // socket goes in the settings folder's private "run" folder.
  if (!folder.own_folder) {
    if (auto runtime = os::runtime_dir()) {
      channel.path = *runtime + u"/" + std::u16string(instance_name);
      return channel;
    }
  }
  if (folder.path.empty()) {
    channel.error = err::path_not_found;
    return channel;
  }
  std::u16string run = folder.path;
  if (run.back() != u'/') run.push_back(u'/');
  run += u"run";
  channel.error = os::ensure_private_folder(run);
  if (channel.error == err::ok) channel.path = run + u"/" + std::u16string(instance_name);
  return channel;
}

InstanceAnswer send_instance_request(std::u16string_view channel, uint32_t tag,
                                     std::span<const uint8_t> payload, size_t answer_size,
                                     int timeout_ms) {
  InstanceAnswer answer;
  // One deadline covers connect, send and receive: connect gets the full timeout, the later steps
  // only what is left of it.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  os::LocalSocket sock = os::LocalSocket::connect(channel, timeout_ms, &answer.error);
  if (!sock.valid()) return answer;
  std::vector<uint8_t> request = encode_instance_request(tag, payload);
  answer.error = sock.send_all(request, ms_left(deadline));
  if (answer.error != err::ok) return answer;
  answer.bytes.resize(answer_size);
  answer.error = sock.recv_exact(answer.bytes, ms_left(deadline));
  if (answer.error != err::ok) answer.bytes.clear();
  return answer;
}

bool find_running_instance_and_hand_off(std::u16string_view channel,
                                        const StartupOptions& options) {
  std::vector<uint8_t> payload = encode_hand_off(options.torrent, options.directory);
  InstanceAnswer answer = send_instance_request(channel, hand_off_tag, payload, 1);
  // Accepted only when exactly the byte 1 comes back; any error or other answer counts as not
  // handed off.
  return answer.error == err::ok && answer.bytes.size() == 1 && answer.bytes[0] == 1;
}

// ---- InstanceReceiver ----

InstanceReceiver::~InstanceReceiver() { stop(); }

int InstanceReceiver::start(std::u16string_view channel, HandOffCallback on_hand_off,
                            RequestCallback on_request) {
  stop();
  int error = err::ok;
  listener_ = os::LocalListener::listen(channel, &error);
  if (!listener_.valid()) return error;
  on_hand_off_ = std::move(on_hand_off);
  on_request_ = std::move(on_request);
  own_uid_ = os::current_uid();
  channel_ = std::u16string(channel);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return err::ok;
}

void InstanceReceiver::stop() {
  // Set before the wake-up connection, so run() sees it once accept returns and does not serve
  // that connection.
  stopping_ = true;
  if (thread_.joinable()) {
    // A connection of our own ends the accept's wait at once rather than at
    // the end of its slice (a fifth of a second off every exit); it is
    // closed unserved.
    int ignored = err::ok;
    os::LocalSocket::connect(channel_, accept_slice_ms, &ignored);
    thread_.join();
  }
  listener_.close();
}

void InstanceReceiver::run() {
  while (!stopping_) {
    int error = err::ok;
    os::LocalSocket connection = listener_.accept(accept_slice_ms, &error);
    if (connection.valid() && !stopping_) serve(std::move(connection));
  }
}

void InstanceReceiver::serve(os::LocalSocket connection) {
  // Hand-offs and control requests are taken from our own user only.
  std::optional<unsigned> uid = connection.peer_uid();
  if (!uid || *uid != own_uid_) {
    ++refused_;
    return;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(instance_request_timeout_ms);
  uint8_t header[8];
  if (connection.recv_exact(header, ms_left(deadline)) != err::ok) return;
  uint32_t tag = get_u32(header);
  uint32_t size = get_u32(header + 4);
  // Checked before allocating, so a header cannot make the receiver reserve an unbounded buffer.
  if (size > max_request_payload) return;
  std::vector<uint8_t> payload(size);
  if (connection.recv_exact(payload, ms_left(deadline)) != err::ok) return;

  if (tag == hand_off_tag) {
    if (on_hand_off_) on_hand_off_(decode_hand_off(payload));
    // The hand-off is acknowledged with 1 whether or not a callback is set.
    const uint8_t accepted = 1;
    connection.send_all({&accepted, 1}, ms_left(deadline));
    return;
  }
  // Without a handler, or when it gives nothing, other tags get no reply and the sender's receive
  // fails.
  if (!on_request_) return;
  if (std::optional<std::vector<uint8_t>> reply = on_request_(tag, payload))
    connection.send_all(*reply, ms_left(deadline));
}

}  // namespace vx
