// Block transfer on connections fed by hand: the request pipeline, pieces
// and snubbing, uploads read ahead and sent from the read buffers, cancels,
// super-seeding offers and weights. Time is set, never waited for.
#include "engine/block_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_tick.h"
#include "engine/peer_connection.h"
#include "engine/peer_fixture.h"
#include "engine/picker.h"
#include "net/net_clock.h"
#include "platform/error_codes.h"
#include "platform/socket.h"
#include "storage/disk_thread.h"

namespace vx {
namespace {

using test::be32s;
using test::concat;
using test::logged;
using test::message;
using test::PeerWorld;

constexpr uint32_t kBlock = 16384;
constexpr int64_t kT0 = 1'800'000'000;

std::vector<uint8_t> bytes_at(uint64_t offset, uint32_t length) {
  std::vector<uint8_t> out(length);
  for (uint32_t i = 0; i < length; ++i) out[i] = uint8_t((offset + i) * 131 >> 3);
  return out;
}

// A world with a fixed clock, the real picker behind the connection hooks
// and a seeded generator for its choices.
struct TransferWorld : PeerWorld {
  explicit TransferWorld(uint32_t pieces = 10) : PeerWorld(pieces) {
    set_now_seconds(kT0);
    install_block_transfer_hooks(engine);
    set_picker_random([this] { return random_values.empty() ? 0u : random_values[random_at++ % random_values.size()]; });
  }
  ~TransferWorld() {
    set_picker_random(nullptr);
    set_now_seconds(0);
  }

  // A connection that unchoked us and that we want blocks from.
  PeerConnection* downloading_from(std::initializer_list<uint32_t> pieces, uint32_t address = 0x0A000001) {
    PeerConnection* c = connected(address);
    for (uint32_t p : pieces) {
      c->peer_bits.set(p);
      t->add_availability(p);
    }
    c->update_interest();
    c->peer_chokes = false;
    take_output(c);
    return c;
  }

  // A connection we unchoked, with every piece ours to upload.
  PeerConnection* uploading_to() {
    have_pieces(0, t->piece_count);
    PeerConnection* c = connected();
    c->set_choke(false);
    take_output(c);
    return c;
  }

  std::vector<DiskJob*> reads() {
    std::vector<DiskJob*> out;
    for (auto& j : jobs)
      if (j->kind == DiskJobKind::read) out.push_back(j.get());
    return out;
  }

  // What the disk thread would do with a read, then its delivery.
  static void finish(DiskJob& job, int result = 0) {
    job.result = result;
    if (result == 0) job.buffer = make_disk_block(bytes_at(job.offset, job.length));
    if (!job.cancelled() && job.callback) job.callback(job);
  }

  static std::vector<uint8_t> request_msg(uint32_t piece, uint32_t begin, uint32_t length) {
    return message(msg::request, be32s({piece, begin, length}));
  }
  static std::vector<uint8_t> piece_msg(uint32_t piece, uint32_t begin, const std::vector<uint8_t>& data) {
    return message(msg::piece, concat({be32s({piece, begin}), data}));
  }

  std::vector<uint32_t> random_values;
  size_t random_at = 0;
};

// ---------------------------------------------------------------- rules

TEST(TransferRules, RequestQueueTarget) {
  struct Case {
    uint32_t rate, factor;
    bool snubbed;
    uint8_t target;
  };
  const Case cases[] = {
      {65536, 4, false, 16}, {0, 8, false, 2},      {16384, 1, false, 2}, {49152, 1, false, 3},
      {10'000'000, 8, false, 250}, {UINT32_MAX, 255, false, 250}, {65536, 4, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(request_queue_target(c.rate, c.factor, kBlock, c.snubbed), c.target);
  }
}

TEST(TransferRules, ReadAheadBudget) {
  struct Case {
    uint32_t rate, factor;
    size_t queued;
    int64_t budget;
  };
  const Case cases[] = {
      {0, 2, 0, 16384},              // at least one block
      {0, 2, 1024, 0},               // the send chain already holds the minimum
      {100'000, 2, 50'000, 150'000},
      {100'000, 2, 190'000, 16384},  // a little is still worth a block
      {10'000'000, 2, 0, 3'276'800},
      {UINT32_MAX, 255, 0, 3'276'800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(read_ahead_budget(c.rate, c.factor, c.queued), c.budget);
  }
}

TEST(TransferRules, Weights) {
  struct Case {
    bool interested;
    uint8_t priority;
    uint32_t rate;
    uint8_t down, up;
  };
  const Case cases[] = {
      {false, 1, 0, 3, 3},      {true, 1, 0, 9, 9},        {true, 0, 12'500, 3, 3},
      {true, 0, 12'501, 3, 6},  {false, 2, 25'001, 9, 27}, {true, 2, 50'001, 27, 108},
      {true, 7, 0, 27, 27},  // an out-of-range priority counts as high
  };
  for (const Case& c : cases) {
    const TransferWeights w = transfer_weights(c.interested, c.priority, c.rate);
    EXPECT_EQ(w.download, c.down);
    EXPECT_EQ(w.upload, c.up);
  }
}

// ---------------------------------------------------------------- downloading

TEST(Downloading, RequestsFillTheTargetAndPiecesMatchThem) {
  TransferWorld w;
  PeerConnection* c = w.downloading_from({3, 4});
  c->request_target = 3;
  c->fill_requests();
  ASSERT_EQ(c->requests.size(), 3u);
  EXPECT_EQ(PeerWorld::take_output(c),
            concat({TransferWorld::request_msg(3, 0, kBlock), TransferWorld::request_msg(3, kBlock, kBlock),
                    TransferWorld::request_msg(4, 0, kBlock)}));
  EXPECT_EQ(c->wait_start, kT0);
  EXPECT_EQ(c->last_activity, kT0);
  EXPECT_TRUE(logged(u"Requesting 4: 0->16384"));
  c->fill_requests();  // the pipeline is full
  EXPECT_TRUE(c->send_chain.empty());

  // A block that matches piece, begin and length goes to the torrent.
  set_now_seconds(kT0 + 5);
  const std::vector<uint8_t> block = bytes_at(0, kBlock);
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(3, kBlock, block)));
  EXPECT_EQ(c->requests.size(), 2u);
  EXPECT_EQ(c->find_request(3, 1), -1);
  EXPECT_EQ(c->entry->downloaded_from, kBlock);
  EXPECT_EQ(c->wait_start, kT0 + 5);
  ASSERT_EQ(w.jobs.size(), 1u);
  EXPECT_EQ(w.jobs[0]->kind, DiskJobKind::write);
  EXPECT_EQ(w.jobs[0]->offset, 3u * 32768 + kBlock);
  EXPECT_EQ(*w.jobs[0]->buffer, block);
  EXPECT_TRUE(logged(u"Got Piece: 3:16384->16384"));

  // One that matches nothing is counted as waste, never a protocol error.
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(3, 0, bytes_at(0, 1000))));
  EXPECT_EQ(w.t->wasted_bytes, 1000u);
  EXPECT_EQ(c->requests.size(), 2u);
  EXPECT_TRUE(logged(u"Got Piece Unrequested: 3:0->1000"));

  // Half the target or less outstanding: the next block asks for more.
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(3, 0, block)));
  EXPECT_EQ(c->requests.size(), 2u);
  EXPECT_EQ(c->find_request(4, 1), 1);
}

// A loopback TCP connection: the peer's end stays with the test, ours goes
// to a connection. Bounded waits throughout.
struct LoopbackPair {
  os::SocketHandle theirs = os::invalid_socket;
  os::SocketHandle ours = os::invalid_socket;

  LoopbackPair() {
    int error = 0;
    os::SocketHandle listener = os::open_tcp_socket(&error);
    uint32_t address = 0;
    uint16_t port = 0;
    if (listener == os::invalid_socket || os::bind_ipv4(listener, test::kLoopbackAddress, 0) != 0 ||
        os::listen_on(listener, 1) != 0 || os::local_address(listener, &address, &port) != 0)
      return;
    theirs = os::open_tcp_socket(&error);
    os::connect_ipv4(theirs, test::kLoopbackAddress, port);
    for (int i = 0; i < 500 && ours == os::invalid_socket; ++i) {
      ours = os::accept_ipv4(listener).socket;
      if (ours == os::invalid_socket) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    os::close_socket(listener);
  }
  ~LoopbackPair() {
    if (theirs != os::invalid_socket) os::close_socket(theirs);
  }

  // What reached the peer's end within a second.
  std::vector<uint8_t> received(size_t at_least) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 500 && out.size() < at_least; ++i) {
      uint8_t buffer[4096];
      os::IoSlice slice{buffer, sizeof buffer};
      os::IoResult r = os::receive_vector(theirs, &slice, 1);
      if (r.error == 0 && r.bytes > 0)
        out.insert(out.end(), buffer, buffer + r.bytes);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
};

// Sends `stream` from the peer's end in arrivals of at most `split` bytes (as
// much of each as the socket takes), and has the connection read each
// arrival before the next is sent. With `grant`, the connection is download
// limited and each of its processings is granted that many bytes, as the
// limiter's grants would. Waits bounded by a second per arrival.
void deliver(PeerWorld& w, LoopbackPair& pair, PeerConnection* c, const std::vector<uint8_t>& stream, size_t split,
             uint32_t grant = 0) {
  const uint64_t before = c->rate.download_count;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(split, stream.size() - at);
    os::ConstIoSlice slice{stream.data() + at, n};
    const os::IoResult sent = os::send_vector(pair.theirs, &slice, 1);
    ASSERT_TRUE(sent.error == 0 || sent.error == err::would_block);
    if (sent.error == 0) at += sent.bytes;
    for (int i = 0; i < 1000 && c->rate.download_count - before < at; ++i) {
      ASSERT_TRUE(w.alive(c->id()));
      c->flags |= handler_flag::readable;
      if (grant != 0) {
        c->rate.download_limited = true;
        c->rate.download_allotment = c->rate.download_count + grant;
        c->flags &= uint8_t(~handler_flag::read_limited);
      }
      c->process();
      if (c->rate.download_count - before < at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(c->rate.download_count - before, at);
  }
}

TEST(Downloading, RequestsAreOnTheWireInThePassThatQueuedThem) {
  TransferWorld w;
  LoopbackPair pair;
  ASSERT_NE(pair.ours, os::invalid_socket);
  PeerConnection* c = w.connected();
  c->attach_socket(pair.ours);
  c->flags |= handler_flag::connected | handler_flag::writable;
  c->request_target = 2;

  // The peer has piece 3 and unchokes us: one processing of the connection,
  // no tick in between, and the interest and requests have left.
  ASSERT_TRUE(w.feed(c, message(msg::have, be32s({3}))));
  ASSERT_TRUE(w.feed(c, message(msg::unchoke)));
  ASSERT_EQ(c->requests.size(), 2u);
  EXPECT_TRUE(c->send_chain.empty());
  EXPECT_FALSE(c->flags & handler_flag::send_hold);
  const std::vector<uint8_t> expected =
      concat({message(msg::interested), TransferWorld::request_msg(3, 0, kBlock),
              TransferWorld::request_msg(3, kBlock, kBlock)});
  EXPECT_EQ(pair.received(expected.size()), expected);

  // A have alone still waits to be gathered with later output.
  c->send_have(1);
  EXPECT_TRUE(c->flags & handler_flag::send_hold);
  EXPECT_FALSE(c->send_chain.empty());
}

// Piece bodies are received straight into blocks of their own, laid out by
// a guess of what comes next. However the bytes are cut into arrivals, and
// whatever comes between the pieces, every block reaches the disk intact.
TEST(Downloading, PiecesReceivedFromTheSocketLandIntactHoweverTheBytesArriveSplit) {
  // Arrival sizes, and download allowances that cut receives short.
  const struct {
    size_t split;
    uint32_t grant;
  } cases[] = {{3, 0},     {7, 0},         {13, 0},       {4096, 0},    {16393, 0},
               {16397, 0}, {16410, 0},     {1 << 20, 0},  {16410, 5000}, {1 << 20, 7001}};
  for (const auto& [split, grant] : cases) {
    SCOPED_TRACE(testing::Message() << split << " " << grant);
    TransferWorld w;
    LoopbackPair pair;
    ASSERT_NE(pair.ours, os::invalid_socket);
    // Pieces 3 (two whole blocks) and 9 (a whole block and one of 3616).
    PeerConnection* c = w.downloading_from({3, 9});
    c->attach_socket(pair.ours);
    c->request_target = 4;
    c->fill_requests();
    ASSERT_EQ(c->requests.size(), 4u);
    PeerWorld::take_output(c);

    // The answers in request order, with a have (of a piece it has already
    // announced: nothing more to ask for) and a keep-alive between them.
    std::vector<uint8_t> stream;
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    for (size_t i = 0; i < c->requests.size(); ++i) {
      const OutstandingRequest& r = c->requests[i];
      const uint64_t offset = uint64_t(r.piece) * 32768 + r.begin;
      expected.emplace_back(offset, r.length);
      stream = concat({stream, TransferWorld::piece_msg(r.piece, r.begin, bytes_at(offset, r.length))});
      if (i == 0) stream = concat({stream, message(msg::have, be32s({3}))});
      if (i == 1) stream = concat({stream, test::frame(0)});
    }

    deliver(w, pair, c, stream, split, grant);
    ASSERT_TRUE(w.alive(c->id()));
    EXPECT_TRUE(c->requests.empty());
    EXPECT_EQ(w.t->wasted_bytes, 0u);
    EXPECT_TRUE(logged(u"Got Bad Have 3"));
    std::vector<std::pair<uint64_t, uint32_t>> written;
    for (auto& j : w.jobs) {
      ASSERT_EQ(j->kind, DiskJobKind::write);
      ASSERT_GE(j->buffer->size(), j->length);
      EXPECT_EQ(std::vector<uint8_t>(j->buffer->data(), j->buffer->data() + j->length),
                bytes_at(j->offset, j->length))
          << j->offset;
      written.emplace_back(j->offset, j->length);
    }
    EXPECT_EQ(written, expected);
  }
}

// The body of a piece whose header came as expected is received into a block
// of its own, and that very block is what the disk write gets.
TEST(Downloading, AnExpectedPieceBodyGoesToTheDiskInTheBlockItWasReceivedInto) {
  TransferWorld w;
  LoopbackPair pair;
  ASSERT_NE(pair.ours, os::invalid_socket);
  PeerConnection* c = w.downloading_from({3});
  c->attach_socket(pair.ours);
  c->request_target = 2;
  c->fill_requests();
  ASSERT_EQ(c->requests.size(), 2u);
  // The next block the pool hands out for a body.
  DiskBlock prepared = make_disk_block(kBlock);
  const void* prepared_at = prepared.get();
  w.pool.give_block(std::move(prepared));

  deliver(w, pair, c, TransferWorld::piece_msg(3, 0, bytes_at(3 * 32768, kBlock)), 1 << 20);
  ASSERT_EQ(w.jobs.size(), 1u);
  EXPECT_EQ(w.jobs[0]->buffer.get(), prepared_at);
  EXPECT_EQ(std::vector<uint8_t>(w.jobs[0]->buffer->data(), w.jobs[0]->buffer->data() + kBlock),
            bytes_at(3 * 32768, kBlock));
}

TEST(Downloading, NoNewRequestsWhileTheDiskHoldsTooMuchOfTheTorrent) {
  TransferWorld w;
  PeerConnection* c = w.downloading_from({3, 4});
  c->request_target = 3;
  w.t->bytes_writing = kMaxBytesWriting;
  c->fill_requests();
  EXPECT_TRUE(c->requests.empty());
  EXPECT_TRUE(c->send_chain.empty());

  // The backlog written, the next try asks again.
  w.t->bytes_writing = 0;
  c->peer_tick();
  ASSERT_EQ(c->requests.size(), 3u);

  // Received blocks count until their write comes back.
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(3, 0, bytes_at(0, kBlock))));
  EXPECT_EQ(w.t->bytes_writing, kBlock);
  ASSERT_EQ(w.jobs.size(), 1u);
  w.jobs[0]->result = 0;
  w.jobs[0]->callback(*w.jobs[0]);
  EXPECT_EQ(w.t->bytes_writing, 0u);
}

TEST(Downloading, RequestsHeldBackForTheDiskLeaveInThePassItCatchesUp) {
  TransferWorld w;
  PeerConnection* c = w.downloading_from({3, 4});
  c->request_target = 3;
  c->fill_requests();
  ASSERT_EQ(c->requests.size(), 3u);
  // Two answered while the disk is behind: nothing more is asked for.
  w.t->bytes_writing = kMaxBytesWriting - kBlock;
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(3, 0, bytes_at(0, kBlock))));
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(3, kBlock, bytes_at(0, kBlock))));
  EXPECT_EQ(c->requests.size(), 1u);
  PeerWorld::take_output(c);

  // A pass of the tick that is not a whole second: still held while the
  // backlog stands, asked for as soon as the writes came back.
  EngineTicker ticker(w.engine);
  ticker.torrent_tick(*w.t, false);
  EXPECT_EQ(c->requests.size(), 1u);
  const size_t writes = w.jobs.size();  // the piece's hash joins the list
  for (size_t i = 0; i < writes; ++i) {
    w.jobs[i]->result = 0;
    w.jobs[i]->callback(*w.jobs[i]);
  }
  ASSERT_LT(w.t->bytes_writing, kMaxBytesWriting);
  ticker.torrent_tick(*w.t, false);
  EXPECT_EQ(c->requests.size(), 2u);
  EXPECT_EQ(PeerWorld::take_output(c), TransferWorld::request_msg(4, kBlock, kBlock));
}

TEST(Downloading, NoNewRequestsWhileTheDiskThreadOwnsTooManyWritesOfAnyTorrent) {
  TransferWorld w;
  // No thread: its writes stay held up until run_pending plays its loop.
  DiskThread disk;
  DiskConfig config;
  config.sleep_ms = 0;
  disk.set_config(config);
  w.engine.disk = &disk;
  PeerConnection* c = w.downloading_from({3, 4});
  c->request_target = 3;
  // Writes of some other torrent: this one's own backlog is empty.
  auto other = new_disk_job(DiskJobKind::write, nullptr, nullptr, nullptr);
  other->length = uint32_t(kMaxPendingWriteBytes);
  disk.queue_disk_job(std::move(other));
  ASSERT_EQ(disk.pending_write_bytes(), kMaxPendingWriteBytes);
  ASSERT_EQ(w.t->bytes_writing, 0u);

  c->fill_requests();
  EXPECT_TRUE(c->requests.empty());
  w.engine.ticker.torrent_tick(*w.t, false);  // a pass while the disk is still behind
  EXPECT_TRUE(c->requests.empty());
  EXPECT_TRUE(PeerWorld::take_output(c).empty());

  // The writes return: their delivery lets the requests out, no tick needed.
  ASSERT_TRUE(disk.run_pending());
  EXPECT_EQ(disk.pending_write_bytes(), 0u);
  EXPECT_TRUE(c->requests.empty());
  EXPECT_EQ(disk.deliver_disk_completions(), 1u);
  w.engine.ticker.resume_held_requests();
  ASSERT_EQ(c->requests.size(), 3u);
  std::vector<uint8_t> expected;
  for (const OutstandingRequest& r : c->requests) {
    const std::vector<uint8_t> m = TransferWorld::request_msg(r.piece, r.begin, r.length);
    expected.insert(expected.end(), m.begin(), m.end());
  }
  EXPECT_EQ(PeerWorld::take_output(c), expected);
  w.engine.disk = nullptr;
}

TEST(Downloading, SlowStartLetsOneMoreRequestOutPerBlockUntilTheRateTakesOver) {
  struct Case {
    const char* name;
    uint32_t rate;  // download average at the ticks
    bool snubbed;
    int ticks;
    uint32_t target_after;  // what fill_requests works to afterwards
  };
  // Eight blocks received: the slow start stands at 10.
  const Case cases[] = {
      {"no rate measured yet", 0, false, 5, 10},
      {"rate asks fewer, first seconds", 16384, false, 2, 10},
      {"rate asks fewer for three seconds", 16384, false, 3, 8},
      {"rate asks as many", 20480, false, 1, 10},
      {"rate asks more", 65536, false, 1, 32},
      {"snubbed", 0, true, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TransferWorld w(/*pieces*/ 40);
    settings().engine.bt_dl_queue_factor = 8;
    PeerConnection* c = w.downloading_from({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    c->peer_chokes = true;
    ASSERT_TRUE(w.feed(c, message(msg::unchoke)));
    ASSERT_EQ(c->requests.size(), 2u);
    // Every answer lets one more request out: the target is 2 + n after n
    // blocks, where the rule alone keeps 2 until a tick measures the rate.
    const size_t outstanding[8] = {3, 4, 3, 6, 5, 8, 7, 6};
    for (int n = 1; n <= 8; ++n) {
      const OutstandingRequest r = c->requests.front();
      ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(r.piece, r.begin, bytes_at(0, r.length))));
      EXPECT_EQ(c->pipeline_target(), 2u + uint32_t(n));
      EXPECT_EQ(c->requests.size(), outstanding[n - 1]);
    }

    c->rate.download_average = k.rate;
    c->snubbed = k.snubbed;
    if (k.snubbed) c->wait_start = 0;
    for (int i = 0; i < k.ticks; ++i) c->peer_tick();
    EXPECT_EQ(c->pipeline_target(), k.target_after);
  }
}

TEST(Downloading, NoSlowStartAfterAnUnchokeWhenTheRateIsKnown) {
  TransferWorld w;
  PeerConnection* c = w.downloading_from({3, 4});
  c->peer_chokes = true;
  c->rate.download_average = 16384;
  ASSERT_TRUE(w.feed(c, message(msg::unchoke)));
  ASSERT_EQ(c->requests.size(), 2u);
  const OutstandingRequest r = c->requests.front();
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(r.piece, r.begin, bytes_at(0, r.length))));
  EXPECT_EQ(c->pipeline_target(), 2u);
  EXPECT_EQ(c->requests.size(), 2u);
}

TEST(Downloading, LastRequestAnsweredEndsTheWait) {
  TransferWorld w;
  PeerConnection* c = w.downloading_from({9});
  c->fill_requests();
  ASSERT_EQ(c->requests.size(), 2u);
  EXPECT_EQ(c->requests[1].length, 20000u - kBlock);  // the short last block
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(9, kBlock, bytes_at(0, 20000 - kBlock))));
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(9, 0, bytes_at(0, kBlock))));
  EXPECT_TRUE(c->requests.empty());
  EXPECT_EQ(c->wait_start, 0);
}

TEST(Downloading, EndGameGivesNoMoreWhileRequestsAreOutstanding) {
  TransferWorld w;
  PeerConnection* c = w.downloading_from({3});
  c->request_target = 1;
  c->fill_requests();
  ASSERT_EQ(c->requests.size(), 1u);
  w.t->flags2 |= kFlag2EndGame;
  c->request_target = 8;
  c->fill_requests();
  EXPECT_EQ(c->requests.size(), 1u);
}

// Pieces 8 and 9 missing (two blocks each, the last one short), every block
// asked of one connection, and end game begun.
struct EndGameWorld : TransferWorld {
  EndGameWorld() {
    have_pieces(0, 8);
    first = downloading_from({8, 9});
    first->request_target = 8;
    first->fill_requests();
    take_output(first);
    EXPECT_EQ(first->requests.size(), 4u);
    EXPECT_TRUE(check_end_game(*t));
  }
  // Another connection with both pieces and nothing outstanding: it is
  // given one duplicate.
  PeerConnection* next(uint32_t address) {
    PeerConnection* c = downloading_from({8, 9}, address);
    c->fill_requests();
    take_output(c);
    EXPECT_EQ(c->requests.size(), 1u);
    return c;
  }
  uint8_t state(uint32_t piece, uint32_t block) const { return t->find_partial(piece)->block_states[block]; }

  PeerConnection* first = nullptr;
};

TEST(Downloading, EndGameBlockThatArrivesIsCancelledWhereverElseItWaits) {
  EndGameWorld w;
  // One duplicate of each of the four blocks, then a new pass that asks the
  // first one again.
  std::vector<PeerConnection*> others;
  for (uint32_t i = 0; i < 4; ++i) others.push_back(w.next(0x0A000010 + i));
  w.random_values = {0};
  PeerConnection* again = w.next(0x0A000020);
  const OutstandingRequest r = others[0]->requests[0];
  ASSERT_EQ(again->requests[0], r);

  ASSERT_TRUE(w.feed(w.first, TransferWorld::piece_msg(r.piece, r.begin, bytes_at(0, r.length))));
  const std::vector<uint8_t> cancel = message(msg::cancel, be32s({r.piece, r.begin, r.length}));
  EXPECT_EQ(PeerWorld::take_output(others[0]), cancel);
  EXPECT_EQ(PeerWorld::take_output(again), cancel);
  EXPECT_TRUE(others[0]->requests.empty());
  EXPECT_TRUE(again->requests.empty());
  for (size_t i = 1; i < others.size(); ++i) {
    EXPECT_TRUE(PeerWorld::take_output(others[i]).empty()) << i;
    EXPECT_EQ(others[i]->requests.size(), 1u) << i;
  }
  EXPECT_TRUE(PeerWorld::take_output(w.first).empty());
  EXPECT_EQ(w.first->requests.size(), 3u);
  EXPECT_EQ(w.state(r.piece, r.block) & (kBlockRequestedTwice | kBlockInPass), 0);
}

TEST(Downloading, EndGameConnectionThatClosesGivesItsBlocksBackAndEndGameEnds) {
  EndGameWorld w;
  PeerConnection* duplicate = w.next(0x0A000010);
  const OutstandingRequest r = duplicate->requests[0];
  const uint32_t other_piece = r.piece == 8 ? 9 : 8;
  w.first->close_peer();
  // The duplicated block stays requested: the other connection still waits
  // for it. The rest is askable again.
  EXPECT_FALSE(w.t->flags2 & kFlag2EndGame);
  EXPECT_EQ(w.state(r.piece, r.block), kBlockRequested);
  EXPECT_EQ(w.t->find_partial(r.piece)->not_requested, 1u);
  EXPECT_EQ(w.t->find_partial(other_piece)->not_requested, 2u);
  EXPECT_TRUE(w.t->requestable.get(r.piece));
  EXPECT_EQ(duplicate->requests.size(), 1u);
  PeerConnection* later = w.downloading_from({8, 9}, 0x0A000020);
  later->request_target = 8;
  later->fill_requests();
  ASSERT_EQ(later->requests.size(), 3u);
  EXPECT_EQ(later->find_request(r.piece, r.block), -1);
}

TEST(Downloading, SnubbedAfterSixtySecondsAndLiftedByAPromptBlock) {
  TransferWorld w;
  int choker_told = 0;
  w.engine.peer_hooks.interest_changed = [&](Torrent&, PeerConnection&) { ++choker_told; };
  PeerConnection* c = w.downloading_from({3, 4});
  c->peer_interested = true;
  c->request_target = 3;
  c->fill_requests();
  ASSERT_EQ(c->requests.size(), 3u);

  set_now_seconds(kT0 + 59);
  c->peer_tick();
  EXPECT_FALSE(c->snubbed);
  EXPECT_EQ(c->request_target, 2);
  set_now_seconds(kT0 + 60);
  c->peer_tick();
  EXPECT_TRUE(c->snubbed);
  EXPECT_EQ(c->request_target, 1);
  EXPECT_EQ(choker_told, 1);

  // 70 seconds after the wait began: too late to lift it; the wait restarts.
  set_now_seconds(kT0 + 70);
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(3, 0, bytes_at(0, kBlock))));
  EXPECT_TRUE(c->snubbed);
  EXPECT_EQ(c->wait_start, kT0 + 70);
  // Within 45 seconds of that: lifted.
  set_now_seconds(kT0 + 110);
  ASSERT_TRUE(w.feed(c, TransferWorld::piece_msg(3, kBlock, bytes_at(0, kBlock))));
  EXPECT_FALSE(c->snubbed);
  c->peer_tick();
  EXPECT_EQ(c->request_target, 2);
}

TEST(Downloading, QueueTargetFollowsThePeersRate) {
  TransferWorld w;
  settings().engine.bt_dl_queue_factor = 4;
  PeerConnection* c = w.downloading_from({3});
  c->rate.download_average = 65536;
  c->peer_tick();
  EXPECT_EQ(c->request_target, 16);
}

TEST(Downloading, CancelRequestSendsCancelAndForgetsIt) {
  TransferWorld w;
  PeerConnection* c = w.downloading_from({3});
  c->fill_requests();
  PeerWorld::take_output(c);
  c->cancel_request(3, 1);
  EXPECT_EQ(PeerWorld::take_output(c), message(msg::cancel, be32s({3, kBlock, kBlock})));
  EXPECT_TRUE(logged(u"Cancelling 3: 16384->16384"));
  ASSERT_EQ(c->requests.size(), 1u);
  EXPECT_NE(c->wait_start, 0);
  c->cancel_request(3, 1);  // no longer outstanding
  EXPECT_TRUE(c->send_chain.empty());
  c->cancel_request(3, 0);
  EXPECT_TRUE(c->requests.empty());
  EXPECT_EQ(c->wait_start, 0);  // nothing left to wait for
}

TEST(Downloading, CommonPiecesAndWeights) {
  TransferWorld w;
  w.have_pieces(9, 10);
  PeerConnection* c = w.downloading_from({3, 4, 9});
  EXPECT_EQ(c->count_common_pieces(), 2u);
  w.t->bandwidth_priority = 2;
  c->rate.download_average = 30000;
  c->update_weights();
  EXPECT_EQ(c->rate.download_weight, 27);
  EXPECT_EQ(c->rate.upload_weight, 81);
  EXPECT_EQ(c->rate.group, &w.t->rate_group);
}

// ---------------------------------------------------------------- uploading

TEST(Uploading, ReadCompletionSendsHeaderAndTheReadBufferWithoutACopy) {
  TransferWorld w;
  PeerConnection* c = w.uploading_to();
  ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(2, kBlock, kBlock)));
  EXPECT_TRUE(logged(u"Got Request: 2:16384->16384"));
  ASSERT_EQ(w.reads().size(), 1u);
  DiskJob& job = *w.reads()[0];
  EXPECT_EQ(job.offset, 2u * 32768 + kBlock);
  EXPECT_EQ(job.length, kBlock);
  EXPECT_TRUE(c->send_chain.empty());

  set_now_seconds(kT0 + 3);
  TransferWorld::finish(job);
  EXPECT_TRUE(c->uploads.empty());
  EXPECT_EQ(w.t->uploaded, kBlock);
  EXPECT_EQ(c->entry->uploaded_to, kBlock);
  EXPECT_EQ(c->last_sent, kT0 + 3);
  EXPECT_EQ(c->last_activity, kT0 + 3);
  EXPECT_TRUE(logged(u"Sending Piece 2:16384->16384"));
  // The block's bytes sit in the chain as the read buffer itself.
  bool linked = false;
  for (BufferNode* n = c->send_chain.first(); n; n = n->next)
    if (!n->pooled() && n->data + n->read_pos == job.buffer->data()) linked = true;
  EXPECT_TRUE(linked);
  EXPECT_EQ(PeerWorld::take_output(c), TransferWorld::piece_msg(2, kBlock, bytes_at(job.offset, kBlock)));
}

TEST(Uploading, ReadAheadFollowsTheUploadRate) {
  TransferWorld w;
  PeerConnection* c = w.uploading_to();
  for (uint32_t p = 0; p < 3; ++p) ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(p, 0, kBlock)));
  // No rate yet: one block ahead.
  ASSERT_EQ(w.reads().size(), 1u);
  TransferWorld::finish(*w.reads()[0]);
  EXPECT_EQ(w.reads().size(), 1u);  // the sent block still fills the budget
  PeerWorld::take_output(c);
  c->peer_tick();
  ASSERT_EQ(w.reads().size(), 2u);
  EXPECT_EQ(w.reads()[1]->offset, 1u * 32768);
  // At 100 KB/s (factor 2) every queued block is read at once.
  c->rate.upload_average = 100'000;
  c->peer_tick();
  ASSERT_EQ(w.reads().size(), 3u);
  EXPECT_EQ(w.reads()[2]->offset, 2u * 32768);
}

TEST(Uploading, ReadAheadIsWeighedAgainAtEveryPassOnceTheSendChainDrained) {
  TransferWorld w;
  PeerConnection* c = w.uploading_to();
  for (uint32_t p = 0; p < 3; ++p) ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(p, 0, kBlock)));
  ASSERT_EQ(w.reads().size(), 1u);
  TransferWorld::finish(*w.reads()[0]);
  EngineTicker ticker(w.engine);
  ticker.torrent_tick(*w.t, false);
  EXPECT_EQ(w.reads().size(), 1u);  // the block still waits in the send chain
  // The socket took it: the next pass reads the next block, no second needed.
  PeerWorld::take_output(c);
  ticker.torrent_tick(*w.t, false);
  ASSERT_EQ(w.reads().size(), 2u);
  EXPECT_EQ(w.reads()[1]->offset, 1u * 32768);
}

TEST(Uploading, CancelWithReadInFlightSendsNothing) {
  TransferWorld w;
  PeerConnection* c = w.uploading_to();
  ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(1, 0, kBlock)));
  ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(2, 0, kBlock)));
  DiskJob& first = *w.reads()[0];
  ASSERT_TRUE(w.feed(c, message(msg::cancel, be32s({1, 0, kBlock}))));
  EXPECT_TRUE(logged(u"Got Cancel: 1:0->16384"));
  EXPECT_TRUE(first.cancelled());
  ASSERT_EQ(c->uploads.size(), 1u);
  EXPECT_EQ(c->uploads[0]->piece, 2u);
  // The cancel freed budget: the next block is read.
  ASSERT_EQ(w.reads().size(), 2u);
  TransferWorld::finish(first);
  EXPECT_TRUE(c->send_chain.empty());
  EXPECT_EQ(w.t->uploaded, 0u);
  ASSERT_TRUE(w.feed(c, message(msg::cancel, be32s({1, 0, kBlock}))));
  EXPECT_TRUE(logged(u"Got Cancel Unrequested: 1:0->16384"));
}

TEST(Uploading, ChokingDetachesReadsInFlight) {
  TransferWorld w;
  PeerConnection* c = w.uploading_to();
  ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(1, 0, kBlock)));
  c->set_choke(true);
  EXPECT_TRUE(c->uploads.empty());
  ASSERT_EQ(w.reads().size(), 1u);
  EXPECT_TRUE(w.reads()[0]->cancelled());
}

TEST(Uploading, RequestsWhileChokedOrForMissingPieces) {
  TransferWorld w;
  w.have_pieces(0, 5);
  PeerConnection* c = w.connected();
  ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(1, 0, kBlock)));
  EXPECT_TRUE(c->uploads.empty());
  EXPECT_TRUE(logged(u"Got Request while choked: 1:0->16384"));
  c->set_choke(false);
  EXPECT_FALSE(w.feed(c, TransferWorld::request_msg(7, 0, kBlock)));
  EXPECT_TRUE(logged(u"Got PieceRequest i don't have: 7:0->16384"));
  EXPECT_TRUE(w.reads().empty());
}

TEST(Uploading, ReadErrorDropsTheRequestAndStopsTheTorrent) {
  TransferWorld w;
  PeerConnection* c = w.uploading_to();
  ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(1, 0, kBlock)));
  TransferWorld::finish(*w.reads()[0], err::access_denied);
  EXPECT_TRUE(c->uploads.empty());
  EXPECT_TRUE(c->send_chain.empty());
  EXPECT_TRUE(w.t->has_state(kStateError));
  EXPECT_FALSE(w.t->has_state(kStateRunning));
}

// ---------------------------------------------------------------- super-seeding

TEST(SuperSeeding, OffersOnePieceAtATimeAndRefusesOthers) {
  TransferWorld w;
  PeerConnection* c = w.uploading_to();
  w.t->flags2 |= kFlag2SuperSeeding;
  for (uint32_t p = 0; p < 10; ++p) w.t->add_availability(p);  // all equally rare but piece 6
  w.t->remove_availability(6);

  w.random_values = {200};  // not this second
  c->peer_tick();
  EXPECT_EQ(c->offered_piece, -1);
  EXPECT_TRUE(c->send_chain.empty());

  w.random_values = {10};
  c->peer_tick();
  EXPECT_EQ(c->offered_piece, 6);
  EXPECT_EQ(PeerWorld::take_output(c), message(msg::have, be32s({6})));
  EXPECT_TRUE(c->flags & handler_flag::send_hold);
  EXPECT_EQ(c->hold_seconds, 1);

  ASSERT_TRUE(w.feed(c, TransferWorld::request_msg(6, 0, kBlock)));
  EXPECT_EQ(c->uploads.size(), 1u);

  // Once the peer has it and someone else got it from it, another piece.
  ASSERT_TRUE(w.feed(c, message(msg::have, be32s({6}))));
  c->peer_tick();
  EXPECT_EQ(c->offered_piece, 6);  // availability 1: nobody else has it yet
  w.t->add_availability(6);
  c->peer_tick();
  EXPECT_NE(c->offered_piece, 6);
  EXPECT_GE(c->offered_piece, 0);

  EXPECT_FALSE(w.feed(c, TransferWorld::request_msg(6, 0, kBlock)));
  EXPECT_TRUE(logged(u"Got Bad Request in SS mode: 6:0->16384"));
}

}  // namespace
}  // namespace vx
