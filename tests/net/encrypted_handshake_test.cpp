// The encrypted peer handshake's parts: RC4 against published vectors, the
// key exchange against numbers worked out independently, and the answering
// side driven by the initiating side over every split of the bytes, with
// tables of hostile inputs that must fail within their bounds.
#include "net/encrypted_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "net/peer_wire.h"

namespace vx {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Each case encrypts the plain text with a fresh cipher keyed by the case's key and compares the
// result with the expected hex. A second fresh cipher with the same key then restores the plain
// text, because the cipher XORs the data with a key stream that depends only on the key.
TEST(Rc4, PublishedVectors) {
  struct Case {
    std::string_view key, plain, cipher_hex;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key));
    std::vector<uint8_t> data = bytes_of(k.plain);
    Rc4 cipher(bytes_of(k.key));
    cipher.apply(data.data(), data.size());
    EXPECT_EQ(data, from_hex(k.cipher_hex));
    // The same stream undoes it.
    Rc4 again(bytes_of(k.key));
    again.apply(data.data(), data.size());
    EXPECT_EQ(data, bytes_of(k.plain));
  }
}

// The bytes start as zeros, so after apply they hold the raw key stream. Equal 64-byte outputs
// from both ciphers therefore show that discard(1024) left the cipher at the same stream position
// as applying 1024 bytes.
TEST(Rc4, DiscardAdvancesTheStreamLikeApplyingThatManyBytes) {
  const std::vector<uint8_t> key = bytes_of("twenty bytes of key!");
  Rc4 skipped(key);
  skipped.discard(1024);
  Rc4 applied(key);
  std::vector<uint8_t> zeros(1024);
  applied.apply(zeros.data(), zeros.size());
  uint8_t a[64] = {};
  uint8_t b[64] = {};
  skipped.apply(a, sizeof a);
  applied.apply(b, sizeof b);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 64), std::vector<uint8_t>(b, b + 64));
  // Split applies continue one stream.
  Rc4 whole(key);
  Rc4 split(key);
  std::vector<uint8_t> x(300, 0x5A);
  std::vector<uint8_t> y = x;
  whole.apply(x.data(), x.size());
  split.apply(y.data(), 7);
  split.apply(y.data() + 7, y.size() - 7);
  EXPECT_EQ(x, y);
}

// Builds a private key whose bytes count up from first, wrapping past 255 because of the uint8_t
// cast; key_of(1) begins 01 02 03.
std::array<uint8_t, dh_private_key_bytes> key_of(uint8_t first) {
  std::array<uint8_t, dh_private_key_bytes> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(first + i);
  return k;
}

TEST(DiffieHellman, PublicKeyIsTwoToThePrivateKeyModuloThePrime) {
  // 2^0x0102..14 mod P, worked out with Python's pow().
  DiffieHellman dh(key_of(1));
  const std::vector<uint8_t> expected = from_hex(
      "96e112dab29e8c5272accb9b17b26887ce54a144a4e3b697c7d159b7a817e556b0918db2b4c658e02a87f7e5fb14b18a"
      "553e084cbf3dad2d30f16596ccb982d406258c61b30c5c1dae2ddc60bdbd48d79896312aad63238c39e1a633821eb693");
  EXPECT_EQ(std::vector<uint8_t>(dh.public_key().begin(), dh.public_key().end()), expected);
}

// Each side combines its own private key with the other's public key, and equal results show the
// exchange agrees. The table then probes a's check on received public keys: the listed values at
// or below 1, and from P-1 upward, are refused, while 2 and P-2 are accepted.
TEST(DiffieHellman, BothSidesReachOneSecretAndDegenerateKeysAreRefused) {
  DiffieHellman a(key_of(1));
  DiffieHellman b(key_of(77));
  auto s1 = a.shared_secret(b.public_key());
  auto s2 = b.shared_secret(a.public_key());
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);

  // The prime is written as 96 big-endian bytes, so index 95 holds its lowest byte; the lambdas
  // below build keys relative to it.
  const std::vector<uint8_t> prime = from_hex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563");
  // minus(n) copies the prime and lowers its last byte by n, giving P-n; minus(0) is P itself.
  auto minus = [&](uint8_t n) {
    DhKey k;
    std::copy(prime.begin(), prime.end(), k.begin());
    k[95] = uint8_t(k[95] - n);  // the prime ends in 0x63: no borrow
    return k;
  };
  // small(n) is an all-zero key with n in its lowest byte, which is the number n itself.
  auto small = [](uint8_t n) {
    DhKey k{};
    k[95] = n;
    return k;
  };
  // all_ones is the largest value 96 bytes can hold, so it lies above P.
  DhKey all_ones;
  all_ones.fill(0xFF);
  struct Case {
    const char* name;
    DhKey key;
    bool accepted;
  };
  const Case cases[] = {
      {"zero", small(0), false},     {"one", small(1), false},       {"two", small(2), true},
      {"P-2", minus(2), true},       {"P-1", minus(1), false},       {"P", minus(0), false},
      {"2^768-1", all_ones, false},
  };
  // Only whether a secret comes back is checked, not its value.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(a.shared_secret(k.key).has_value(), k.accepted);
  }
}

// ---------------------------------------------------------------- handshake

const Sha1Digest kInfoHash = Sha1Digest::from_raw("info-hash-of-tests-1");
const Sha1Digest kOtherHash = Sha1Digest::from_raw("another-info-hash-22");

// Each output byte is the low byte of one draw from a generator seeded with a fixed value, so keys
// and pads repeat from run to run. The generator is held by shared_ptr, so every copy of the
// returned function shares and advances a single sequence.
RandomBytes seeded(uint32_t seed) {
  auto mt = std::make_shared<Mt19937>(seed);
  return [mt](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = uint8_t(mt->next());
  };
}

// The answering side always uses seed 7. Its look-up maps a received torrent key back to an info
// hash by passing each of the two known hashes through encryption_torrent_key, so only kOtherHash
// and kInfoHash can be found. allow_rc4 lets a case refuse RC4.
IncomingEncryptedHandshake::Setup answer_setup(bool allow_rc4 = true) {
  IncomingEncryptedHandshake::Setup s;
  s.random = seeded(7);
  s.find_torrent = [](const Sha1Digest& key) -> std::optional<Sha1Digest> {
    for (const Sha1Digest& h : {kOtherHash, kInfoHash})
      if (encryption_torrent_key(h) == key) return h;
    return std::nullopt;
  };
  s.allow_rc4 = allow_rc4;
  return s;
}

// The dialling side always asks for kInfoHash and uses seed 99. provide is the bit set of methods
// it offers, pad_a and pad_c are pad lengths, and the payload travels inside the handshake.
OutgoingEncryptedHandshake::Setup dial_setup(uint32_t provide, uint16_t pad_a, uint16_t pad_c,
                                             std::vector<uint8_t> payload) {
  OutgoingEncryptedHandshake::Setup s;
  s.random = seeded(99);
  s.info_hash = kInfoHash;
  s.provide = provide;
  s.pad_a = pad_a;
  s.pad_c = pad_c;
  s.initial_payload = std::move(payload);
  return s;
}

// Builds a plain peer handshake for kInfoHash, used as an initial payload that must come out
// unchanged on the answering side.
std::vector<uint8_t> plain_handshake() {
  wire::Handshake h = wire::build_handshake(kInfoHash, Sha1Digest::from_raw("-XX0001-dialling-001"));
  return {h.begin(), h.end()};
}

// Side A's whole output for side B's answer: A's first bytes, then, once
// B's key came back, the rest. B must be fed A's first bytes first.
struct Conversation {
  OutgoingEncryptedHandshake a;
  std::vector<uint8_t> a_first;
  std::vector<uint8_t> b_reply;   // B's key and pad
  std::vector<uint8_t> a_second;  // hashes and the encrypted part
  std::vector<uint8_t> b_final;   // B's select

  // A's first bytes go to a throw-away answering side, and its reply is checked to be one key plus
  // at most kMaxEncryptionPad bytes. Only the key part is fed back to A, so a_second holds what A
  // sends next. A fresh answering side fed stream() later reaches the same secret, because
  // answer_setup always seeds it with 7 and so it draws the same private key as the probe.
  explicit Conversation(OutgoingEncryptedHandshake::Setup setup) : a(std::move(setup)) {
    a_first = a.start();
    IncomingEncryptedHandshake probe(answer_setup());
    EXPECT_EQ(probe.feed(a_first, b_reply), a_first.size());
    EXPECT_GE(b_reply.size(), dh_key_bytes);
    EXPECT_LE(b_reply.size(), dh_key_bytes + kMaxEncryptionPad);
    EXPECT_EQ(a.feed(std::span<const uint8_t>(b_reply.data(), dh_key_bytes), a_second), dh_key_bytes);
  }
  // Gives A's bytes to B in sending order: a_first, then a_second.
  std::vector<uint8_t> stream() const {
    std::vector<uint8_t> s = a_first;
    s.insert(s.end(), a_second.begin(), a_second.end());
    return s;
  }
};

TEST(EncryptedHandshake, AnswerSelectsPlaintextWhenOfferedAndRc4OtherwiseAndBothSidesAgree) {
  struct Case {
    uint32_t provide;
    uint16_t pad_a, pad_c;
    bool with_payload;
    uint32_t selected;
  };
  // Plaintext is selected whenever it is offered, even alongside rc4 or the unknown 0xF0 bits. RC4
  // is selected only when it is the sole offer. The pad sizes cover zero, unequal sizes and 512.
  const Case cases[] = {
      {crypto::plaintext, 0, 0, false, crypto::plaintext},
      {crypto::plaintext | crypto::rc4, 512, 512, true, crypto::plaintext},
      {crypto::plaintext | crypto::rc4 | 0xF0, 13, 1, true, crypto::plaintext},
      {crypto::rc4, 0, 0, true, crypto::rc4},
      {crypto::rc4, 200, 300, false, crypto::rc4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "provide " << k.provide << " pads " << k.pad_a << "/" << k.pad_c);
    const std::vector<uint8_t> payload = k.with_payload ? plain_handshake() : std::vector<uint8_t>{};
    OutgoingEncryptedHandshake a(dial_setup(k.provide, k.pad_a, k.pad_c, payload));
    IncomingEncryptedHandshake b(answer_setup());
    std::vector<uint8_t> to_b = a.start();
    std::vector<uint8_t> to_a;
    // B takes all of A's first bytes and stays waiting, having answered with its key and pad.
    ASSERT_EQ(b.feed(to_b, to_a), to_b.size());
    EXPECT_EQ(b.status(), IncomingEncryptedHandshake::Status::waiting);
    // A's first bytes are all B answers before A goes on.
    to_b.clear();
    ASSERT_EQ(a.feed(to_a, to_b), to_a.size());
    to_a.clear();
    // The stream after the handshake follows in the same arrival (in the
    // method A expects: A itself learns it only from B's answer).
    std::vector<uint8_t> after = bytes_of("the stream after it");
    if (k.selected == crypto::rc4) a.send_cipher()->apply(after.data(), after.size());
    std::vector<uint8_t> arrival = to_b;
    arrival.insert(arrival.end(), after.begin(), after.end());
    ASSERT_EQ(b.feed(arrival, to_a), to_b.size()) << "nothing past the handshake is taken";
    ASSERT_EQ(b.status(), IncomingEncryptedHandshake::Status::done);
    EXPECT_EQ(b.failure(), EncryptionFailure::none);
    EXPECT_EQ(b.selected(), k.selected);
    EXPECT_EQ(b.info_hash(), kInfoHash);
    EXPECT_EQ(b.initial_payload(), payload);
    to_b.clear();
    // A then reads B's final answer, finishes, and has nothing more to send.
    ASSERT_EQ(a.feed(to_a, to_b), to_a.size());
    ASSERT_EQ(a.status(), OutgoingEncryptedHandshake::Status::done);
    EXPECT_EQ(a.selected(), k.selected);
    EXPECT_TRUE(to_b.empty());

    // Ciphers exist only when RC4 was selected; with plaintext every cipher optional stays empty.
    const bool rc4 = k.selected == crypto::rc4;
    ASSERT_EQ(b.receive_cipher().has_value(), rc4);
    ASSERT_EQ(b.send_cipher().has_value(), rc4);
    ASSERT_EQ(a.receive_cipher().has_value(), rc4);
    // got is the tail of the arrival that B left untaken.
    std::vector<uint8_t> got(arrival.end() - long(after.size()), arrival.end());
    if (rc4) {
      EXPECT_NE(got, bytes_of("the stream after it"));
      b.receive_cipher()->apply(got.data(), got.size());
      // And the other way.
      std::vector<uint8_t> back = bytes_of("and back again");
      b.send_cipher()->apply(back.data(), back.size());
      EXPECT_NE(back, bytes_of("and back again"));
      a.receive_cipher()->apply(back.data(), back.size());
      EXPECT_EQ(back, bytes_of("and back again"));
    }
    EXPECT_EQ(got, bytes_of("the stream after it"));
  }
}

// Feeds `stream` in the given pieces; returns B's status and the bytes taken.
std::pair<IncomingEncryptedHandshake::Status, size_t> feed_in_pieces(IncomingEncryptedHandshake& b,
                                                                     const std::vector<uint8_t>& stream,
                                                                     const std::vector<size_t>& cuts,
                                                                     std::vector<uint8_t>& out) {
  // cuts are end offsets into the stream. A cut behind the current position is skipped, and the
  // final piece runs to the stream's end. Feeding stops once B is no longer waiting, so bytes
  // after a finished or failed handshake are never offered.
  size_t at = 0;
  size_t taken = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    if (end < at) continue;
    taken += b.feed(std::span<const uint8_t>(stream.data() + at, end - at), out);
    at = end;
    if (b.status() != IncomingEncryptedHandshake::Status::waiting) break;
  }
  return {b.status(), taken};
}

// The reference run feeds everything in one call. Every single cut position from 0 to the end,
// including those that leave an empty first or last piece, and then one byte per call, must give
// the same reply bytes. Each run must stop exactly where the handshake ends.
TEST(EncryptedHandshake, EverySplitOfTheBytesGivesTheSameAnswer) {
  Conversation c(dial_setup(crypto::plaintext | crypto::rc4, 5, 3, plain_handshake()));
  std::vector<uint8_t> stream = c.stream();
  const size_t handshake_end = stream.size();
  const std::vector<uint8_t> tail = bytes_of("\0\0\0\x01\x02");
  stream.insert(stream.end(), tail.begin(), tail.end());

  IncomingEncryptedHandshake whole(answer_setup());
  std::vector<uint8_t> expected;
  ASSERT_EQ(whole.feed(stream, expected), handshake_end);
  ASSERT_EQ(whole.status(), IncomingEncryptedHandshake::Status::done);

  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    IncomingEncryptedHandshake b(answer_setup());
    std::vector<uint8_t> out;
    auto [status, taken] = feed_in_pieces(b, stream, {cut}, out);
    ASSERT_EQ(status, IncomingEncryptedHandshake::Status::done);
    EXPECT_EQ(taken, handshake_end);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(b.initial_payload(), plain_handshake());
  }
  // And one byte at a time.
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  IncomingEncryptedHandshake b(answer_setup());
  std::vector<uint8_t> out;
  auto [status, taken] = feed_in_pieces(b, stream, every, out);
  EXPECT_EQ(status, IncomingEncryptedHandshake::Status::done);
  EXPECT_EQ(taken, handshake_end);
  EXPECT_EQ(out, expected);
}

// Every hostile stream gets 2000 extra bytes, so B can never be merely waiting for more input. B
// must fail with the expected reason, take less than it was given, set up no cipher, and then
// accept no further bytes.
TEST(EncryptedHandshake, HostileInputFailsWithinItsBoundsAndNeverWaitsForMore) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> stream;
    EncryptionFailure failure;
    bool allow_rc4 = true;
  };
  // Returns a factory that builds a genuine stream with the given offer and pads, then optionally
  // alters it through change. change receives the offset at which a_second starts.
  auto conversation_stream = [](uint32_t provide, uint16_t pad_a, uint16_t pad_c,
                                std::function<void(std::vector<uint8_t>&, size_t)> change = {}) {
    return [=]() {
      Conversation c(dial_setup(provide, pad_a, pad_c, {}));
      std::vector<uint8_t> s = c.stream();
      if (change) change(s, c.a_first.size());
      return s;
    };
  };
  // A pad_a of 513 pushes the sync hash one byte past where it may end, the mirror of the test
  // below, while a pad_c of 513 is refused as a pad. The last three cases leave no method both
  // sides accept.
  const std::vector<Case> cases = {
      {"key of zero", [] { return std::vector<uint8_t>(dh_key_bytes, 0); }, EncryptionFailure::bad_key},
      {"key of all ones", [] { return std::vector<uint8_t>(dh_key_bytes, 0xFF); }, EncryptionFailure::bad_key},
      {"no sync within the pad's bound",
       [] {
         // Keeps only A's first bytes and fills with 'x' to 100 bytes past kMaxBytesBeforeSync, so
         // no sync hash appears within the bound.
         Conversation c(dial_setup(crypto::plaintext, 0, 0, {}));
         std::vector<uint8_t> s = c.a_first;
         s.resize(kMaxBytesBeforeSync + 100, 'x');
         return s;
       },
       EncryptionFailure::no_sync},
      {"sync one byte too late", conversation_stream(crypto::plaintext, 513, 0), EncryptionFailure::no_sync},
      {"unknown torrent", conversation_stream(crypto::plaintext, 0, 0, [](std::vector<uint8_t>& s, size_t at) {
         // Offsets count from the start of a_second: 20 bytes come before the torrent key, and at
         // + 40 + 3 in the next case lies past both 20-byte hashes.
         s[at + 20] ^= 1;  // the torrent key
       }),
       EncryptionFailure::unknown_torrent},
      {"wrong verification constant",
       conversation_stream(crypto::plaintext, 0, 0, [](std::vector<uint8_t>& s, size_t at) { s[at + 40 + 3] ^= 0x10; }),
       EncryptionFailure::bad_vc},
      {"pad of 513", conversation_stream(crypto::plaintext, 0, 513), EncryptionFailure::bad_pad},
      {"nothing offered", conversation_stream(0, 0, 0), EncryptionFailure::no_common_method},
      {"only unknown methods", conversation_stream(0xFC, 0, 0), EncryptionFailure::no_common_method},
      {"only rc4, not allowed", conversation_stream(crypto::rc4, 0, 0), EncryptionFailure::no_common_method, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> stream = k.stream();
    // Plenty more than any handshake: the failure comes before the end.
    stream.resize(stream.size() + 2000, 0x42);
    IncomingEncryptedHandshake b(answer_setup(k.allow_rc4));
    std::vector<uint8_t> out;
    const size_t taken = b.feed(stream, out);
    EXPECT_EQ(b.status(), IncomingEncryptedHandshake::Status::failed);
    EXPECT_EQ(b.failure(), k.failure);
    EXPECT_LT(taken, stream.size());
    EXPECT_FALSE(b.receive_cipher().has_value());
    // A failed handshake takes nothing more.
    EXPECT_EQ(b.feed(stream, out), 0u);
  }
}

// With pad_a at kMaxEncryptionPad, the sync hash ends on the last byte B may search. B must still
// accept it and take the whole stream.
TEST(EncryptedHandshake, TheSyncHashMayEndAtTheLastByteOfItsBound) {
  Conversation c(dial_setup(crypto::plaintext, kMaxEncryptionPad, 0, {}));
  const std::vector<uint8_t> s = c.stream();
  IncomingEncryptedHandshake b(answer_setup());
  std::vector<uint8_t> out;
  EXPECT_EQ(b.feed(s, out), s.size());
  EXPECT_EQ(b.status(), IncomingEncryptedHandshake::Status::done);
}

// Over forty seeds, each reply must be a key plus a pad within the bound, and B's final message
// must follow the pad. The shortest and longest pads must differ by more than 100 bytes, which
// shows the pad length really depends on the random source.
TEST(EncryptedHandshake, AnAnswerIsItsKeyARandomPadOfAtMost512AndTheSelectTheDiallerFinds) {
  size_t shortest = SIZE_MAX;
  size_t longest = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    OutgoingEncryptedHandshake a(dial_setup(crypto::plaintext, 0, 0, {}));
    IncomingEncryptedHandshake::Setup setup = answer_setup();
    setup.random = seeded(seed);
    IncomingEncryptedHandshake b(std::move(setup));
    std::vector<uint8_t> to_b = a.start();
    std::vector<uint8_t> to_a;
    ASSERT_EQ(b.feed(to_b, to_a), to_b.size());
    ASSERT_GE(to_a.size(), dh_key_bytes);
    ASSERT_LE(to_a.size(), dh_key_bytes + kMaxEncryptionPad);
    shortest = std::min(shortest, to_a.size() - dh_key_bytes);
    longest = std::max(longest, to_a.size() - dh_key_bytes);
    // first_reply marks where B's final message will start in to_a, since the next feed appends to
    // it.
    const size_t first_reply = to_a.size();
    to_b.clear();
    ASSERT_EQ(a.feed(to_a, to_b), to_a.size());
    ASSERT_EQ(b.feed(to_b, to_a), to_b.size());
    ASSERT_EQ(b.status(), IncomingEncryptedHandshake::Status::done);
    EXPECT_EQ(to_a.size() - first_reply, 8u + 4 + 2);
    // A finds B's verification constant behind the pad.
    std::vector<uint8_t> none;
    // Only the bytes after the first reply are fed, and A must take every one of them to finish.
    EXPECT_EQ(a.feed(std::span<const uint8_t>(to_a.data() + first_reply, to_a.size() - first_reply), none),
              to_a.size() - first_reply);
    EXPECT_EQ(a.status(), OutgoingEncryptedHandshake::Status::done);
  }
  // The pads vary.
  EXPECT_LT(shortest + 100, longest);
}

// The probe and b exist only to obtain a genuine key from B: b's reply is cut to the key and
// followed by 700 filler bytes. A zero key fails once the key's bytes are in, while junk after a
// good key fails after exactly 520 bytes of search.
TEST(EncryptedHandshake, TheDiallerFailsWithItsReasonAndTakesNothingAfterwards) {
  // A real answer's key, for the cases that get past it.
  OutgoingEncryptedHandshake probe(dial_setup(crypto::plaintext | crypto::rc4, 0, 0, plain_handshake()));
  IncomingEncryptedHandshake b(answer_setup());
  std::vector<uint8_t> b_key;
  b.feed(probe.start(), b_key);
  b_key.resize(dh_key_bytes);
  std::vector<uint8_t> key_then_junk = b_key;
  key_then_junk.resize(dh_key_bytes + 700, 0x33);
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    EncryptionFailure failure;
    size_t taken;
  };
  const Case cases[] = {
      {"a key of zero", std::vector<uint8_t>(dh_key_bytes + 10, 0), EncryptionFailure::bad_key, dh_key_bytes},
      {"no verification constant within 520 bytes after the key",
       key_then_junk, EncryptionFailure::no_sync, dh_key_bytes + 520},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh dialler is used for each case. Its start output is dropped, because only its
    // handling of the answer is tested.
    OutgoingEncryptedHandshake a(dial_setup(crypto::plaintext | crypto::rc4, 0, 0, plain_handshake()));
    a.start();
    std::vector<uint8_t> out;
    EXPECT_EQ(a.feed(k.answer, out), k.taken);
    EXPECT_EQ(a.status(), OutgoingEncryptedHandshake::Status::failed);
    EXPECT_EQ(a.failure(), k.failure);
    EXPECT_FALSE(a.receive_cipher().has_value());
    EXPECT_FALSE(a.send_cipher().has_value());
    EXPECT_EQ(a.feed(k.answer, out), 0u);
  }
}

}  // namespace
}  // namespace vx
