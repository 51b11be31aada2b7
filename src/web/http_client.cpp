/*
 * Runs HTTP and HTTPS GET requests on one background thread through libcurl's multi interface.
 * get(), from any thread, turns a request into a Transfer queued in Impl::incoming under the mutex
 * and registers its callbacks in Impl::live; poke() wakes the thread, which moves queued transfers
 * into its own map, drives curl, enforces each transfer's inactivity deadline and posts done and
 * progress events, calling options.wake after each. deliver(), on the owner's thread, drains those
 * events and runs the callbacks still in live, so cancel() and cancel_owner() silence a request by
 * erasing its entry. start() must precede get(), or requests fail at once; stop() joins the thread
 * and releases curl.
 */
#include "web/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/utf.h"

namespace vx {

namespace {

using Clock = std::chrono::steady_clock;

// Header lines longer than this end the transfer.
constexpr size_t kMaxHeaderLine = 8192;
// How long the thread sleeps in curl while transfers run and nothing happens.
constexpr int kPollMs = 250;
// Without transfers: a new request, a cancel or a stop wakes it (poke), so
// the wait only bounds how long curl's own housekeeping may be put off.
constexpr int kIdlePollMs = 30000;
// The system's hashed certificate folder, kept when an extra CA file is named.
constexpr char kSystemCaPath[] = "/etc/ssl/certs";

std::u16string u16(const std::string& s) { return os::utf8_to_utf16(s); }

// format_code("HTTP Error", 404) gives "HTTP Error 404".
std::u16string format_code(const char* text, long code) {
  return u16(std::string(text) + " " + std::to_string(code));
}

bool has_scheme(const std::string& url, const char* scheme) {
  const size_t n = std::char_traits<char>::length(scheme);
  if (url.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

bool fetchable_url(const std::string& url) {
  // The four-character set includes a NUL, so it is built with an explicit length; a plain literal
  // would end at that NUL. URLs with NUL, CR, LF or a space never reach curl.
  if (url.find_first_of(std::string("\0\r\n ", 4)) != std::string::npos) return false;
  return has_scheme(url, "http://") || has_scheme(url, "https://");
}

// True when the authority part of the URL carries user:password@.
bool url_has_credentials(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const size_t end = url.find_first_of("/?#", start + 3);
  const std::string authority = url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
  return authority.find('@') != std::string::npos;
}

std::string proxy_url(const HttpProxy& p) {
  const char* scheme = "http://";
  switch (p.type) {
    // socks4a and socks5h are curl's schemes in which the proxy resolves host names.
    case HttpProxy::Type::socks4: scheme = "socks4a://"; break;
    case HttpProxy::Type::socks5: scheme = "socks5h://"; break;
    default: break;
  }
  std::string host = p.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return scheme + host + ":" + std::to_string(p.port);
}

// SOCKS5 reply statuses behind curl's proxy codes.
int socks_status(long code) {
  // Maps curl's SOCKS5 reply codes to the SOCKS5 reply numbers 1 to 8; 0 means the code is none of
  // them.
  switch (code) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return 1;
    case CURLPX_REPLY_NOT_ALLOWED: return 2;
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return 3;
    case CURLPX_REPLY_HOST_UNREACHABLE: return 4;
    case CURLPX_REPLY_CONNECTION_REFUSED: return 5;
    case CURLPX_REPLY_TTL_EXPIRED: return 6;
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return 7;
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return 8;
    default: return 0;
  }
}

}  // namespace

HttpProxy proxy_from_params(const NetworkParams& params) {
  HttpProxy p;
  // proxy_type values 1 to 4 are cast straight to HttpProxy::Type; any other value, or an empty
  // host, returns a default-constructed HttpProxy.
  if (params.proxy_type < 1 || params.proxy_type > 4 || params.proxy_host.empty()) return p;
  p.type = static_cast<HttpProxy::Type>(params.proxy_type);
  p.host = os::utf16_to_utf8(params.proxy_host);
  // An out-of-range port, such as 0 or 70000, becomes 8000.
  p.port = static_cast<uint16_t>(params.proxy_port >= 1 && params.proxy_port <= 65535 ? params.proxy_port : 8000);
  return p;
}

namespace {

// One request on the HTTP thread.
struct Transfer {
  HttpRequestId id = 0;
  HttpRequest request;
  bool wants_progress = false;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  size_t received = 0;
  // When valid, body bytes go to this file instead of into body.
  os::FileHandle file;
  // Moved forward by each body chunk; run() ends the transfer once it passes.
  Clock::time_point deadline;
  Clock::time_point next_progress;
  bool too_large = false;
  bool write_failed = false;
  bool bad_header = false;
  bool timed_out = false;
  std::chrono::milliseconds chunk_timeout{0};
  // curl writes error details here. The Transfer lives on the heap behind a unique_ptr, so this
  // buffer and the CURLOPT_PRIVATE pointer keep their address while maps move the pointer.
  char error_text[CURL_ERROR_SIZE] = {};

  // Each path that added the easy handle to the multi handle removes it again before the Transfer
  // is destroyed.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    // A return value other than n makes curl abort with a write error; result_of() then reports
    // the flag set here rather than curl's code.
    if (n == 0) return 0;
    // With max_body 1000, 900 bytes received and a 200-byte chunk, too_large is set and nothing of
    // the chunk is kept.
    if (t->received + n > t->request.max_body) {
      t->too_large = true;
      return 0;
    }
    t->received += n;
    t->deadline = Clock::now() + t->chunk_timeout;
    if (t->file.valid()) {
      if (os::write_exact(t->file, data, n) != 0) {
        t->write_failed = true;
        return 0;
      }
    } else {
      t->body.append(data, n);
    }
    return n;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    // Only each header line's length is checked; its contents are not used.
    if (n > kMaxHeaderLine) {
      t->bad_header = true;
      return 0;
    }
    (void)data;
    return n;
  }
};

}  // namespace

struct HttpClient::Impl {
  // An event with done false carries only a progress value.
  struct Event {
    HttpRequestId id = 0;
    bool done = false;
    int progress = 0;
    HttpResult result;
  };
  // Callbacks of a request not yet delivered; erasing the entry is how cancellation and completion
  // stop further callbacks.
  struct Live {
    uint64_t owner = 0;
    HttpCompletion done;
    HttpProgress progress;
  };

  Options options;
  // Guards incoming, cancelled, events, live, next_id, stop and running; the thread's own
  // transfers map and the Transfers in it are used without it.
  std::mutex mutex;
  CURLM* multi = nullptr;
  bool global_init = false;
  uint64_t next_id = 1;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<HttpRequestId> cancelled;
  std::vector<Event> events;
  std::unordered_map<HttpRequestId, Live> live;
  bool stop = false;
  bool running = false;  // between start() and stop()
  bool delivering = false;
  std::thread thread;

  // Any thread: wake the HTTP thread out of curl_multi_poll.
  void poke() {
    // curl_multi_wakeup makes a pending or the next curl_multi_poll return early; without a multi
    // handle there is nothing to wake.
    if (multi) curl_multi_wakeup(multi);
  }

  void post(Event event) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      events.push_back(std::move(event));
    }
    // wake runs after the lock is released, so a hook that takes the mutex, as deliver() does,
    // does not block on it.
    if (options.wake) options.wake();
  }

  void post_failure(HttpRequestId id, std::u16string text) {
    Event e;
    e.id = id;
    e.done = true;
    e.result.error = std::move(text);
    post(std::move(e));
  }

  // HTTP thread. False when the request failed at once (its event is posted).
  bool begin(Transfer& t) {
    const HttpRequest& r = t.request;
    // The output file is opened before any curl handle exists, so failing here needs nothing
    // beyond the posted event.
    if (!r.output_path.empty() && os::open_file(r.output_path, os::open_create, t.file) != 0) {
      post_failure(t.id, u"can't open file");
      return false;
    }
    t.easy = curl_easy_init();
    if (!t.easy) {
      post_failure(t.id, u"out of memory");
      return false;
    }
    CURL* e = t.easy;
    // CURLOPT_PRIVATE lets run() find the Transfer from the easy handle curl reports as done.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Both the first URL and redirects are limited to http and https, with at most two redirects
    // followed.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 2L);
    // So curl does not use signals for its time-outs on this background thread.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, r.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // curl refuses a reply whose announced size exceeds max_body; on_body checks the bytes
    // actually received as well.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.ca_file.empty()) {
      const std::string ca = os::utf16_to_utf8(r.ca_file);
      curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());  // copied by curl
      // CAINFO alone replaces curl's default CA store; naming the system folder as CAPATH keeps it
      // in use beside the extra file.
      curl_easy_setopt(e, CURLOPT_CAPATH, kSystemCaPath);
    }
    // An empty proxy also keeps curl from taking one from the environment.
    if (r.proxy.type == HttpProxy::Type::none || r.proxy.host.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else {
      const std::string proxy = proxy_url(r.proxy);
      curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
      // An empty NOPROXY means no host bypasses the configured proxy.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      // A plain HTTP proxy would read the request with its Authorization
      // line: with credentials in the URL the request goes through a tunnel.
      const bool tunnel = r.proxy.type == HttpProxy::Type::http_connect ||
                          (r.proxy.type == HttpProxy::Type::http && url_has_credentials(r.url));
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
      if (!r.proxy.user.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, r.proxy.user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, r.proxy.password.c_str());
      }
    }
    t.chunk_timeout = options.chunk_timeout;
    const Clock::time_point now = Clock::now();
    // The first deadline gives first_timeout for connecting and the first bytes; each body chunk
    // then resets it to chunk_timeout from that moment.
    t.deadline = now + options.first_timeout;
    t.next_progress = now + std::chrono::seconds(1);
    // On failure run() drops the Transfer from `fresh`, and with it the easy handle, which was
    // never added.
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      post_failure(t.id, u"out of memory");
      return false;
    }
    return true;
  }

  // HTTP thread: the result of a transfer curl finished (or we ended).
  HttpResult result_of(Transfer& t, CURLcode code) {
    // Flags set by the callbacks and run() take precedence over curl's code, in the order
    // time-out, size, file write, header: a transfer stopped by too_large ends with
    // CURLE_WRITE_ERROR yet is reported as "reply too large".
    HttpResult r;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    r.status = int(status);
    char* final_url = nullptr;
    // The URL after redirects, when curl has one.
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) r.final_url = final_url;
    const bool via_proxy = t.request.proxy.type != HttpProxy::Type::none && !t.request.proxy.host.empty();
    long os_errno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
    auto socket_text = [&](int fallback) {
      // The system errno curl saw, turned into a socket code, wins over the fallback chosen by the
      // caller.
      const int c = os_errno ? os::socket_code_from_errno(int(os_errno)) : fallback;
      return os::socket_error_text(c);
    };
    auto with_detail = [&](const char* prefix) {
      // curl's own error text for this transfer when it wrote one, otherwise the generic text for
      // the code.
      std::string detail = t.error_text[0] ? t.error_text : curl_easy_strerror(code);
      return u16(std::string(prefix) + detail);
    };

    if (t.timed_out) {
      r.error = os::socket_error_text(err::timed_out);
    } else if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      r.error = u"reply too large";
    } else if (t.write_failed) {
      r.error = u"unable to write to file";
    } else if (t.bad_header) {
      r.error = u"invalid http reply";
    } else if (code == CURLE_OK) {
      // A reply written to a file has no in-memory body; closing the file is where a late write
      // failure shows.
      r.has_body = !t.file.valid();
      if (t.file.valid() && t.file.close() != 0) {
        r.has_body = false;
        r.error = u"unable to write to file";
        return r;
      }
      if (r.has_body) r.body = std::move(t.body);
      // A non-200 status keeps the body but also sets an error such as "HTTP Error 404".
      if (status != 200) r.error = format_code("HTTP Error", status);
      return r;
    } else {
      switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
          r.error = u"invalid url";
          break;
        case CURLE_TOO_MANY_REDIRECTS:
          r.error = u"Too many redirects";
          break;
        case CURLE_COULDNT_RESOLVE_HOST:
          r.error = os::socket_error_text(err::host_not_found);
          break;
        case CURLE_COULDNT_RESOLVE_PROXY:
          r.error = u"Proxy error: " + os::socket_error_text(err::host_not_found);
          break;
        case CURLE_OPERATION_TIMEDOUT:
          r.error = os::socket_error_text(err::timed_out);
          break;
        case CURLE_BAD_CONTENT_ENCODING:
          r.error = u"cant unzip";
          break;
        case CURLE_WRITE_ERROR:
          r.error = u"unable to write to file";
          break;
        case CURLE_PEER_FAILED_VERIFICATION:
          r.error = with_detail("certificate refused: ");
          break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
          r.error = with_detail("TLS error: ");
          break;
        case CURLE_PROXY: {
          long px = 0;
          // CURLINFO_PROXY_ERROR narrows CURLE_PROXY down to the step of the proxy handshake that
          // failed.
          curl_easy_getinfo(t.easy, CURLINFO_PROXY_ERROR, &px);
          // A SOCKS5 reply of host unreachable, for example, becomes "Proxy connect error 4".
          if (const int s = socks_status(px)) {
            r.error = format_code("Proxy connect error", s);
          } else if (px == CURLPX_REQUEST_FAILED) {
            r.error = format_code("Proxy connect error", 91);  // SOCKS4 "request rejected"
          } else if (px == CURLPX_CLOSED || px == CURLPX_RECV_CONNECT || px == CURLPX_RECV_REQACK ||
                     px == CURLPX_RECV_ADDRESS || px == CURLPX_RECV_AUTH) {
            // The proxy hung up before its reply was complete.
            r.error = u"Proxy reply too small";
          } else if (px == CURLPX_NO_AUTH || px == CURLPX_USER_REJECTED || px == CURLPX_BAD_VERSION ||
                     px == CURLPX_BAD_ADDRESS_TYPE || px == CURLPX_REPLY_UNASSIGNED) {
            r.error = px == CURLPX_NO_AUTH || px == CURLPX_USER_REJECTED ? u"Proxy authentication failed"
                                                                         : u"Bad proxy reply";
          } else if (px == CURLPX_RESOLVE_HOST) {
            r.error = os::socket_error_text(err::host_not_found);
          } else {
            r.error = with_detail("Proxy error: ");
          }
          break;
        }
        case CURLE_COULDNT_CONNECT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: {
          long connect_code = 0;
          // The status of the proxy's answer to CONNECT, 0 when none came: a 407 gives "Proxy
          // connect error 407".
          curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
          if (via_proxy && connect_code != 0 && connect_code != 200) {
            r.error = format_code("Proxy connect error", connect_code);
          } else if (via_proxy && code == CURLE_COULDNT_CONNECT) {
            r.error = u"Proxy error: " + socket_text(err::connection_refused);
          } else if (code == CURLE_COULDNT_CONNECT) {
            r.error = socket_text(err::connection_refused);
          } else {
            r.error = socket_text(err::connection_closed);
          }
          break;
        }
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
          r.error = os::socket_error_text(err::connection_closed);
          break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_RANGE_ERROR:
          r.error = u"invalid http reply";
          break;
        default:
          r.error = with_detail("");
          break;
      }
    }
    // Failures carry no data; a partly written output file is left as it is.
    return r;
  }

  void finish(std::unique_ptr<Transfer> t, CURLcode code) {
    // Removed from the multi handle before the Transfer, and with it its easy handle, is destroyed
    // at the end of this call.
    curl_multi_remove_handle(multi, t->easy);
    Event e;
    e.id = t->id;
    e.done = true;
    e.result = result_of(*t, code);
    post(std::move(e));
  }

  void run() {
    // Owned by this thread alone; the mutex covers only the queues swapped out below.
    std::unordered_map<HttpRequestId, std::unique_ptr<Transfer>> transfers;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      std::vector<HttpRequestId> dropped;
      {
        std::lock_guard<std::mutex> hold(mutex);
        // Transfers still running when stop is seen are removed from curl after the loop and
        // destroyed with the map, without events.
        if (stop) break;
        // Taking each whole queue by swap lets the curl work below run without the mutex held.
        fresh.swap(incoming);
        dropped.swap(cancelled);
      }
      // New transfers start before cancellations apply, so a request cancelled in the same batch
      // is found in transfers and removed; one cancelled before the swap was already erased from
      // incoming by cancel().
      for (auto& t : fresh) {
        if (begin(*t)) transfers.emplace(t->id, std::move(t));
      }
      for (HttpRequestId id : dropped) {
        auto it = transfers.find(id);
        // Ids of transfers that already finished or failed to start are ignored.
        if (it == transfers.end()) continue;
        // Removed without an event, since cancel() already erased the callbacks.
        curl_multi_remove_handle(multi, it->second->easy);
        transfers.erase(it);
      }

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        // Found through CURLOPT_PRIVATE; a handle whose id is no longer in transfers is skipped.
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        const CURLcode code = msg->data.result;
        auto it = raw ? transfers.find(raw->id) : transfers.end();
        if (it == transfers.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        transfers.erase(it);
        finish(std::move(t), code);
      }

      // The inactivity rule and progress values.
      const Clock::time_point now = Clock::now();
      // While transfers run the thread wakes at least every 250 ms to check deadlines and
      // progress; idle, every 30 s unless poked.
      const int poll_ms = transfers.empty() ? kIdlePollMs : kPollMs;
      Clock::time_point next_wake = now + std::chrono::milliseconds(poll_ms);
      std::vector<HttpRequestId> expired;
      for (auto& [id, t] : transfers) {
        if (now >= t->deadline) {
          expired.push_back(id);
          continue;
        }
        // The wait is cut to the nearest deadline, so expiry is not late by a whole poll period.
        next_wake = std::min(next_wake, t->deadline);
        // Progress events go out at most once a second per transfer, and only when a progress
        // callback was given.
        if (t->wants_progress && now >= t->next_progress) {
          t->next_progress = now + std::chrono::seconds(1);
          Event e;
          e.id = id;
          e.progress = progress_of(*t, now);
          post(std::move(e));
        }
      }
      for (HttpRequestId id : expired) {
        auto it = transfers.find(id);
        std::unique_ptr<Transfer> t = std::move(it->second);
        transfers.erase(it);
        t->timed_out = true;
        // Ends the transfer itself with CURLE_OPERATION_TIMEDOUT; timed_out makes result_of()
        // report a time-out whatever else happened.
        finish(std::move(t), CURLE_OPERATION_TIMEDOUT);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_wake - Clock::now()).count();
      // The +1 offsets rounding down to whole milliseconds, and the clamp keeps the wait between 1
      // ms and poll_ms: a deadline 40.6 ms away gives 40 + 1 = 41.
      curl_multi_poll(multi, nullptr, 0, int(std::clamp<long long>(wait + 1, 1, poll_ms)), nullptr);
    }
    // The map's destructor then cleans up each easy handle.
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
  }

  // With a known length, the share of the body received; otherwise the
  // inactivity countdown read as progress, 60 minus the seconds left.
  static int progress_of(Transfer& t, Clock::time_point now) {
    curl_off_t length = -1;
    curl_off_t got = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
    // With a Content-Length of 2000 and 500 bytes received, this gives 25.
    if (length > 0 && got > 0) return int(std::clamp<curl_off_t>(got * 100 / length, 0, 100));
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(t.deadline - now).count() + 1;
    // With 29.5 s to the deadline, left is 29 + 1 = 30 and the result 30; the value rises toward
    // 60 while the transfer stays silent and falls back when a chunk resets the deadline.
    return int(std::clamp<long long>(60 - left, 0, 100));
  }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

HttpClient::~HttpClient() { stop(); }

bool HttpClient::start() {
  Impl& m = *impl_;
  // A second start is refused while the thread runs; after stop() it may start again with fresh
  // curl state.
  if (m.thread.joinable()) return false;
  if (!m.global_init) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    m.global_init = true;
  }
  // The multi handle exists before the thread starts, since poke() and run() use it.
  if (!m.multi) m.multi = curl_multi_init();
  if (!m.multi) return false;
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    m.stop = false;
    m.running = true;
  }
  // Captures the Impl by reference; it lives as long as the HttpClient, whose destructor joins the
  // thread through stop().
  m.thread = std::thread([&m] { m.run(); });
  return true;
}

void HttpClient::stop() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    {
      std::lock_guard<std::mutex> hold(m.mutex);
      // With running false under the same lock, later get() calls fail at once instead of queuing.
      m.stop = true;
      m.running = false;
    }
    // Wakes the thread out of curl_multi_poll so it sees stop without waiting out the poll.
    m.poke();
    m.thread.join();
  }
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    // Queued requests and undelivered events are discarded without calling any callback.
    m.incoming.clear();
    m.cancelled.clear();
    m.events.clear();
    m.live.clear();
  }
  if (m.multi) {
    // Only after the join, since the thread uses the multi handle until it returns.
    curl_multi_cleanup(m.multi);
    m.multi = nullptr;
  }
  if (m.global_init) {
    curl_global_cleanup();
    m.global_init = false;
  }
}

HttpRequestId HttpClient::get(HttpRequest request, uint64_t owner, HttpCompletion done, HttpProgress progress) {
  Impl& m = *impl_;
  auto t = std::make_unique<Transfer>();
  // Progress events are produced only when a progress callback is supplied.
  t->wants_progress = static_cast<bool>(progress);
  const bool valid = fetchable_url(request.url);
  t->request = std::move(request);
  HttpRequestId id = 0;
  bool running = false;
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    // Every request, even an invalid one, gets an id and a live entry, so its failure arrives
    // through deliver() like any other result.
    id = m.next_id++;
    t->id = id;
    m.live.emplace(id, Impl::Live{owner, std::move(done), std::move(progress)});
    running = m.running;
    // An invalid URL or a stopped client never reaches the HTTP thread.
    if (valid && running) m.incoming.push_back(std::move(t));
  }
  if (!valid) {
    // Posted after the lock is released because post() takes the mutex itself.
    m.post_failure(id, u"invalid url");
  } else if (!running) {
    m.post_failure(id, u"HTTP client not running");
  } else {
    m.poke();
  }
  return id;
}

void HttpClient::cancel(HttpRequestId id) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    // Unknown or already delivered ids do nothing; erasing the live entry makes deliver() skip
    // this id's later events.
    if (m.live.erase(id) == 0) return;
    // A request the thread has not taken yet is dropped here; the id still goes to cancelled for
    // one the thread already holds.
    std::erase_if(m.incoming, [&](const std::unique_ptr<Transfer>& t) { return t->id == id; });
    m.cancelled.push_back(id);
  }
  m.poke();
}

void HttpClient::cancel_owner(uint64_t owner) {
  Impl& m = *impl_;
  std::vector<HttpRequestId> ids;
  {
    // Ids are collected under the lock and cancelled afterwards, because cancel() takes the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> hold(m.mutex);
    for (const auto& [id, live] : m.live) {
      if (live.owner == owner) ids.push_back(id);
    }
  }
  for (HttpRequestId id : ids) cancel(id);
}

void HttpClient::deliver() {
  Impl& m = *impl_;
  // Events posted during the callbacks wait for the next deliver() call.
  if (m.delivering) return;  // a callback asked again: the outer call goes on
  m.delivering = true;
  std::vector<Impl::Event> batch;
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    // The batch is taken at once, but each event looks up its entry separately, so a callback that
    // cancels another request stops that request's remaining events in this batch.
    batch.swap(m.events);
  }
  for (Impl::Event& e : batch) {
    HttpCompletion done;
    HttpProgress progress;
    {
      std::lock_guard<std::mutex> hold(m.mutex);
      auto it = m.live.find(e.id);
      if (it == m.live.end()) continue;  // cancelled, perhaps by an earlier callback
      if (e.done) {
        // The entry is removed before the callback runs, so each request's done callback runs at
        // most once and a cancel from inside it finds nothing.
        done = std::move(it->second.done);
        m.live.erase(it);
      } else {
        // The progress callback is copied, so the entry keeps it for later events.
        progress = it->second.progress;
      }
    }
    // Callbacks run without the lock, so they may call get() or cancel().
    if (done) done(e.result);
    if (progress) progress(e.progress);
  }
  m.delivering = false;
}

size_t HttpClient::active() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  // Counts requests whose completion has not been delivered yet, including failures still waiting
  // in the event queue.
  return impl_->live.size();
}

}  // namespace vx
