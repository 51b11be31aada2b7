/*
 * Parses HTTP tracker replies from raw bencoded bytes into plain structs. parse_announce_reply
 * sorts each reply into one ReplyOutcome and reads either the dictionary or the compact peer form.
 * reply_status_text turns that outcome into the text shown, and parse_scrape_reply pulls the seed
 * and leecher counts. Nothing is kept between calls.
 */
#include "web/tracker_reply.h"

#include <algorithm>

#include "base/bencode.h"
#include "base/format.h"
#include "base/text_codec.h"
#include "net/stream_connection.h"

namespace vx {

namespace {

// Parses one bencoded value from the start of body, and bytes after it are ignored. Returns null
// for an empty body or when parse returns null.
const BencValue* parse_prefix(std::string_view body, BencValue& out) {
  if (body.empty()) return nullptr;
  const char* end = BencValue::parse(body.data(), body.data() + body.size(), out);
  return end ? &out : nullptr;
}

std::optional<int64_t> int_field(const BencValue& dict, std::string_view key) {
  const BencValue* v = dict.find(key);
  if (!v || !v->as_int()) return std::nullopt;
  return *v->as_int();
}

// Appends dictionary-form peers to out. An entry is skipped when it is not a dictionary, lacks a
// string "ip", or has a 20-byte peer id equal to our own. A "peer id" of any other length is
// treated as absent.
void dictionary_peers(const BencValue& list, const Sha1Digest& own, AnnounceReply& out) {
  for (size_t i = 0; i < list.size(); ++i) {
    const BencValue* item = list.get_dict(i);
    if (!item) continue;
    const std::string* ip = item->get_string("ip");
    if (!ip) continue;
    const std::string* id = item->get_string_exact("peer id", 20);
    std::optional<Sha1Digest> peer_id;
    if (id) {
      peer_id = Sha1Digest::from_raw(id->data());
      if (*peer_id == own) continue;
    }
    // The cap is checked before the address is vetted, so an entry past the cap counts as dropped
    // even if the checks below would have rejected it.
    if (out.peers.size() >= kMaxPeersPerReply) {
      ++out.peers_dropped;
      continue;
    }
    PeerReport r;
    r.peer_id = peer_id;
    const int64_t port = int_field(*item, "port").value_or(0);
    // A missing port reads as 0, and one outside 0..65535 becomes -1.
    r.port = port >= 0 && port <= 65535 ? int32_t(port) : -1;
    if (std::optional<uint32_t> a = parse_dotted_ipv4(*ip)) {
      if (*a == 0) continue;  // 0.0.0.0 names nobody, as in the compact form
      r.address = *a;
    } else {
      // A host name; bounded like any DNS name, and never empty.
      if (ip->empty() || ip->size() > 253) continue;
      r.host_name = *ip;
    }
    out.peers.push_back(std::move(r));
  }
}

}  // namespace

std::optional<std::vector<PeerReport>> parse_compact_peers(std::string_view bytes, size_t max_peers,
                                                           size_t* dropped) {
  // A trailing partial entry makes the whole field unusable rather than being cut off.
  if (bytes.size() % 6 != 0) return std::nullopt;
  const size_t count = bytes.size() / 6;
  const size_t taken = std::min(count, max_peers);
  if (dropped) *dropped = count - taken;
  std::vector<PeerReport> peers;
  peers.reserve(taken);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < taken; ++i, p += 6) {
    PeerReport r;
    // Big-endian: the bytes 1, 2, 3, 4 followed by 0x1A, 0xE1 give address 0x01020304 and port
    // 6881.
    r.address = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    r.port = int32_t(uint32_t(p[4]) << 8 | p[5]);
    // 0.0.0.0 names nobody.
    if (r.address != 0) peers.push_back(r);
  }
  return peers;
}

AnnounceReply parse_announce_reply(std::string_view body, const Sha1Digest& own_peer_id) {
  AnnounceReply out;
  BencValue root;
  if (!parse_prefix(body, root)) {
    out.outcome = ReplyOutcome::not_bencoded;
    return out;
  }
  if (!root.is_dict()) {
    out.outcome = ReplyOutcome::not_dictionary;
    return out;
  }
  // The warning is kept even when the reply then turns out to be a failure.
  if (const std::string* w = root.get_string("warning message")) out.warning = decode_text(kCodePageAuto, *w);
  // A failure reason that is not a string is ignored, and the reply is read as a normal one.
  if (const BencValue* reason = root.find("failure reason"); reason && reason->as_string()) {
    out.failure_reason = decode_text(kCodePageAuto, *reason->as_string());
    out.outcome = ReplyOutcome::failure;
    return out;
  }
  // complete defaults to -1 so a missing seed count can be told apart from zero, while incomplete
  // defaults to 0.
  out.complete = int_field(root, "complete").value_or(-1);
  out.incomplete = int_field(root, "incomplete").value_or(0);
  out.interval = int_field(root, "interval");
  out.min_interval = int_field(root, "min interval");

  // The counts and intervals read above stay in out even when the peers field is missing or
  // unusable.
  const BencValue* peers = root.find("peers");
  if (!peers) {
    out.outcome = ReplyOutcome::no_peers;
    return out;
  }
  if (peers->is_list()) {
    dictionary_peers(*peers, own_peer_id, out);
    out.outcome = ReplyOutcome::ok;
  } else if (const std::string* compact = peers->as_string()) {
    auto list = parse_compact_peers(*compact, kMaxPeersPerReply, &out.peers_dropped);
    if (!list) {
      out.outcome = ReplyOutcome::bad_peers_length;
      return out;
    }
    out.peers = std::move(*list);
    out.outcome = ReplyOutcome::ok;
  } else {
    // An integer or a dictionary where the peers belong.
    out.outcome = ReplyOutcome::no_peers;
  }
  return out;
}

std::u16string reply_status_text(const AnnounceReply& reply) {
  switch (reply.outcome) {
    case ReplyOutcome::ok: return {};
    case ReplyOutcome::not_bencoded: return std::u16string(kInvalidDataText);
    case ReplyOutcome::not_dictionary: return std::u16string(kBadFormatText);
    case ReplyOutcome::failure: return wformat(kFailureText, reply.failure_reason);
    case ReplyOutcome::bad_peers_length: return std::u16string(kBadPeersLengthText);
    case ReplyOutcome::no_peers: return std::u16string(kNoPeersText);
  }
  // Reached only for a value outside the enum.
  return {};
}

std::optional<ScrapeCounts> parse_scrape_reply(std::string_view body, const Sha1Digest& info_hash) {
  BencValue root;
  if (!parse_prefix(body, root) || !root.is_dict()) return std::nullopt;
  const BencValue* files = root.get_dict("files");
  if (!files || files->as_dict()->empty()) return std::nullopt;
  // The raw digest bytes are the key. Failing that, the first entry is used, but only if it is
  // itself a dictionary.
  const BencValue* entry = files->get_dict(info_hash.view());
  if (!entry) {
    const BencValue& first = files->as_dict()->front().second;
    if (first.is_dict()) entry = &first;
  }
  if (!entry) return std::nullopt;
  ScrapeCounts c;
  // Missing counts read as 0 here, unlike the announce reply's -1 for complete.
  c.complete = entry->get_int64("complete", 0);
  c.incomplete = entry->get_int64("incomplete", 0);
  return c;
}

}  // namespace vx
