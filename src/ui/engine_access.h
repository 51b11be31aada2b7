#pragma once
// How the window reaches the engine: short runs of code with its lock held (snapshots, commands), or without the lock for
// operations that may ask the user (adding a torrent, choosing a folder).
// The window thread keeps each locked run to one pass over the torrents and
// never waits on the network or a person while holding the lock.
#include <cstdint>
#include <functional>
#include <memory>

namespace vx {
class ClientEngine;
class HttpClient;
struct EngineServices;
}

namespace vx::ui {

class DetailAccess;

// Engine-wide figures for the status bar, read under the lock.
struct EngineFigures {
  uint64_t download_rate = 0;
  uint64_t upload_rate = 0;
  uint64_t downloaded_total = 0;  // since start
  uint64_t uploaded_total = 0;
  bool disk_overloaded = false;
  bool listening = true;
};

class EngineAccess {
 public:
  virtual ~EngineAccess() = default;
  // Runs fn with the engine's lock held.
  virtual void locked(const std::function<void()>& fn) = 0;
  // Runs fn without the lock.
  virtual void unlocked(const std::function<void()>& fn) = 0;
  // Call inside locked().
  virtual EngineFigures figures() = 0;
  // The engine's torrents, settings and operations' hooks; use inside
  // locked() (or unlocked() for operations that take the lock themselves).
  virtual EngineServices& services() = 0;
  // The detail panes' and the status bar's snapshots and commands
  // (detail_access.h); each takes the lock itself.
  virtual DetailAccess& detail() = 0;
  // The HTTP client for fetching URLs (torrents from a URL); null when
  // the engine has none.
  virtual HttpClient* http() { return nullptr; }
};

// Over the program's running engine.
class ClientEngineAccess : public EngineAccess {
 public:
  explicit ClientEngineAccess(ClientEngine& client);
  ~ClientEngineAccess() override;
  void locked(const std::function<void()>& fn) override;
  void unlocked(const std::function<void()>& fn) override;
  EngineFigures figures() override;
  EngineServices& services() override;
  DetailAccess& detail() override { return *detail_; }
  HttpClient* http() override;

 private:
  ClientEngine& client_;
  std::unique_ptr<DetailAccess> detail_;
};

}  // namespace vx::ui
