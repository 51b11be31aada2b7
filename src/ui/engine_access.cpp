/*
 * Adapts the program's ClientEngine to EngineAccess. locked() runs fn inside client_.with, wrapped
 * in a callable that returns 0, and unlocked() simply calls fn. figures() returns the defaults
 * when the engine is not running; otherwise it reads the rate limiter, disk state and listener.
 * The detail access is created with this object and the client.
 */
#include "ui/engine_access.h"

#include "app/client_engine.h"
#include "ui/detail_access.h"

namespace vx::ui {

ClientEngineAccess::ClientEngineAccess(ClientEngine& client)
    : client_(client), detail_(std::make_unique<ClientDetailAccess>(*this, &client)) {}

ClientEngineAccess::~ClientEngineAccess() = default;

void ClientEngineAccess::locked(const std::function<void()>& fn) {
  client_.with([&] {
    fn();
    return 0;
  });
}

void ClientEngineAccess::unlocked(const std::function<void()>& fn) { fn(); }

EngineServices& ClientEngineAccess::services() { return client_.services(); }

HttpClient* ClientEngineAccess::http() { return &client_.http(); }

EngineFigures ClientEngineAccess::figures() {
  EngineFigures f;
  if (!client_.running()) return f;
  const RateLimiter& l = client_.engine().network().limiter();
  f.download_rate = l.download_rate();
  f.upload_rate = l.upload_rate();
  f.downloaded_total = l.total_downloaded();
  f.uploaded_total = l.total_uploaded();
  f.disk_overloaded = client_.engine().disk().disk_overloaded();
  f.listening = client_.engine().listener() != nullptr;
  return f;
}

}  // namespace vx::ui
