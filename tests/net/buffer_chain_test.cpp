#include "net/buffer_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vx {
namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

size_t node_count(const BufferChain& c) {
  size_t n = 0;
  for (BufferNode* node = c.first(); node; node = node->next) ++n;
  return n;
}

TEST(BufferChain, AppendCopyFillsTheLastNodeBeforeAddingNodes) {
  BufferPool pool;
  BufferChain chain(pool);
  auto data = bytes(4000);
  chain.append_copy(data.data(), 1000);
  EXPECT_EQ(node_count(chain), 1u);
  chain.append_copy(data.data() + 1000, 3000);  // 500 fill the first node, then 1500 + 1000
  EXPECT_EQ(node_count(chain), 3u);
  EXPECT_EQ(chain.size(), 4000u);
  EXPECT_EQ(chain.snapshot(), data);
  EXPECT_EQ(chain.capacity_sum(), 3 * BufferPool::node_data_size);
}

TEST(BufferChain, PooledNodesAreRecycledNotReallocated) {
  BufferPool pool;
  {
    BufferChain chain(pool);
    auto data = bytes(15000);
    for (int round = 0; round < 50; ++round) {
      chain.append_copy(data.data(), data.size());
      chain.discard(data.size());
    }
    EXPECT_EQ(pool.stats().allocations, 10u);  // one chain-full, reused 49 times
    EXPECT_EQ(pool.stats().free_nodes, 10u);
  }
  pool.release_idle();
  EXPECT_EQ(pool.stats().allocated, 0u);
  EXPECT_EQ(pool.stats().free_nodes, 0u);
}

TEST(BufferChain, ReadAndDiscardCrossNodesAndReleaseEmptiedOnes) {
  BufferPool pool;
  BufferChain chain(pool);
  auto data = bytes(5000, 3);
  chain.append_copy(data.data(), data.size());
  std::vector<uint8_t> out(2000);
  ASSERT_EQ(chain.read_into(out.data(), 2000), 2000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  EXPECT_EQ(node_count(chain), 3u);  // the first node was emptied and released
  chain.discard(1500);
  EXPECT_EQ(chain.size(), 1500u);
  EXPECT_EQ(chain.snapshot(), std::vector<uint8_t>(data.begin() + 3500, data.end()));
  // Reading more than is there stops at the end.
  out.assign(4000, 0);
  EXPECT_EQ(chain.read_into(out.data(), 4000), 1500u);
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.first(), nullptr);
}

TEST(BufferChain, PeekContiguousPointsIntoTheNodeOrCopiesAcrossNodes) {
  BufferPool pool;
  BufferChain chain(pool);
  auto data = bytes(4500, 5);
  chain.append_copy(data.data(), data.size());

  // Inside the first node: a pointer into it.
  const uint8_t* p = chain.peek_contiguous(100);
  EXPECT_EQ(p, chain.first()->data);
  EXPECT_EQ(std::memcmp(p, data.data(), 100), 0);

  // Spanning three nodes: a correct contiguous copy.
  p = chain.peek_contiguous(3000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, data.data() + 100, 3000), 0);
  EXPECT_EQ(chain.size(), 1400u);

  // More than is buffered: nothing, nothing consumed.
  EXPECT_EQ(chain.peek_contiguous(1401), nullptr);
  EXPECT_EQ(chain.size(), 1400u);

  // An emptied head node is skipped.
  p = chain.peek_contiguous(1400);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, data.data() + 3100, 1400), 0);
  EXPECT_TRUE(chain.empty());
}

TEST(BufferChain, AppendBlockRefersToTheBlockWithoutCopying) {
  BufferPool pool;
  auto block = std::make_shared<std::vector<uint8_t>>(bytes(16384, 9));
  {
    BufferChain chain(pool);
    chain.append_copy("hdr", 3);
    chain.append_block(block, block->data(), block->size());
    EXPECT_EQ(pool.stats().allocations, 1u);  // only the header's node
    EXPECT_EQ(block.use_count(), 2);
    ASSERT_NE(chain.last(), nullptr);
    EXPECT_EQ(chain.last()->data, block->data());
    EXPECT_FALSE(chain.last()->pooled());
    EXPECT_EQ(chain.size(), 3u + 16384u);

    // A copy appended after the block goes into a new pooled node, never
    // into the block.
    chain.append_copy("tail", 4);
    EXPECT_TRUE(chain.last()->pooled());
    EXPECT_EQ(*block, bytes(16384, 9));

    chain.discard(3 + 10000);
    EXPECT_EQ(block.use_count(), 2);  // partly consumed: still referenced
    chain.discard(6384);
    EXPECT_EQ(block.use_count(), 1);  // consumed: released
    EXPECT_EQ(chain.size(), 4u);

    // Dropped unconsumed with the chain: released too.
    chain.append_block(block, block->data() + 100, 50);
    EXPECT_EQ(block.use_count(), 2);
  }
  EXPECT_EQ(block.use_count(), 1);
}

TEST(BufferChain, AReceivedBlockIsTakenWholeOnlyWhenItHoldsExactlyTheBytesAskedFor) {
  BufferPool pool;
  auto body = bytes(300, 9);
  auto received = [&](uint32_t filled) {
    DiskBlock block = make_disk_block(300);
    std::memcpy(block->data(), body.data(), filled);
    return block;
  };

  // The bytes asked for are the whole block: it leaves the chain as it is.
  BufferChain chain(pool);
  chain.append_copy("hd", 2);
  DiskBlock block = received(300);
  const uint8_t* at = block->data();
  chain.append_received_block(block, 300);
  block.reset();
  EXPECT_FALSE(chain.take_block(300));  // the header is in front of it
  chain.discard(2);
  EXPECT_FALSE(chain.take_block(299));
  DiskBlock taken = chain.take_block(300);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data(), at);
  EXPECT_EQ(std::vector<uint8_t>(taken->data(), taken->data() + 300), body);
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(node_count(chain), 0u);

  // Partly filled, partly consumed, or followed by other bytes in the same
  // request: the caller copies, and nothing was consumed.
  struct Case {
    uint32_t filled;
    size_t consumed;
    size_t asked;
  } cases[] = {{200, 0, 200}, {300, 1, 299}, {300, 0, 302}};
  for (const Case& c : cases) {
    BufferChain other(pool);
    other.append_received_block(received(c.filled), c.filled);
    other.append_copy("tl", 2);
    other.discard(c.consumed);
    const size_t before = other.size();
    EXPECT_FALSE(other.take_block(c.asked)) << c.filled << " " << c.consumed << " " << c.asked;
    EXPECT_EQ(other.size(), before);
    std::vector<uint8_t> copy(c.asked);
    ASSERT_EQ(other.read_into(copy.data(), copy.size()), c.asked);
    std::vector<uint8_t> expected(body.begin() + std::ptrdiff_t(c.consumed), body.begin() + c.filled);
    expected.insert(expected.end(), {'t', 'l'});
    expected.resize(c.asked);
    EXPECT_EQ(copy, expected);
  }

  // A block that merely wraps bytes to send is never handed out.
  BufferChain sending(pool);
  auto owned = std::make_shared<std::vector<uint8_t>>(body);
  sending.append_block(owned, owned->data(), owned->size());
  EXPECT_FALSE(sending.take_block(300));
}

TEST(BufferChain, PrependedBytesComeFirstAndTheLastNodeKeepsTakingAppends) {
  BufferPool pool;
  BufferChain chain(pool);
  const auto data = bytes(5000, 1);
  chain.append_copy(data.data() + 3000, 1000);
  chain.discard(10);  // a head already partly read
  const auto front = bytes(3010, 9);
  chain.prepend_copy(front.data(), front.size());  // more than one node
  chain.append_copy(data.data() + 4000, 1000);
  std::vector<uint8_t> expected(front);
  expected.insert(expected.end(), data.begin() + 3010, data.end());
  EXPECT_EQ(chain.snapshot(), expected);
  EXPECT_EQ(chain.size(), expected.size());

  BufferChain empty(pool);
  empty.prepend_copy(front.data(), 5);
  empty.append_copy(data.data(), 5);
  EXPECT_EQ(empty.snapshot(), (std::vector<uint8_t>{front[0], front[1], front[2], front[3], front[4], data[0], data[1],
                                                    data[2], data[3], data[4]}));
}

TEST(BufferChain, ForLastVisitsExactlyTheLastBytesAcrossNodes) {
  BufferPool pool;
  for (size_t n : {0, 1, 1499, 1500, 1501, 3990, 3991, 9999}) {
    SCOPED_TRACE(n);
    BufferChain chain(pool);
    const auto data = bytes(4000, 3);
    chain.append_copy(data.data(), data.size());
    chain.discard(9);
    chain.for_last(n, [](uint8_t* p, size_t k) {
      for (size_t i = 0; i < k; ++i) p[i] ^= 0xFF;
    });
    std::vector<uint8_t> expected(data.begin() + 9, data.end());
    const size_t changed = std::min(n, expected.size());
    for (size_t i = expected.size() - changed; i < expected.size(); ++i) expected[i] ^= 0xFF;
    EXPECT_EQ(chain.snapshot(), expected);
  }
}

TEST(BufferChain, ReadLineTakesCompleteLinesOnly) {
  BufferPool pool;
  BufferChain chain(pool);
  std::string head = "GET /announce HTTP/1.1\r\nHost: x\n";
  chain.append_copy(head.data(), head.size());
  std::string partial = "Partial: " + std::string(2000, 'a');  // spans nodes, no line feed yet
  chain.append_copy(partial.data(), partial.size());

  auto line = read_line(chain);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "GET /announce HTTP/1.1");
  line = read_line(chain);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Host: x");
  size_t before = chain.size();
  EXPECT_FALSE(read_line(chain));
  EXPECT_EQ(chain.size(), before);  // nothing consumed

  chain.append_copy("\r\n\n", 3);
  line = read_line(chain);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, partial);
  line = read_line(chain);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "");
  EXPECT_TRUE(chain.empty());
}

}  // namespace
}  // namespace vx
