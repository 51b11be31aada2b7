// Stream connections, the listener and the UDP socket over real loopback
// sockets, driven pass by pass on the test thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/udp_socket.h"
#include "platform/error_codes.h"
#include "platform/utf.h"
#include "support/net_fixture.h"

namespace vx {
namespace {

using test::Client;
using test::loopback;
using test::pump;
using test::Record;
using test::Server;

// pool and clock are declared before thread, so they are built first and destroyed last. Without
// manual_clock the thread uses its default clock.
struct Net {
  BufferPool pool;
  ManualClock clock;
  std::unique_ptr<NetworkThread> thread;
  explicit Net(bool manual_clock = false) {
    NetworkThread::Options o;
    o.pool = &pool;
    if (manual_clock) o.clock = &clock;
    thread = std::make_unique<NetworkThread>(o);
  }
  ~Net() { thread.reset(); }  // handlers go before the pool
  SocketTable& table() { return thread->table(); }
};

// A raw client socket driven by the test, for exact control of what the
// peer does and when.
struct RawPeer {
  os::SocketHandle s = os::invalid_socket;
  // Tests that close the socket themselves reset s to invalid_socket, so it is not closed twice
  // here.
  ~RawPeer() { os::close_socket(s); }
  void connect(uint16_t port) {
    int error = 0;
    s = os::open_tcp_socket(&error);
    ASSERT_NE(s, os::invalid_socket);
    // A non-blocking connect may report would_block; the connection completes later while the
    // network thread is pumped.
    int r = os::connect_ipv4(s, loopback, port);
    ASSERT_TRUE(r == 0 || r == err::would_block) << r;
  }
  // Blocking-ish send of everything, bounded.
  size_t send_all(const std::vector<uint8_t>& data) {
    size_t done = 0;
    // Retries failed sends up to 100000 times. The count sent is returned so callers can compare
    // it with the size.
    for (int i = 0; i < 100000 && done < data.size(); ++i) {
      os::ConstIoSlice slice{data.data() + done, data.size() - done};
      os::IoResult r = os::send_vector(s, &slice, 1);
      if (r.error == 0) done += r.bytes;
    }
    return done;
  }
};

TEST(StreamConnection, EchoThroughTheTable) {
  Net net;
  Server server;
  ASSERT_TRUE(server.open(net.table(), /*echo=*/true));
  auto client_record = std::make_shared<Record>();
  std::vector<uint8_t> payload = test::pattern(300 * 1000);
  // The client sends the payload and expects the same number of bytes back from the echo.
  net.table().create<Client>(client_record, server.port, payload, payload.size());

  ASSERT_TRUE(pump(*net.thread, [&] { return client_record->destroyed; }));
  EXPECT_EQ(client_record->received, payload);
  EXPECT_TRUE(client_record->errors.empty());
  // The server side sees the client's close as the end of the stream.
  ASSERT_TRUE(pump(*net.thread, [&] { return !server.records.empty() && server.records[0]->destroyed; }));
  EXPECT_EQ(server.records[0]->received, payload);
  // The server sees the end of the stream as connection_closed.
  EXPECT_EQ(server.records[0]->errors, std::vector<int>{err::connection_closed});
  EXPECT_EQ(net.table().size(), 1u);  // only the listener is left
}

TEST(StreamConnection, PeerClosingMidStreamStillDeliversEverythingBefore10053) {
  Net net;
  Server server;
  ASSERT_TRUE(server.open(net.table(), /*echo=*/false, /*piece=*/700));
  RawPeer peer;
  peer.connect(server.port);
  // Waits until the server has accepted the connection, before the peer writes anything.
  ASSERT_TRUE(pump(*net.thread, [&] { return server.connections.size() == 1; }));

  // Data and the close arrive before the server reads anything.
  std::vector<uint8_t> data = test::pattern(200 * 1000, 7);
  ASSERT_EQ(peer.send_all(data), data.size());
  // s is reset so RawPeer's destructor does not close the socket again.
  os::close_socket(peer.s);
  peer.s = os::invalid_socket;

  Record& r = *server.records[0];
  ASSERT_TRUE(pump(*net.thread, [&] { return r.destroyed; }));
  EXPECT_EQ(r.received, data);
  ASSERT_EQ(r.errors, std::vector<int>{err::connection_closed});
  // All bytes were received before the first error was recorded.
  EXPECT_EQ(r.received_at_first_error, data.size());
}

TEST(StreamConnection, FinishWithQueuedOutputSendsItAllBeforeGoing) {
  Net net;
  Server server;
  ASSERT_TRUE(server.open(net.table(), false));
  auto client_record = std::make_shared<Record>();
  std::vector<uint8_t> payload = test::pattern(1500 * 1000, 3);
  // Expects nothing back. The client sends 1.5 MB and finishes, and the test checks that the
  // server still gets every byte.
  net.table().create<Client>(client_record, server.port, payload, /*expect=*/0);

  ASSERT_TRUE(pump(*net.thread, [&] { return !server.records.empty() && server.records[0]->destroyed; }));
  EXPECT_TRUE(client_record->destroyed);
  EXPECT_EQ(server.records[0]->received, payload);
  EXPECT_EQ(server.records[0]->errors, std::vector<int>{err::connection_closed});
}

TEST(StreamConnection, ConnectToClosedPortGives10061) {
  Net net;
  // A bound socket that does not listen refuses connections, and keeps the
  // port from being taken by anyone else meanwhile.
  int error = 0;
  os::SocketHandle holder = os::open_tcp_socket(&error);
  // Port 0 lets the system pick a free port; local_address reads it back.
  ASSERT_EQ(os::bind_ipv4(holder, loopback, 0), 0);
  uint16_t port = 0;
  ASSERT_EQ(os::local_address(holder, nullptr, &port), 0);

  auto record = std::make_shared<Record>();
  auto* client = net.table().create<Client>(record, port, std::vector<uint8_t>{1, 2, 3}, 3);
  ASSERT_TRUE(pump(*net.thread, [&] { return !record->errors.empty(); }));
  EXPECT_EQ(record->errors, std::vector<int>{err::connection_refused});
  EXPECT_EQ(client->last_error, err::connection_refused);
  // A failed attempt closes the stream: no socket, idle, chains dropped.
  EXPECT_FALSE(client->has_socket());
  EXPECT_EQ(client->state, stream_state::idle);
  EXPECT_TRUE(client->send_chain.empty());
  os::close_socket(holder);
}

TEST(StreamConnection, TimeOutCountdownGives10060AfterItsSeconds) {
  Net net(/*manual_clock=*/true);
  Server server;
  ASSERT_TRUE(server.open(net.table(), false));
  RawPeer peer;
  peer.connect(server.port);
  ASSERT_TRUE(pump(*net.thread, [&] { return server.connections.size() == 1; }));
  test::Recorder* conn = server.connections[0];
  Record& r = *server.records[0];
  // The countdown is in seconds and only goes down on whole seconds of clock time.
  conn->timeout = 3;

  // Passes without a full second of clock do not count down.
  for (int i = 0; i < 5; ++i) {
    net.clock.advance_ms(100);
    net.thread->run_once(0);
  }
  EXPECT_EQ(conn->timeout, 3);
  // After two whole seconds the countdown goes from 3 to 1 with no error. The third second takes
  // it to 0 and reports timed_out.
  for (int second = 1; second <= 2; ++second) {
    net.clock.advance_ms(1000);
    net.thread->run_once(0);
    ASSERT_TRUE(r.errors.empty()) << "second " << second;
  }
  EXPECT_EQ(conn->timeout, 1);
  net.clock.advance_ms(1000);
  net.thread->run_once(0);
  EXPECT_EQ(r.errors, std::vector<int>{err::timed_out});
}

// Destroys its partner when it hears from its own socket first.
struct Killer : StreamConnection {
  Killer(SocketTable& t, int* events, Killer** partner) : StreamConnection(t), events_(events), partner_(partner) {}
  ~Killer() override {
    // The partner must not try to destroy a handler that is already gone->
    if (*partner_ == this) *partner_ = nullptr;
  }
  void on_network_events(uint32_t mask) override {
    ++*events_;
    StreamConnection::on_network_events(mask);
    // The partner's slot is cleared before it is destroyed, so the partner's destructor finds it
    // already null. The survivor's own slot stays set, which is what the exclusive-or check relies
    // on.
    if (Killer* p = *other_) {
      *other_ = nullptr;
      table().destroy_handler(p);
    }
  }
  // Discards what was received and asks for no more processing.
  bool parse_input() override {
    receive_chain.clear();
    return false;
  }
  int* events_;
  Killer** partner_;  // where this one is recorded
  // The partner's slot, wired up by the test after both Killers exist.
  Killer** other_ = nullptr;
};

TEST(NetworkThread, HandlerDestroyedWhileItsEventIsPendingInTheSameBatch) {
  Net net;
  ListenSocket* listener = net.table().create<ListenSocket>();
  int events = 0;
  Killer* slot_a = nullptr;
  Killer* slot_b = nullptr;
  auto bystander = std::make_shared<Record>();
  std::vector<os::SocketHandle> accepted;
  // The accepted hook receives raw handles, so the test can attach each one to a handler of its
  // choice.
  listener->hooks().accepted = [&](os::SocketHandle s, uint32_t, uint16_t) { accepted.push_back(s); };
  ASSERT_TRUE(listener->open_listener(loopback, 0));
  RawPeer peers[3];
  for (auto& p : peers) p.connect(listener->bound_port());
  ASSERT_TRUE(pump(*net.thread, [&] { return accepted.size() == 3; }));

  slot_a = net.table().create<Killer>(&events, &slot_a);
  slot_b = net.table().create<Killer>(&events, &slot_b);
  slot_a->other_ = &slot_b;
  slot_b->other_ = &slot_a;
  auto* third = net.table().create<test::Recorder>(bystander);
  slot_a->attach_socket(accepted[0]);
  slot_b->attach_socket(accepted[1]);
  third->attach_socket(accepted[2]);
  net.thread->run_once(0);  // settle the first writable reports

  // All three become readable before the next wait, so their reports come
  // in one batch; whichever Killer goes first destroys the other.
  std::vector<uint8_t> data = test::pattern(100);
  for (auto& p : peers) ASSERT_EQ(p.send_all(data), data.size());
  events = 0;
  ASSERT_TRUE(pump(*net.thread, [&] { return bystander->received.size() == data.size(); }));
  // One report only: the Killer that was destroyed while its report was still pending in the same
  // batch is never called.
  EXPECT_EQ(events, 1);
  EXPECT_TRUE((slot_a == nullptr) != (slot_b == nullptr));
  EXPECT_EQ(bystander->received, data);
  // The listener, the surviving Killer and the bystander.
  EXPECT_EQ(net.table().size(), 3u);  // listener, survivor, bystander
}

// Closes itself on its first processing.
struct Quitter : StreamConnection {
  explicit Quitter(SocketTable& t) : StreamConnection(t) {}
  bool parse_input() override {
    close_and_finish();
    return false;
  }
};

TEST(NetworkThread, HandlerPassDoesNotSkipTheHandlerMovedIntoAFreedSlot) {
  Net net;
  auto first = std::make_shared<Record>();
  auto second = std::make_shared<Record>();
  // Two Quitters are placed between Recorders, so both Recorders sit next to slots freed in the
  // same pass.
  net.table().create<Quitter>();
  net.table().create<test::Recorder>(first);
  net.table().create<Quitter>();
  net.table().create<test::Recorder>(second);
  net.thread->run_once(0);
  EXPECT_EQ(net.table().size(), 2u);
  // Each Recorder was processed exactly once in the pass, even though handlers moved between
  // slots.
  EXPECT_EQ(first->parse_calls, 1);
  EXPECT_EQ(second->parse_calls, 1);
  // After the removals, every handler's slot matches its index in the table.
  for (size_t i = 0; i < net.table().size(); ++i) EXPECT_EQ(net.table().at(i)->slot(), i);
}

TEST(StreamConnection, WrappedBlockIsSentFromTheBlockItself) {
  Net net;
  Server server;
  ASSERT_TRUE(server.open(net.table(), false));
  auto client_record = std::make_shared<Record>();
  // An expected count of 0xFFFFFFFF keeps the client from finishing on a byte count.
  auto* client = net.table().create<Client>(client_record, server.port, std::vector<uint8_t>{}, 0xFFFFFFFF);
  ASSERT_TRUE(pump(*net.thread, [&] { return (client->flags & handler_flag::connected) && !server.records.empty(); }));

  auto block = std::make_shared<std::vector<uint8_t>>(test::pattern(16384, 9));
  const uint8_t* bytes = block->data();
  // The allocation count is taken before the write, to show that write_block takes no pool node.
  uint64_t allocations_before = net.pool.stats().allocations;
  client->write_block(block, bytes, block->size());
  // The chain holds the block's own memory and a reference to it.
  ASSERT_NE(client->send_chain.first(), nullptr);
  EXPECT_EQ(client->send_chain.first()->data, bytes);
  EXPECT_FALSE(client->send_chain.first()->pooled());
  // The references are the test's pointer and the one held by the send chain.
  EXPECT_EQ(block.use_count(), 2);
  EXPECT_EQ(net.pool.stats().allocations, allocations_before);

  // The flag makes the next pass send the queued block.
  client->flags |= handler_flag::needs_processing;
  Record& r = *server.records[0];
  ASSERT_TRUE(pump(*net.thread, [&] { return r.received.size() == block->size(); }));
  EXPECT_EQ(r.received, *block);
  // The chain drops its reference once the block has been sent.
  EXPECT_EQ(block.use_count(), 1);  // released once sent
}

TEST(StreamConnection, StreamCiphersDecryptEachReceiveAndEncryptACopyOfEverySend) {
  Net net;
  Server server;
  ASSERT_TRUE(server.open(net.table(), /*echo=*/true, /*piece=*/777));
  RawPeer peer;
  peer.connect(server.port);
  ASSERT_TRUE(pump(*net.thread, [&] { return !server.connections.empty(); }));
  const std::vector<uint8_t> k1(20, 0x11), k2(20, 0x22);
  test::Recorder* c = server.connections[0];
  // From the peer's side, the first cipher undoes what the peer encrypts with k1, and the second
  // encrypts what the server sends, which the peer decrypts with k2.
  c->start_stream_ciphers(Rc4(k1), Rc4(k2));
  EXPECT_TRUE(c->stream_encrypted());

  const std::vector<uint8_t> payload = test::pattern(200 * 1000, 4);
  std::vector<uint8_t> wire_bytes = payload;
  // The peer keeps its own cipher state, keyed like the server's receive side. Both streams stay
  // in step as long as bytes are processed in order.
  Rc4 to_server(k1);
  to_server.apply(wire_bytes.data(), wire_bytes.size());
  ASSERT_EQ(peer.send_all(wire_bytes), wire_bytes.size());
  Record& r = *server.records[0];
  // The protocol sees the plain bytes; what it echoes leaves encrypted.
  std::vector<uint8_t> back;
  // Each pass also drains the peer socket, so the echo is not held up by a full buffer. A receive
  // that fails adds nothing.
  ASSERT_TRUE(pump(*net.thread, [&] {
    uint8_t buffer[65536];
    os::IoSlice slice{buffer, sizeof buffer};
    os::IoResult got = os::receive_vector(peer.s, &slice, 1);
    if (got.error == 0) back.insert(back.end(), buffer, buffer + got.bytes);
    return r.received.size() == payload.size() && back.size() == payload.size();
  }));
  EXPECT_EQ(r.received, payload);
  EXPECT_NE(back, payload);
  // This cipher object is used again below, so the second decryption continues its keystream after
  // the echoed bytes.
  Rc4 from_server(k2);
  from_server.apply(back.data(), back.size());
  EXPECT_EQ(back, payload);

  // A shared block is sent as an encrypted copy; the block stays as it was.
  auto block = std::make_shared<std::vector<uint8_t>>(test::pattern(16384, 9));
  const std::vector<uint8_t> original = *block;
  c->write_block(block, block->data(), block->size());
  EXPECT_EQ(*block, original);
  // The chain holds an encrypted copy, not the block, so only the test's reference remains.
  EXPECT_EQ(block.use_count(), 1);
  c->flags |= handler_flag::needs_processing;
  std::vector<uint8_t> sent;
  ASSERT_TRUE(pump(*net.thread, [&] {
    uint8_t buffer[65536];
    os::IoSlice slice{buffer, sizeof buffer};
    os::IoResult got = os::receive_vector(peer.s, &slice, 1);
    if (got.error == 0) sent.insert(sent.end(), buffer, buffer + got.bytes);
    return sent.size() == original.size();
  }));
  from_server.apply(sent.data(), sent.size());
  EXPECT_EQ(sent, original);
}

TEST(StreamConnection, PooledNodesAreRecycledAcrossStreams) {
  Net net;
  Server server;
  // Uses an echo server with a 64 KiB piece size.
  ASSERT_TRUE(server.open(net.table(), /*echo=*/true, /*piece=*/64 * 1024));
  const size_t total = 2 * 1000 * 1000;
  auto run_stream = [&](uint32_t seed) {
    auto record = std::make_shared<Record>();
    std::vector<uint8_t> payload = test::pattern(total, seed);
    net.table().create<Client>(record, server.port, payload, payload.size());
    ASSERT_TRUE(pump(*net.thread, [&] { return record->destroyed; }));
    EXPECT_TRUE(record->received == payload);
  };
  run_stream(11);
  BufferPool::Stats first = net.pool.stats();
  // The whole payload was queued at once, so the first stream needed about
  // one node per 1,500 bytes; the second finds them all on the free list.
  EXPECT_GE(first.allocations, total / BufferPool::node_data_size);
  run_stream(12);
  BufferPool::Stats second = net.pool.stats();
  // The second stream, just as large, needs at most 64 new nodes.
  EXPECT_LE(second.allocations - first.allocations, 64u);
  // Nothing was freed: every node allocated so far still exists.
  EXPECT_EQ(second.allocated, second.allocations);  // nothing freed, all kept for reuse
  // Idle memory goes back every 30 s; the live count follows.
  net.pool.release_idle();
  // Releasing idle memory empties the free list, and the live count drops to zero.
  EXPECT_EQ(net.pool.stats().free_nodes, 0u);
  EXPECT_EQ(net.pool.stats().allocated, 0u);
}

TEST(StreamConnection, HostNamesGoThroughTheResolverHooks) {
  Net net;
  Server server;
  ASSERT_TRUE(server.open(net.table(), /*echo=*/true));

  // Without a resolver a name does not resolve.
  auto unresolved = std::make_shared<Record>();
  struct NameClient : Client {
    NameClient(SocketTable& t, std::shared_ptr<Record> r, std::string name, uint16_t port)
        : Client(t, r, port, {}, 0), name_(std::move(name)), port_(port) {}
    bool parse_input() override {
      if (protocol_state == 0) {
        protocol_state = 1;
        connect_to_host(name_, port_);
        return false;
      }
      return Client::parse_input();
    }
    void on_resolved(uint32_t address) override { resolved = address; }
    std::string name_;
    uint16_t port_;
    uint32_t resolved = 0;
  };
  net.table().create<NameClient>(unresolved, "peer.example", server.port);
  // A bound of 10 is used. With no resolver hooks set, the name fails with host_not_found.
  ASSERT_TRUE(pump(*net.thread, [&] { return !unresolved->errors.empty(); }, 10));
  EXPECT_EQ(unresolved->errors, std::vector<int>{err::host_not_found});

  std::vector<std::pair<uint64_t, std::string>> requests;
  std::vector<uint64_t> cancels;
  // These fake hooks only record owners and names, so the test decides when, and how, each lookup
  // ends.
  net.table().resolver.resolve = [&](uint64_t owner, const std::string& name) { requests.emplace_back(owner, name); };
  net.table().resolver.cancel = [&](uint64_t owner) { cancels.push_back(owner); };

  auto ok = std::make_shared<Record>();

  auto failed = std::make_shared<Record>();

  auto gone = std::make_shared<Record>();
  auto* a = net.table().create<NameClient>(ok, "tracker.example", server.port);
  auto* b = net.table().create<NameClient>(failed, "nowhere.example", server.port);
  auto* c = net.table().create<NameClient>(gone, "late.example", server.port);
  // One pass starts all three clients, so each one makes its request.
  net.thread->run_once(0);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].second, "tracker.example");
  EXPECT_EQ(a->state, stream_state::resolving);
  uint64_t c_id = c->id();
  c->close_and_finish();  // cancels its lookup
  EXPECT_EQ(cancels, std::vector<uint64_t>{c_id});
  net.thread->run_once(0);

  // Delivered by owner id: a success with loopback, a failure, and one for the owner that is
  // already destroyed.
  net.table().deliver_resolved(requests[0].first, true, loopback);
  net.table().deliver_resolved(requests[1].first, false, 0);
  net.table().deliver_resolved(c_id, true, loopback);  // owner gone: ignored
  EXPECT_EQ(a->resolved, loopback);
  // Either state is possible, depending on how fast the loopback connect completes.
  EXPECT_TRUE(a->state == stream_state::connecting || a->state == stream_state::connected);
  EXPECT_EQ(b->last_error, err::host_not_found);
  ASSERT_TRUE(pump(*net.thread, [&] { return ok->destroyed; }));  // connected and finished
  EXPECT_TRUE(ok->errors.empty());
  EXPECT_EQ(failed->errors, std::vector<int>{err::host_not_found});
}

TEST(StreamConnection, DottedAddressesParseStrictly) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
  };
  // Rejected cases include too few or too many parts, an octet over 255, an empty part, letters, a
  // trailing space, empty text and leading zeros.
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001}, {"0.0.0.0", true, 0},          {"255.255.255.255", true, 0xFFFFFFFF},
      {"1.2.3", false, 0},             {"1.2.3.4.5", false, 0},       {"256.1.1.1", false, 0},
      {"1..2.3", false, 0},            {"a.b.c.d", false, 0},         {"1.2.3.4 ", false, 0},
      {"", false, 0},                  {"0001.2.3.4", false, 0},      {"example.com", false, 0},
  };
  for (const Case& c : cases) {
    auto r = parse_dotted_ipv4(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) EXPECT_EQ(*r, c.address) << c.text;
  }
}

TEST(ListenSocket, HooksDecideWhatHappensToAcceptedSockets) {
  Net net;
  ListenSocket* listener = net.table().create<ListenSocket>();
  // shutting_down is checked before blocked: while it returns true, nothing is logged, even though
  // blocked would refuse the peer.
  bool shutting_down = true;
  std::vector<uint32_t> accepted;
  listener->hooks().shutting_down = [&] { return shutting_down; };
  listener->hooks().blocked = [&](uint32_t) { return true; };
  // Clears the log so that log_count starts at zero.
  log_clear();
  listener->hooks().accepted = [&](os::SocketHandle s, uint32_t address, uint16_t) {
    accepted.push_back(address);
    os::close_socket(s);
  };
  ASSERT_TRUE(listener->open_listener(loopback, 0));

  // Shutting down: closed without a word.
  RawPeer p1;
  p1.connect(listener->bound_port());
  // The predicate is always false, so this just runs 20 passes and ignores the result.
  pump(*net.thread, [&] { return false; }, 20);
  EXPECT_EQ(log_count(), 0u);
  // The closed connection is not counted as incoming.
  EXPECT_EQ(listener->incoming_count(), 0u);

  // Blocked by the filter: logged and closed.
  shutting_down = false;
  RawPeer p2;
  p2.connect(listener->bound_port());
  ASSERT_TRUE(pump(*net.thread, [&] { return log_count() > 0; }));
  std::u16string line = log_line(0).value_or(u"");
  EXPECT_TRUE(line.ends_with(u"IpFilter blocked peer 127.0.0.1")) << os::utf16_to_utf8(line);
  EXPECT_TRUE(accepted.empty());

  listener->hooks().blocked = [](uint32_t) { return false; };
  RawPeer p3;
  p3.connect(listener->bound_port());
  ASSERT_TRUE(pump(*net.thread, [&] { return !accepted.empty(); }));
  EXPECT_EQ(accepted[0], loopback);
  // Only the one accepted connection is counted; the two closed before it are not.
  EXPECT_EQ(listener->incoming_count(), 1u);
}

TEST(ListenSocket, BindFailureIsReportedAndLeavesNoSocket) {
  Net net;
  ListenSocket* first = net.table().create<ListenSocket>();
  ASSERT_TRUE(first->open_listener(loopback, 0));
  // Another socket may not take a port that is already listening.
  int error = 0;
  os::SocketHandle s = os::open_tcp_socket(&error);
  // s takes a system-chosen port and listens on it. That port is then read into taken for the
  // second listener to try.
  ASSERT_EQ(os::bind_ipv4(s, loopback, 0), 0);
  ASSERT_EQ(os::listen_on(s, 1), 0);
  uint16_t taken = 0;
  os::local_address(s, nullptr, &taken);
  ListenSocket* second = net.table().create<ListenSocket>();
  EXPECT_FALSE(second->open_listener(loopback, taken));
  EXPECT_EQ(second->open_error(), os::sock_err::address_in_use);
  // A failed bind leaves the listener with no socket and not listening.
  EXPECT_FALSE(second->has_socket());
  EXPECT_FALSE(second->listening());
  os::close_socket(s);
}

TEST(UdpSocket, DatagramsReachTheCallbackWithTheirSender) {
  Net net;
  struct Got {
    std::string data;
    uint32_t address;
    uint16_t port;
  };
  std::vector<Got> got;
  auto* a = net.table().create<UdpSocket>(
      [&](const uint8_t* d, size_t n, uint32_t addr, uint16_t port) {
        got.push_back({std::string(reinterpret_cast<const char*>(d), n), addr, port});
      });
  // b only sends, so its receiver is empty.
  auto* b = net.table().create<UdpSocket>(UdpSocket::Receiver{});
  ASSERT_EQ(a->open(loopback, 0), 0);
  ASSERT_EQ(b->open(loopback, 0), 0);
  // All 100 datagrams are expected over loopback, and in the order they were sent.
  for (int i = 0; i < 100; ++i) {
    std::string msg = "d1:ai" + std::to_string(i) + "ee";
    ASSERT_EQ(b->send_to(loopback, a->bound_port(), msg.data(), msg.size()), 0);
  }
  ASSERT_TRUE(pump(*net.thread, [&] { return got.size() == 100; }));
  EXPECT_EQ(got[0].data, "d1:ai0ee");
  EXPECT_EQ(got[99].data, "d1:ai99ee");
  EXPECT_EQ(got[0].address, loopback);
  // The reported sender port is b's bound port.
  EXPECT_EQ(got[0].port, b->bound_port());
}

}  // namespace
}  // namespace vx
