// Incoming connections that open with the encrypted handshake: a dialler
// (the handshake's initiating side) against a PeerConnection fed by hand.
// After the handshake the plain BitTorrent handshake and messages follow,
// in the clear or in RC4 as the dialler offered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/peer_connection.h"
#include "engine/peer_fixture.h"
#include "engine/torrent_list.h"
#include "net/encrypted_handshake.h"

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

}  // namespace
}  // namespace vx
