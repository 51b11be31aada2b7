#pragma once
// A buffered, rate-limited TCP stream. Protocols derive from it and only
// parse and produce bytes: parse_input consumes the receive chain and
// writes to the send chain; the network thread moves the bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "net/buffer_chain.h"
#include "net/rc4.h"
#include "net/rate_limiter.h"
#include "net/socket_handler.h"

namespace vx {

// Dotted IPv4 text ("a.b.c.d", each 0-255) to a host-order address.
std::optional<uint32_t> parse_dotted_ipv4(std::string_view text);

// Where a protocol expects its next incoming bytes, counted from the end of
// the input already buffered, so that block bodies are received straight
// into blocks of their own: `gap` plain bytes, then a body of `body` bytes
// (none when 0), then again and again `header` plain bytes and a body of
// `next_body` bytes (a guess; when 0, plain bytes only). A wrong guess costs
// a copy, never data: the bytes still reach the receive chain in order.
struct ReceiveLayout {
  uint32_t gap = 0;
  uint32_t body = 0;
  uint32_t header = 0;
  uint32_t next_body = 0;
  bool any() const { return body != 0 || next_body != 0; }
};

class StreamConnection : public SocketHandler {
 public:
  // Empty chains on the table's pool, state idle, needs processing.
  explicit StreamConnection(SocketTable& table);
  ~StreamConnection() override;

  void on_network_events(uint32_t mask) override;
  uint32_t event_mask() const override;
  void on_error(int code) override;
  bool process() override;
  // Gives 10060 to on_error.
  void on_timeout() override;
  StreamConnection* as_stream() override { return this; }

  // Consumes buffered input; returns true when it made progress and wants
  // to be called again.
  virtual bool parse_input() = 0;
  // A host name was resolved, just before the connection attempt.
  virtual void on_resolved(uint32_t address) { (void)address; }
  // Asked before each receive, after parse_input consumed what it could;
  // the default expects no bodies (plain pooled buffers).
  virtual ReceiveLayout receive_layout() const { return {}; }

  void connect_to(uint32_t address, uint16_t port);
  // Dotted addresses connect at once; names go through the resolver hooks
  // (without them, or when the lookup fails, on_error gets 11001).
  void connect_to_host(std::string_view name, uint16_t port);
  // Takes an accepted socket: connected, state connected.
  void attach_socket(os::SocketHandle s);

  // Closes the socket and drops both chains: state idle, flags clear.
  void close_stream();
  // close_stream, then destroyed at the next processing.
  void close_and_finish();
  // Destroyed once the queued output has been sent.
  void finish();

  // Queue output; it leaves when the loop or process() sends.
  void write_bytes(const void* data, size_t length) {
    send_chain.append_copy(data, length);
    if (send_cipher_) encrypt_last(length);
  }
  void write_text(std::string_view text) { write_bytes(text.data(), text.size()); }
  // A shared block (a piece read from disk) is queued without a copy, unless
  // the stream is encrypted: the block may be sent to others too.
  void write_block(std::shared_ptr<const void> owner, const uint8_t* data, size_t length) {
    if (send_cipher_) {
      write_bytes(data, length);
      return;
    }
    send_chain.append_block(std::move(owner), data, length);
  }
  // From now on every byte received is decrypted with `receive` before the
  // protocol sees it (those already buffered at once), and every byte
  // queued is encrypted with `send`.
  void start_stream_ciphers(Rc4 receive, Rc4 send);
  bool stream_encrypted() const { return send_cipher_ != nullptr; }
  template <class... A>
  void write_format(std::string_view fmt, const A&... args) {
    std::string text = vx::format(fmt, args...);
    write_text(text);
  }
  // The next received line without its line feed (and carriage return).
  std::optional<std::string_view> read_line() { return vx::read_line(receive_chain); }

  // Sends as much of the send chain as the limiter and the socket allow.
  void send_pending();
  // Reads what the socket and the download allowance allow (process()
  // interleaves the same receives with parse_input instead).
  void receive_available();

  // Completion of a lookup started by connect_to_host.
  void complete_resolve(bool ok, uint32_t address);

  int last_error = 0;
  BufferChain receive_chain;
  BufferChain send_chain;
  // Owned by the protocol; on_error copies error_state into protocol_state,
  // so each protocol chooses in advance which state handles a failure.
  uint16_t protocol_state = 0;
  uint16_t error_state = 0;
  RateState rate;

 private:
  // One receive call, adding the bytes to *received; returns true when it
  // filled every buffer it posted (more may be waiting), false when the
  // socket is drained, the allowance ran out, or the stream ended or failed.
  bool receive_round(size_t* received);
  // Calls parse_input until it waits; sets *closing when the handler closed.
  void parse_all(bool* closing, bool* eof_reported);

  void encrypt_last(size_t n);

  uint16_t resolve_port_ = 0;
  std::unique_ptr<Rc4> receive_cipher_;
  std::unique_ptr<Rc4> send_cipher_;
};

}  // namespace vx
