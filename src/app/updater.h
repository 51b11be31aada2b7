#pragma once
// The update check and install: asks the update server (a setting, empty by
// default: then no request is ever made), acts on its reply (a message, a
// web page, a new `k`, an order to quit) and on a signed offer of a new
// program file: downloaded, believed only at exactly the signed size and
// digest from the update server's own host, then written over this
// program's file (only one this user owns, through a new file renamed over
// it) and started, after which this process ends.
//
// Threading: the client's own thread (the window thread); the HTTP client's
// thread only fetches, and its results are taken in poll().
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update_offer.h"
#include "config/settings.h"

namespace vx {

class HttpClient;

// What the user sees; the window's dialogs, or a fake in tests.
class UpdateUser {
 public:
  virtual ~UpdateUser() = default;
  virtual void show(std::u16string_view text, int icon) = 0;  // ask::icon_*
  virtual int ask(std::u16string_view question) = 0;          // ask::answer_*
  virtual void open_page(const std::string& url) = 0;
};

struct UpdaterSetup {
  UpdateKey key = maker_update_key();
  std::u16string program;                  // the file an update replaces
  std::vector<std::string> start_arguments;  // the new program's argv[1...]
};

enum class UpdateStep {
  none,
  restart,  // the new program runs: end this one
  die,      // the server asked to quit
};

class Updater {
 public:
  explicit Updater(UpdaterSetup setup);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts a check on `server` (1 automatic, 2 manual); false when no
  // server is set or a check runs.
  bool check(std::string_view server, int mode, const GeneralSettings& g);
  // Takes the HTTP client's results and acts on them.
  UpdateStep poll(UpdateUser& user, GeneralSettings& g);
  bool busy() const { return checking_ || downloading_; }

 private:
  UpdateStep process_reply(UpdateUser& user, GeneralSettings& g);
  UpdateStep install(UpdateUser& user, GeneralSettings& g);

  UpdaterSetup setup_;
  std::unique_ptr<HttpClient> http_;
  std::string server_;
  int mode_ = 0;
  bool checking_ = false;
  bool downloading_ = false;
  std::optional<std::string> reply_;  // body of a finished check; empty: failed
  bool reply_ready_ = false;
  UpdateOffer offer_;
  std::optional<std::string> download_;  // body of a finished download; none: failed
  bool download_ready_ = false;
};

}  // namespace vx
