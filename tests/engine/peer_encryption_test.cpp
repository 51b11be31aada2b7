// Incoming connections that open with the encrypted handshake: a dialler
// (the handshake's initiating side) against a PeerConnection fed by hand.
// After the handshake the plain BitTorrent handshake and messages follow,
// in the clear or in RC4 as the dialler offered. Then outgoing connections:
// a plain dial the peer closes unanswered makes the next one encrypted,
// answered here by a hand-written answering side.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine_tick.h"
#include "engine/peer_connection.h"
#include "engine/peer_fixture.h"
#include "engine/torrent_list.h"
#include "net/encrypted_handshake.h"
#include "platform/error_codes.h"
#include "platform/socket.h"

namespace vx {
namespace {

using test::concat;
using test::id_of;
using test::logged;
using test::message;
using test::PeerWorld;

std::vector<uint8_t> handshake_bytes(const Sha1Digest& hash, std::string_view peer_id) {
  wire::Handshake h = wire::build_handshake(hash, id_of(peer_id));
  return {h.begin(), h.end()};
}

RandomBytes counting_random() {
  auto n = std::make_shared<uint32_t>(0);
  return [n](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = uint8_t((*n)++ * 167 + 13);
  };
}

OutgoingEncryptedHandshake dialler(const Sha1Digest& info_hash, uint32_t provide, std::vector<uint8_t> initial) {
  OutgoingEncryptedHandshake::Setup s;
  s.random = counting_random();
  s.info_hash = info_hash;
  s.provide = provide;
  s.initial_payload = std::move(initial);
  return OutgoingEncryptedHandshake(std::move(s));
}

// Runs the dialler against c; `after_handshake` goes in the same arrival as
// the dialler's second part (encrypted by the caller when RC4 is expected).
// Returns whether c is still there; `from_c` gets what c sent after its
// answer, decrypted.
bool run_handshake(PeerWorld& w, PeerConnection* c, OutgoingEncryptedHandshake& a, std::vector<uint8_t>& from_c,
                   const std::vector<uint8_t>& after_handshake = {}) {
  if (!w.feed(c, a.start())) return false;
  EXPECT_EQ(c->protocol_state, peer_state::incoming_encrypted);
  std::vector<uint8_t> second;
  const std::vector<uint8_t> key_and_pad = PeerWorld::take_output(c);
  EXPECT_EQ(a.feed(key_and_pad, second), key_and_pad.size());
  if (!w.feed(c, concat({second, after_handshake}))) return false;
  std::vector<uint8_t> rest = PeerWorld::take_output(c);
  std::vector<uint8_t> none;
  const size_t answer = a.feed(rest, none);
  EXPECT_EQ(a.status(), OutgoingEncryptedHandshake::Status::done);
  from_c.assign(rest.begin() + long(answer), rest.end());
  if (a.receive_cipher()) a.receive_cipher()->apply(from_c.data(), from_c.size());
  return true;
}

std::vector<uint8_t> our_handshake(PeerWorld& w, PeerConnection* c) {
  wire::Handshake h = wire::build_handshake(w.t->info_hash, c->own_id);
  return {h.begin(), h.end()};
}

TEST(PeerEncryption, PlaintextOfferedCompletesTheHandshakeAndTheStreamStaysClear) {
  // Where the dialler puts its plain handshake: inside the encrypted
  // handshake, after it, or split across both.
  struct Case {
    const char* name;
    size_t inside;
  };
  for (const Case& k : {Case{"inside", 68}, Case{"after", 0}, Case{"split", 30}}) {
    SCOPED_TRACE(k.name);
    PeerWorld w;
    PeerConnection* c = w.accepted();
    c->own_id = id_of("-VX123B-ourselves-01");
    const std::vector<uint8_t> hs = handshake_bytes(w.t->info_hash, "-XX0001-encrypted-01");
    OutgoingEncryptedHandshake a =
        dialler(w.t->info_hash, crypto::plaintext | crypto::rc4, std::vector<uint8_t>(hs.begin(), hs.begin() + long(k.inside)));
    std::vector<uint8_t> from_c;
    ASSERT_TRUE(run_handshake(w, c, a, from_c, std::vector<uint8_t>(hs.begin() + long(k.inside), hs.end())));
    EXPECT_EQ(a.selected(), crypto::plaintext);
    EXPECT_FALSE(c->stream_encrypted());
    EXPECT_EQ(c->protocol_state, peer_state::length);
    EXPECT_TRUE(c->handshake_completed);
    EXPECT_TRUE(c->incoming);
    ASSERT_NE(c->entry, nullptr);
    EXPECT_EQ(c->entry->peer_id, id_of("-XX0001-encrypted-01"));
    ASSERT_GE(from_c.size(), wire::handshake_size);
    EXPECT_EQ(std::vector<uint8_t>(from_c.begin(), from_c.begin() + wire::handshake_size), our_handshake(w, c));
    EXPECT_TRUE(logged(u"Encrypted handshake: plaintext"));
    // Messages in the clear.
    ASSERT_TRUE(w.feed(c, message(msg::interested)));
    EXPECT_TRUE(c->peer_interested);
    EXPECT_EQ(c->timeout, kPeerIdleTimeout);
  }
}

TEST(PeerEncryption, OnlyRc4OfferedEncryptsEverythingAfterTheHandshakeBothWays) {
  PeerWorld w;
  PeerConnection* c = w.accepted();
  c->own_id = id_of("-VX123B-ourselves-01");
  OutgoingEncryptedHandshake a =
      dialler(w.t->info_hash, crypto::rc4, handshake_bytes(w.t->info_hash, "-XX0001-encrypted-01"));
  // Its first message arrives together with the handshake: buffered before
  // the cipher is known, decrypted when it is. (The dialler's cipher exists
  // once B's key came back.)
  std::vector<uint8_t> from_c;
  ASSERT_TRUE(w.feed(c, a.start()));
  std::vector<uint8_t> second;
  const std::vector<uint8_t> key_and_pad = PeerWorld::take_output(c);
  ASSERT_EQ(a.feed(key_and_pad, second), key_and_pad.size());
  std::vector<uint8_t> interested = message(msg::interested);
  a.send_cipher()->apply(interested.data(), interested.size());
  ASSERT_TRUE(w.feed(c, concat({second, interested})));
  std::vector<uint8_t> rest = PeerWorld::take_output(c);
  std::vector<uint8_t> none;
  const size_t answer = a.feed(rest, none);
  ASSERT_EQ(a.status(), OutgoingEncryptedHandshake::Status::done);
  EXPECT_EQ(a.selected(), crypto::rc4);
  from_c.assign(rest.begin() + long(answer), rest.end());
  ASSERT_GE(from_c.size(), wire::handshake_size);
  EXPECT_NE(std::vector<uint8_t>(from_c.begin(), from_c.begin() + wire::handshake_size), our_handshake(w, c));
  a.receive_cipher()->apply(from_c.data(), from_c.size());
  EXPECT_EQ(std::vector<uint8_t>(from_c.begin(), from_c.begin() + wire::handshake_size), our_handshake(w, c));

  EXPECT_TRUE(c->stream_encrypted());
  EXPECT_TRUE(c->handshake_completed);
  EXPECT_TRUE(c->peer_interested);
  EXPECT_TRUE(logged(u"Encrypted handshake: RC4"));

  // (Later arrivals are decrypted as each receive lands: the stream tests
  // cover that over a socket; this fixture feeds the chain directly.)

  // A shared block (as a disk read hands it to uploads) goes out encrypted
  // while the block itself stays as it was.
  auto block = std::make_shared<std::vector<uint8_t>>(test::pattern(20000, 3));
  const std::vector<uint8_t> original = *block;
  c->write_block(block, block->data(), block->size());
  EXPECT_EQ(*block, original);
  std::vector<uint8_t> sent = PeerWorld::take_output(c);
  ASSERT_EQ(sent.size(), original.size());
  EXPECT_NE(sent, original);
  a.receive_cipher()->apply(sent.data(), sent.size());
  EXPECT_EQ(sent, original);
}

TEST(PeerEncryption, RefusalsCloseWithTheirLogLine) {
  struct Case {
    const char* name;
    // The torrent the encrypted handshake names and the one the plain
    // handshake inside it names.
    Sha1Digest encrypted_for;
    Sha1Digest plain_for;
    bool stop_torrent;
    std::u16string line;
  };
  const Sha1Digest ours = id_of("info-hash-of-test-01");  // PeerWorld's torrent
  const Sha1Digest second = id_of("second-info-hash-002");
  const Sha1Digest unknown = id_of("unknown-info-hash-03");
  const Case cases[] = {
      {"unknown torrent", unknown, unknown, false, u"Disconnect: No such torrent"},
      {"torrent not running", ours, ours, true, u"Disconnect: No such torrent"},
      {"another torrent inside", second, ours, false, u"Disconnect: Info hash differs from the encrypted handshake's"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PeerWorld w;
    ASSERT_EQ(w.t->info_hash, ours);
    Torrent* t2 = add_to_torrent_list(w.engine, test::make_torrent(4, 16384, 16384, second));
    if (k.stop_torrent) w.t->state = 0;
    PeerConnection* c = w.accepted();
    const uint64_t id = c->id();
    OutgoingEncryptedHandshake a = dialler(k.encrypted_for, crypto::plaintext, handshake_bytes(k.plain_for, "-XX0001-aaaa"));
    std::vector<uint8_t> from_c;
    run_handshake(w, c, a, from_c);
    EXPECT_FALSE(w.alive(id));
    EXPECT_TRUE(logged(k.line));
    EXPECT_TRUE(w.t->connections.empty());
    EXPECT_TRUE(t2->connections.empty());
    take_from_torrent_list(w.engine.torrents, t2);
  }
}

TEST(PeerEncryption, APlainHandshakeArrivingInPiecesShorterThanItsHeaderStaysPlain) {
  PeerWorld w;
  PeerConnection* c = w.accepted();
  const std::vector<uint8_t> hs = handshake_bytes(w.t->info_hash, "-XX0001-plain-000001");
  size_t at = 0;
  for (size_t piece : {4, 9, 6, 49}) {
    ASSERT_TRUE(w.feed(c, std::vector<uint8_t>(hs.begin() + long(at), hs.begin() + long(at + piece))));
    at += piece;
    if (at < wire::protocol_header_size) EXPECT_EQ(c->protocol_state, peer_state::incoming_first);
  }
  ASSERT_EQ(at, hs.size());
  EXPECT_TRUE(c->handshake_completed);
  EXPECT_FALSE(logged(u"Encrypted handshake: plaintext"));
  std::vector<uint8_t> out = PeerWorld::take_output(c);
  ASSERT_GE(out.size(), wire::handshake_size);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + wire::handshake_size), our_handshake(w, c));
}

TEST(PeerEncryption, AnEncryptedHandshakeWaitsUnderTheIncomingTimeOut) {
  PeerWorld w;
  PeerConnection* c = w.accepted();
  OutgoingEncryptedHandshake a = dialler(w.t->info_hash, crypto::plaintext, {});
  std::vector<uint8_t> first = a.start();
  ASSERT_TRUE(w.feed(c, std::vector<uint8_t>(first.begin(), first.begin() + 50)));
  EXPECT_EQ(c->protocol_state, peer_state::incoming_encrypted);
  EXPECT_EQ(c->timeout, kPeerIncomingTimeout);
  const uint64_t id = c->id();
  c->on_timeout();
  c->process();
  EXPECT_FALSE(w.alive(id));
  EXPECT_TRUE(logged(u"Disconnect: Timed out"));
}

// ---------------------------------------------------------------- dialling

Sha1Digest hash_of(std::string_view label, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Sha1Context c;
  c.init();
  c.update(label);
  c.update(a.data(), a.size());
  c.update(b.data(), b.size());
  Sha1Digest d;
  c.final(d);
  return d;
}

Rc4 cipher(std::string_view label, const DhKey& secret, const Sha1Digest& info_hash) {
  Rc4 r(hash_of(label, secret, info_hash.bytes).bytes);
  r.discard(1024);
  return r;
}

// The answering side written out step by step, so that it may select what
// the test asks for (ours always takes plaintext when it is offered) and
// show what the dialler sent.
struct HandAnswer {
  explicit HandAnswer(const Sha1Digest& hash) : info_hash(hash) {}
  Sha1Digest info_hash;
  DiffieHellman dh{std::array<uint8_t, dh_private_key_bytes>{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}};
  DhKey secret{};
  std::optional<Rc4> from_a;
  std::optional<Rc4> to_a;
  uint32_t provide = 0;
  std::vector<uint8_t> initial_payload;

  // Ya and PadA in; Yb and a pad of 10 out.
  std::vector<uint8_t> key(const std::vector<uint8_t>& a_first) {
    EXPECT_GE(a_first.size(), dh_key_bytes);
    EXPECT_LE(a_first.size(), dh_key_bytes + kMaxEncryptionPad);
    auto s = dh.shared_secret(std::span<const uint8_t, dh_key_bytes>(a_first.data(), dh_key_bytes));
    EXPECT_TRUE(s.has_value());
    if (s) secret = *s;
    std::vector<uint8_t> out(dh.public_key().begin(), dh.public_key().end());
    out.resize(out.size() + 10, 0xEE);
    return out;
  }
  // The dialler's hashes and encrypted part, all of it: false when it is
  // not what side A must send.
  bool read(std::vector<uint8_t> in) {
    if (in.size() < 40 + 14) return false;
    if (!hash_of("req1", secret).matches(in.data())) return false;
    const Sha1Digest req3 = hash_of("req3", secret);
    const Sha1Digest req2 = encryption_torrent_key(info_hash);
    for (size_t i = 0; i < 20; ++i)
      if ((in[20 + i] ^ req3.bytes[i]) != req2.bytes[i]) return false;
    from_a.emplace(cipher("keyA", secret, info_hash));
    to_a.emplace(cipher("keyB", secret, info_hash));
    from_a->apply(in.data() + 40, in.size() - 40);
    const uint8_t* p = in.data() + 40;
    if (std::any_of(p, p + 8, [](uint8_t b) { return b != 0; })) return false;
    provide = read_be32(p + 8);
    const size_t pad_c = read_be16(p + 12);
    if (in.size() < 40 + 14 + pad_c + 2) return false;
    const size_t ia = read_be16(p + 14 + pad_c);
    if (in.size() != 40 + 14 + pad_c + 2 + ia) return false;
    initial_payload.assign(p + 14 + pad_c + 2, p + 14 + pad_c + 2 + ia);
    return true;
  }
  // VC, the selection and a pad of 3, then `stream` (encrypted with RC4).
  std::vector<uint8_t> select(uint32_t method, std::vector<uint8_t> stream) {
    std::vector<uint8_t> out(8 + 4 + 2 + 3, 0);
    write_be32(out.data() + 8, method);
    write_be16(out.data() + 12, 3);
    to_a->apply(out.data(), out.size());
    if (method == crypto::rc4) to_a->apply(stream.data(), stream.size());
    return concat({out, stream});
  }
};

// An outgoing connection whose connect went through, with its entry.
PeerConnection* dial(PeerWorld& w, PeerEntry& e) {
  PeerConnection* c = open_peer_connection(*w.table, *w.t, e);
  c->own_id = id_of("-VX123B-ourselves-01");
  c->remote_address = e.address;
  c->protocol_state = peer_state::connecting;
  EXPECT_TRUE(w.feed(c, {}));
  return c;
}

TEST(PeerEncryptedDial, APlainDialClosedBeforeAnyReplyMakesTheNextOneEncryptedAndPrompt) {
  struct Case {
    const char* name;
    bool connected;
    std::vector<uint8_t> received;  // before the end
    int error;
    bool encrypted_next;
  };
  const Case cases[] = {
      {"closed", true, {}, err::connection_closed, true},
      {"reset", true, {}, os::sock_err::connection_reset, true},
      {"closed after part of a reply", true, {19, 'B', 'i', 't'}, err::connection_closed, false},
      {"silent until the time-out", true, {}, err::timed_out, false},
      {"connect refused", false, {}, err::connection_refused, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PeerWorld w;
    PeerEntry& e = w.add_entry(0x0A000011);
    e.attempts = 1;
    PeerConnection* c = open_peer_connection(*w.table, *w.t, e);
    c->remote_address = e.address;
    c->protocol_state = peer_state::connecting;
    if (k.connected) {
      ASSERT_TRUE(w.feed(c, k.received));
      EXPECT_EQ(c->protocol_state, peer_state::handshake_sent);
      EXPECT_EQ(PeerWorld::take_output(c).size(), wire::handshake_size);  // plain first
    }
    const uint64_t id = c->id();
    c->on_error(k.error);
    c->process();
    ASSERT_FALSE(w.alive(id));
    EXPECT_EQ(e.dial_encrypted, k.encrypted_next);
    EXPECT_EQ(e.retry_soon, k.encrypted_next);
    EXPECT_EQ(w.t->retry_soon, k.encrypted_next);
    // The refused attempt keeps its count.
    EXPECT_EQ(e.attempts, k.connected ? 1 : 3);
  }
}

TEST(PeerEncryptedDial, PlaintextAndRc4SelectionsBothCarryTheStream) {
  for (uint32_t method : {crypto::plaintext, crypto::rc4}) {
    const bool rc4 = method == crypto::rc4;
    SCOPED_TRACE(rc4 ? "rc4" : "plaintext");
    PeerWorld w;
    w.have_pieces(0, 1);
    PeerEntry& e = w.add_entry(0x0A000011);
    e.dial_encrypted = true;
    e.attempts = 2;
    PeerConnection* c = dial(w, e);
    EXPECT_EQ(c->protocol_state, peer_state::outgoing_encrypted);
    EXPECT_EQ(c->timeout, kPeerConnectTimeout);
    HandAnswer b(w.t->info_hash);
    const std::vector<uint8_t> a_first = PeerWorld::take_output(c);
    // Not a plain handshake: a key and a pad.
    EXPECT_NE(a_first[0], wire::protocol_name.size());

    // The countdown set at the connect runs on through the exchange.
    c->timeout = 4;
    // Yb arrives in two parts.
    const std::vector<uint8_t> yb = b.key(a_first);
    ASSERT_TRUE(w.feed(c, std::vector<uint8_t>(yb.begin(), yb.begin() + 50)));
    EXPECT_TRUE(PeerWorld::take_output(c).empty());
    ASSERT_TRUE(w.feed(c, std::vector<uint8_t>(yb.begin() + 50, yb.end())));
    ASSERT_TRUE(b.read(PeerWorld::take_output(c)));
    EXPECT_EQ(b.provide, crypto::plaintext | crypto::rc4);
    const wire::Handshake ours = wire::build_handshake(w.t->info_hash, c->own_id);
    EXPECT_EQ(b.initial_payload, std::vector<uint8_t>(ours.begin(), ours.end()));
    EXPECT_EQ(c->timeout, 4);

    // The answer, the peer's handshake and a bitfield in one arrival.
    const std::vector<uint8_t> theirs = handshake_bytes(w.t->info_hash, "-XX0001-encrypted-01");
    ASSERT_TRUE(w.feed(c, b.select(method, concat({theirs, message(msg::bitfield, {0xC0, 0x00})}))));
    EXPECT_TRUE(c->handshake_completed);
    EXPECT_EQ(c->protocol_state, peer_state::length);
    EXPECT_EQ(c->stream_encrypted(), rc4);
    EXPECT_EQ(c->peer_pieces, 2u);
    EXPECT_EQ(e.peer_id, id_of("-XX0001-encrypted-01"));
    EXPECT_EQ(e.attempts, 0);
    EXPECT_TRUE(e.dial_encrypted);  // the form that worked stays
    EXPECT_TRUE(logged(rc4 ? u"Encrypted handshake: RC4" : u"Encrypted handshake: plaintext"));

    // Our side of the stream: the extension handshake, our bitfield and our
    // interest in the peer's pieces, encrypted with RC4 when it was selected.
    std::vector<uint8_t> sent = PeerWorld::take_output(c);
    if (rc4) b.from_a->apply(sent.data(), sent.size());
    std::vector<uint8_t> ids;
    for (size_t at = 0; at + 5 <= sent.size();) {
      const uint32_t length = read_be32(sent.data() + at);
      ids.push_back(sent[at + 4]);
      if (sent[at + 4] == msg::bitfield)
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + long(at), sent.begin() + long(at + 4 + length)),
                  message(msg::bitfield, {0x80, 0x00}));
      at += 4 + length;
      if (at == sent.size()) ids.push_back(0xFF);  // ends on a message boundary
    }
    EXPECT_EQ(ids, (std::vector<uint8_t>{msg::extended, msg::bitfield, msg::interested, 0xFF}));

    // Later arrivals in the clear are messages too. (With RC4 each receive
    // is decrypted as it lands from the socket, which this fixture skips:
    // the libtorrent interop covers it.)
    if (!rc4) {
      ASSERT_TRUE(w.feed(c, message(msg::have, test::be32s({5}))));
      EXPECT_EQ(c->peer_pieces, 3u);
    }
  }
}

TEST(PeerEncryptedDial, AnEncryptedDialEndingBeforeThePeersHandshakeSendsTheNextBackToPlain) {
  struct Case {
    const char* name;
    bool key_answered;       // the peer sent its key
    std::vector<uint8_t> then;  // what followed it (none: an end)
    int error;
    std::u16string line;
  };
  std::vector<uint8_t> no_vc(600, 0x33);
  const Case cases[] = {
      {"closed at once", false, {}, err::connection_closed, u"Disconnect: Peer EOF."},
      {"reset after the key", true, {}, os::sock_err::connection_reset, u"Disconnect: Peer error: "},
      {"timed out after the key", true, {}, err::timed_out, u"Disconnect: Timed out"},
      {"no verification within its bound", true, no_vc, 0, u"Disconnect: Bad encrypted handshake (no sync)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PeerWorld w;
    PeerEntry& e = w.add_entry(0x0A000011);
    e.dial_encrypted = true;
    e.attempts = 2;
    PeerConnection* c = dial(w, e);
    const uint64_t id = c->id();
    HandAnswer b(w.t->info_hash);
    const std::vector<uint8_t> yb = b.key(PeerWorld::take_output(c));
    if (k.key_answered) {
      ASSERT_TRUE(w.feed(c, yb));
    }
    if (!k.then.empty()) {
      EXPECT_FALSE(w.feed(c, k.then));
    } else {
      c->on_error(k.error);
      c->process();
    }
    ASSERT_FALSE(w.alive(id));
    bool found = false;
    for (const auto& line : test::log_lines()) found |= line.find(k.line) != std::u16string::npos;
    EXPECT_TRUE(found);
    EXPECT_FALSE(e.dial_encrypted);
    EXPECT_FALSE(e.retry_soon);  // back to plain after the usual wait
    EXPECT_FALSE(w.t->retry_soon);
    EXPECT_EQ(e.attempts, 2);

    // The dial after it is plain again.
    PeerConnection* next = dial(w, e);
    EXPECT_EQ(next->protocol_state, peer_state::handshake_sent);
    const wire::Handshake ours = wire::build_handshake(w.t->info_hash, next->own_id);
    EXPECT_EQ(PeerWorld::take_output(next), std::vector<uint8_t>(ours.begin(), ours.end()));
  }
}

}  // namespace
}  // namespace vx
