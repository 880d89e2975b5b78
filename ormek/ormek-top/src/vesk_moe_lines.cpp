// The event channel of a turn, the reader of streamed answer lines, and the text hygiene
// of model answers (think blocks, terminal-unsafe characters).

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ormek_top_base/utf8.hpp"
#include "vesk_moe_detail.hpp"

namespace ormek_top::vesk_moe {

using vesk_codec::JsonValue;

// ----------------------------------------------------------------------- channel

namespace detail {
// The senders and the one receiver share this state through a shared_ptr. mu guards queue, senders
// and receiver_gone. on_send is read without the lock, so it must not change once the channel is
// handed out.
struct EvState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<StreamEv> queue;
  // Live sender objects, counted by their constructors and destructor. Zero together with an empty
  // queue means the stream has ended.
  size_t senders = 0;
  bool receiver_gone = false;
  std::function<void()> on_send;  // fixed at creation
};
}  // namespace detail

StreamSender::StreamSender(std::shared_ptr<detail::EvState> s) : s_(std::move(s)) {
  std::lock_guard l(s_->mu);
  ++s_->senders;
}

// Delegates so that a copy is counted too; otherwise the destructors would take the count down
// more often than it went up.
StreamSender::StreamSender(const StreamSender& o) : StreamSender(o.s_) {}

StreamSender::~StreamSender() {
  std::lock_guard l(s_->mu);
  // Only the last sender needs to wake the receiver: a recv() waiting on an empty queue would
  // otherwise sleep forever.
  if (--s_->senders == 0) s_->cv.notify_all();
}

// Returns false, and drops the event, once the receiver is gone. The queue has no limit, so a slow
// reader never blocks a sender.
bool StreamSender::send(StreamEv ev) const {
  {
    std::lock_guard l(s_->mu);
    if (s_->receiver_gone) return false;
    s_->queue.push_back(std::move(ev));
    s_->cv.notify_one();
  }
  // Runs after mu is released, so the callback may itself call try_recv() or closed() without
  // deadlock, and the event is already queued by then.
  if (s_->on_send) s_->on_send();
  return true;
}

StreamReceiver& StreamReceiver::operator=(StreamReceiver&& o) noexcept {
  if (this != &o) {
    // The temporary takes over the old channel and its destructor marks it as gone, so senders of
    // that channel stop queueing events nobody will read.
    StreamReceiver gone(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

StreamReceiver::~StreamReceiver() {
  if (!s_) return;
  std::lock_guard l(s_->mu);
  s_->receiver_gone = true;
  s_->queue.clear();
}

std::optional<StreamEv> StreamReceiver::try_recv() {
  if (!s_) return std::nullopt;
  std::lock_guard l(s_->mu);
  if (s_->queue.empty()) return std::nullopt;
  StreamEv ev = std::move(s_->queue.front());
  s_->queue.pop_front();
  return ev;
}

std::optional<StreamEv> StreamReceiver::recv() {
  if (!s_) return std::nullopt;
  std::unique_lock l(s_->mu);
  // Events queued before the last sender went away are still delivered: after a final EvDone,
  // recv() returns it first and nullopt on the next call.
  s_->cv.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
  if (s_->queue.empty()) return std::nullopt;
  StreamEv ev = std::move(s_->queue.front());
  s_->queue.pop_front();
  return ev;
}

// Tells the two meanings of an empty try_recv() apart: nothing yet, or nothing ever again.
bool StreamReceiver::closed() const {
  if (!s_) return true;
  std::lock_guard l(s_->mu);
  return s_->senders == 0 && s_->queue.empty();
}

std::pair<StreamSender, StreamReceiver> stream_channel(std::function<void()> on_send) {
  auto s = std::make_shared<detail::EvState>();
  s->on_send = std::move(on_send);
  StreamSender tx(s);
  return {std::move(tx), StreamReceiver(std::move(s))};
}

// -------------------------------------------------------------------- stream lines

namespace {

// A counter from its literal digits: anything but a plain non-negative integer within 64
// bits counts as 0.
uint64_t counter(const JsonValue* v) {
  if (!v || v->kind != JsonValue::Kind::Number) return 0;
  uint64_t n = 0;
  if (v->text.empty()) return 0;
  for (char c : v->text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n cannot wrap. 18446744073709551615 passes, while the same
    // digits ending in 6 give 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// One line can yield several events, in the order thinking, text, tool calls, done. A line that
// does not parse yields none.
std::vector<StreamEv> parse_stream_line(std::string_view line) {
  std::vector<StreamEv> out;
  auto parsed = detail::parse_json(detail::utrim(line));
  if (!parsed) return out;
  const JsonValue& v = *parsed;
  if (const JsonValue* m = member_of(v, "message")) {
    if (const JsonValue* t = member_of(*m, "thinking"); t && t->kind == JsonValue::Kind::String && !t->text.empty())
      out.emplace_back(EvThinking{t->text});
    if (const JsonValue* c = member_of(*m, "content"); c && c->kind == JsonValue::Kind::String && !c->text.empty())
      out.emplace_back(EvText{c->text});
    const JsonValue* tc = member_of(*m, "tool_calls");
    if (tc && tc->kind == JsonValue::Kind::Array && !tc->items.empty()) {
      EvToolCalls calls;
      for (const JsonValue& call : tc->items) calls.calls.push_back(detail::compact(call));
      out.emplace_back(std::move(calls));
    }
  }
  if (const JsonValue* d = member_of(v, "done"); d && d->kind == JsonValue::Kind::Bool && d->boolean) {
    EvDone done;
    if (const JsonValue* r = member_of(v, "done_reason"); r && r->kind == JsonValue::Kind::String) done.reason = r->text;
    done.eval_count = counter(member_of(v, "eval_count"));
    done.eval_duration = counter(member_of(v, "eval_duration"));
    done.prompt_eval_count = counter(member_of(v, "prompt_eval_count"));
    out.emplace_back(std::move(done));
  }
  return out;
}

// --------------------------------------------------------------------- hygiene

std::string strip_think_blocks(std::string_view text) {
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const size_t open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    // The first closing tag ends the block, so blocks do not nest: "a<think>x</think>b" gives
    // "ab", and a block that is never closed drops the rest of the text.
    const size_t close = rest.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    rest.remove_prefix(close + kClose.size());
  }
  return std::string(detail::utrim(out));
}

std::string sanitize_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : from_utf8(text)) {
    if (c == U'\t') {
      out += ' ';
    } else if (c == U'\n') {
      // Newline is the one control character kept. Carriage return, escape and the rest become
      // U+FFFD, as do the bidirectional marks that could reorder what the terminal shows.
      out += '\n';
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
               (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      append_utf8(out, U'\uFFFD');
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace ormek_top::vesk_moe
