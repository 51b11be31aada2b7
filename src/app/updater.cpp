/*
 * Runs one update check at a time and, when the reply carries an offer the user accepts, downloads
 * and installs it. check() sends the request, and its callback stores the body, or nothing, in
 * reply_ and raises reply_ready_. poll() first calls the HTTP client's deliver() and then acts on
 * whichever flags the callbacks have raised. process_reply() may start the download, whose
 * callback keeps only a body that matches the offer and raises download_ready_. install() writes
 * that body over the program and starts it. checking_ and downloading_ keep a second check or a
 * second download from starting while one is still open.
 */
#include "app/updater.h"

#include "base/asker.h"
#include "base/text_codec.h"
#include "config/language_table.h"
#include "platform/error_codes.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "web/http_client.h"

namespace vx {

namespace {

// How large a reply may be.
constexpr size_t kMaxReply = 64 * 1024;

// An empty result comes from a transport error or a missing body; callers treat both as a failed
// request.
std::optional<std::string> body_of(const HttpResult& r) {
  if (!r.error.empty() || !r.has_body) return std::nullopt;
  return r.body;
}

}  // namespace

Updater::Updater(UpdaterSetup setup) : setup_(std::move(setup)), http_(std::make_unique<HttpClient>()) {
  http_->start();
}

Updater::~Updater() { http_->stop(); }

bool Updater::check(std::string_view server, int mode, const GeneralSettings& g) {
  // server_ and mode_ are kept because the callback and process_reply() read them once the reply
  // arrives.
  if (server.empty() || checking_) return false;
  server_ = std::string(server);
  mode_ = mode;
  checking_ = true;
  HttpRequest request;
  // The declined version g.dw and the stored k go to the server with every check.
  request.url = update_check_url(server, mode, g.dw, g.k, "");
  request.max_body = kMaxReply;
  http_->get(std::move(request), 1, [this](const HttpResult& r) {
    // A redirect to another host is no answer of the update server.
    reply_ = url_host(r.final_url.empty() ? server_ : r.final_url) == url_host(server_) ? body_of(r) : std::nullopt;
    reply_ready_ = true;
  });
  return true;
}

UpdateStep Updater::poll(UpdateUser& user, GeneralSettings& g) {
  http_->deliver();
  UpdateStep step = UpdateStep::none;
  if (reply_ready_) {
    reply_ready_ = false;
    checking_ = false;
    step = process_reply(user, g);
  }
  // When handling the reply returns die, a finished download waits with download_ready_ still set,
  // and the next poll() installs it.
  if (download_ready_ && step == UpdateStep::none) {
    download_ready_ = false;
    downloading_ = false;
    step = install(user, g);
  }
  return step;
}

UpdateStep Updater::process_reply(UpdateUser& user, GeneralSettings& g) {
  const std::optional<UpdateReply> reply = reply_ ? parse_update_reply(*reply_) : std::nullopt;
  if (!reply) {
    // Only a manual check (mode 2) reports a failed or unreadable reply.
    if (mode_ == 2) user.show(text(234), ask::icon_warning);
    return UpdateStep::none;
  }
  if (reply->info)
    user.show(ansi_to_wide(*reply->info), reply->infotype == 0   ? ask::icon_information
                                          : reply->infotype == 1 ? ask::icon_warning
                                                                 : ask::icon_error);
  if (reply->url) user.open_page(*reply->url);
  // An offer that arrives while a download runs is ignored, so offer_ stays the offer that the
  // running callback compares against.
  if (reply->offer && !downloading_) {
    const OfferVerdict verdict = judge_offer(*reply->offer, setup_.key, server_);
    if (verdict == OfferVerdict::ok) {
      const int answer =
          reply->offer->question ? user.ask(ansi_to_wide(*reply->offer->question)) : ask::answer_yes;
      if (answer == ask::answer_yes) {
        offer_ = *reply->offer;
        downloading_ = true;
        HttpRequest request;
        request.url = offer_.url;
        // The body limit is the signed size, which judge_offer has already accepted.
        request.max_body = size_t(offer_.size);
        http_->get(std::move(request), 2, [this](const HttpResult& r) {
          // The final host is compared with the update server's host, not with the host of the
          // offer's URL.
          const bool same_host = url_host(r.final_url.empty() ? offer_.url : r.final_url) == url_host(server_);
          std::optional<std::string> body = same_host ? body_of(r) : std::nullopt;
          // A body of the wrong size or digest is never kept.
          if (body && !download_matches(offer_, *body)) body.reset();
          download_ = std::move(body);
          download_ready_ = true;
        });
      } else if (answer == ask::answer_no) {
        // Only No records the version as declined; Cancel or any other answer changes nothing.
        g.dw = int32_t(reply->offer->version);
      }
    } else if (mode_ == 2 && verdict != OfferVerdict::not_newer) {
      user.show(text(240), ask::icon_warning);
    }
  }
  if (reply->k) g.k = *reply->k;
  return reply->die ? UpdateStep::die : UpdateStep::none;
}

UpdateStep Updater::install(UpdateUser& user, GeneralSettings& g) {
  // The body is moved out and download_ is reset, so no body can be installed twice.
  std::optional<std::string> body = std::move(download_);
  download_.reset();
  if (!body) {
    user.show(text(235), ask::icon_warning);
    return UpdateStep::none;
  }
  // The version is recorded before the write, so it stays recorded even when replacing or starting
  // the program fails.
  g.dw = int32_t(offer_.version);
  if (os::replace_program_file(setup_.program, *body) != err::ok) {
    user.show(text(239), ask::icon_warning);
    return UpdateStep::none;
  }
  // argv[0] is the program's own path in UTF-8, followed by the configured start arguments.
  std::vector<std::string> args = {os::utf16_to_utf8(setup_.program)};
  args.insert(args.end(), setup_.start_arguments.begin(), setup_.start_arguments.end());
  if (!os::start_program(args)) {
    user.show(text(239), ask::icon_warning);
    return UpdateStep::none;
  }
  return UpdateStep::restart;
}

}  // namespace vx
