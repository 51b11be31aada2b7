#pragma once
// Peers as the picker and the choker see them, without a connection: plain
// fields behind the PeerView interface, and a list that owns them and hands
// out their views in the order they were added.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/peer_view.h"

namespace vx::test {

struct FakePeer final : PeerView {
  bool interested = false;
  bool snubbed = false;
  uint32_t download = 0;  // bytes per second from the peer
  uint32_t upload = 0;    // to the peer
  bool choked = true;
  bool newcomer = true;
  bool optimistic = false;
  bool optimistic_turn = false;
  int32_t offered_piece = -1;
  std::vector<OutstandingRequest> requests;

  bool is_interested() const override { return interested; }
  bool is_snubbed() const override { return snubbed; }
  uint32_t download_average() const override { return download; }
  uint32_t upload_average() const override { return upload; }
  bool is_choked() const override { return choked; }
  bool is_newcomer() const override { return newcomer; }
  bool is_optimistic() const override { return optimistic; }
  void set_optimistic(bool value) override { optimistic = value; }
  bool had_optimistic_turn() const override { return optimistic_turn; }
  void set_optimistic_turn(bool value) override { optimistic_turn = value; }
  // As a connection past its handshake: the first unchoke ends being a
  // newcomer.
  void set_choke(bool choke) override {
    choked = choke;
    if (!choke) newcomer = false;
  }
  int32_t offered() const override { return offered_piece; }
  bool waits_for(uint32_t piece, uint32_t block) const override {
    return std::any_of(requests.begin(), requests.end(),
                       [&](const OutstandingRequest& r) { return r.piece == piece && r.block == block; });
  }

  // Forgets its request for a block (it arrived, or was given back).
  void drop_request(uint32_t piece, uint32_t block) {
    std::erase_if(requests, [&](const OutstandingRequest& r) { return r.piece == piece && r.block == block; });
  }
};

class FakePeers {
 public:
  // A peer whose rates both ways are `rate`.
  FakePeer& add(bool interested = false, uint32_t rate = 0) {
    peers_.push_back(std::make_unique<FakePeer>());
    FakePeer& p = *peers_.back();
    p.interested = interested;
    p.download = p.upload = rate;
    views_.push_back(&p);
    return p;
  }
  // Valid until the next add.
  PeerViews views() const { return views_; }
  const std::vector<std::unique_ptr<FakePeer>>& all() const { return peers_; }

 private:
  std::vector<std::unique_ptr<FakePeer>> peers_;
  std::vector<PeerView*> views_;
};

}  // namespace vx::test
