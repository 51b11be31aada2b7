#pragma once
// How the detail panes and the status bar reach the engine: value snapshots
// of one torrent (general fields, peers, files, pieces in progress) and of
// the engine as a whole (DHT, port mapping, connection counts, the embedded
// tracker's torrents), and the few commands the panes give (file
// priorities, a peer to add). Each call takes the engine lock for one short
// pass and returns plain values, so the panes never touch engine objects
// and their tests use a fake.
//
// Window thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "ui/file_rows.h"
#include "ui/general_info.h"
#include "ui/peer_rows.h"
#include "ui/status_texts.h"

namespace vx {
class ClientEngine;
}

namespace vx::ui {

class EngineAccess;

// Which parts of a torrent a snapshot copies.
inline constexpr uint32_t kDetailGeneral = 0x01;
inline constexpr uint32_t kDetailPeers = 0x02;
inline constexpr uint32_t kDetailFiles = 0x04;
inline constexpr uint32_t kDetailPieces = 0x08;
inline constexpr uint32_t kDetailRelevance = 0x10;  // the peers' "Relevance" column is shown
inline constexpr uint32_t kDetailRates = 0x20;      // only the rates and limits (the Speed pane)

struct TorrentDetail {
  std::u16string name;
  GeneralInfo general;  // rates and limits always; the rest with kDetailGeneral
  std::vector<PeerRow> peers;
  std::vector<FileRow> files;
  std::vector<PieceRow> pieces;
};

struct EngineStatusInfo {
  bool listening = true;
  bool upnp_on = false;
  uint16_t upnp_port = 0;
  uint32_t incoming_connections = 0;  // connected peers that dialled us
  uint64_t outgoing_handshakes = 0;
  bool dht_running = false;
  int32_t dht_login = 0;  // the node's log-in state (>0 waiting, 0/-1 logging in, -2 in)
  uint32_t dht_nodes = 0;
  bool dht_refreshing = false;
  uint32_t download_limit = 0;  // bytes per second, 0 none
  uint32_t upload_limit = 0;
  int32_t connections = 0;
  int32_t half_open = 0;
};

// The status bar's network and DHT inputs from the engine's status.
void fill_status_inputs(StatusInputs& in, const EngineStatusInfo& s);

class DetailAccess {
 public:
  virtual ~DetailAccess() = default;
  // None when the torrent is no longer listed.
  virtual std::optional<TorrentDetail> torrent(const Sha1Digest& id, uint32_t parts) = 0;
  virtual EngineStatusInfo engine_status() = 0;
  virtual std::vector<TrackedRow> tracked_torrents() = 0;

  // Every file given gets `level` (0 skip .. 3 high); the wanted pieces are
  // recomputed once. False when the torrent is gone.
  virtual bool set_file_priority(const Sha1Digest& id, std::span<const uint32_t> files, int level) = 0;
  // As if a tracker had reported it.
  virtual bool add_peer(const Sha1Digest& id, uint32_t address, uint16_t port) = 0;
  // "a.b.c.d:port\r\n" for every peer the torrent knows.
  virtual std::u16string peer_list_text(const Sha1Digest& id) = 0;
  // Full paths of the files, in the order given (empty for a bad index).
  virtual std::vector<std::u16string> file_paths(const Sha1Digest& id, std::span<const uint32_t> files) = 0;
  // The DHT writes its routing table (or its tracked torrents) to the log.
  virtual void dump_dht(bool tracked) = 0;
};

// Over the program's engine.
class ClientDetailAccess : public DetailAccess {
 public:
  ClientDetailAccess(EngineAccess& engine, ClientEngine* client) : engine_(engine), client_(client) {}
  std::optional<TorrentDetail> torrent(const Sha1Digest& id, uint32_t parts) override;
  EngineStatusInfo engine_status() override;
  std::vector<TrackedRow> tracked_torrents() override;
  bool set_file_priority(const Sha1Digest& id, std::span<const uint32_t> files, int level) override;
  bool add_peer(const Sha1Digest& id, uint32_t address, uint16_t port) override;
  std::u16string peer_list_text(const Sha1Digest& id) override;
  std::vector<std::u16string> file_paths(const Sha1Digest& id, std::span<const uint32_t> files) override;
  void dump_dht(bool tracked) override;

 private:
  EngineAccess& engine_;
  ClientEngine* client_;
  // Incoming connections were seen once (the status bar's "Network OK").
  uint32_t incoming_seen_ = 0;
};

}  // namespace vx::ui
